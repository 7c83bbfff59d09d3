/* Drives the client's message handler as a hostile relay or peer would: any sequence of packets,
 * plain or sealed with the session's fixed key, in any order (start commands, challenges, results,
 * data, file messages, signalling, keep-alives) and at any login step.
 *
 * Input: records of [flags][length, 2 bytes][packet]. Flag bit 0 seals the packet as the agent
 * would; bit 1 puts the login at its done step first (keys derived), bit 2 back to its first step,
 * bit 3 at the step after this connection's hello (an A of ours made), so that a challenge is
 * answered. The seeds in corpus/client/ come from make_corpus; FUZZ_LOG=1 shows the handler's log
 * lines, to see where an input goes. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "args.h"
#include "client.h"
#include "data/str.h"
#include "sys/log.h"

#include "fuzz_tmpdir.h"

static corvalinth_ctx_t g_ctx;
static corvalinth_cfg_t g_cfg;

static void Keys(corvalinth_e2e_t *pClient, corvalinth_e2e_t *pAgent) {
    uint8_t K[32], an[32], cn[32];
    for (int i = 0; i < 32; i++)
        K[i] = (uint8_t)(i + 3), an[i] = (uint8_t)(0x40 + i), cn[i] = (uint8_t)(0x90 + i);
    /* Keys of an earlier login in the same input are released, not overwritten. */
    Corvalinth_E2E_Clear(pClient);
    Corvalinth_E2E_Clear(pAgent);
    Corvalinth_E2E_DeriveFromSRP(pClient, K, 32, an, cn, 32, "dev1", 0);
    Corvalinth_E2E_DeriveFromSRP(pAgent, K, 32, an, cn, 32, "dev1", 1);
}

static void LoggedIn(corvalinth_e2e_t *pAgent) {
    if (g_ctx.eLogin == CORVALINTH_LOGIN_DONE) return;
    Keys(&g_ctx.path.e2e, pAgent);
    g_ctx.eLogin = CORVALINTH_LOGIN_PROOF_SENT;
    Corvalinth_Client_SetLogin(&g_ctx, CORVALINTH_LOGIN_DONE);
}

static void Restart() {
    Corvalinth_Client_SetLogin(&g_ctx, CORVALINTH_LOGIN_CONNECTING);
    Corvalinth_Client_SetLogin(&g_ctx, CORVALINTH_LOGIN_ROLE_SENT);
    xstrncpy(g_cfg.sSecret, sizeof(g_cfg.sSecret), "pw");
}

static void HelloSent() {
    Restart();
    /* A refused login has released the group as well. */
    if (g_ctx.srp.N == NULL && !Corvalinth_SRP_ClientInit(&g_ctx.srp)) return;
    char sA[1024], sNonce[CORVALINTH_SRP_HEX_SIZE];
    if (Corvalinth_SRP_ClientGenerateA(&g_ctx.srp, sA, sizeof(sA), sNonce, sizeof(sNonce)))
        Corvalinth_Client_SetLogin(&g_ctx, CORVALINTH_LOGIN_HELLO_SENT);
}

extern "C" int LLVMFuzzerInitialize(int *pArgc, char ***pArgv) {
    /* Corpus directories are named relative to where the run started: keep them valid after the
     * change of directory below. */
    for (int i = 1; i < *pArgc; i++) {
        char *pReal = (*pArgv)[i][0] != '-' ? realpath((*pArgv)[i], NULL) : NULL;
        if (pReal != NULL) (*pArgv)[i] = pReal;
    }
    /* Terminal output goes nowhere (unless the log is wanted) and incoming files land in a directory
     * of their own. */
    int fd = open("/dev/null", O_WRONLY);
    if (fd >= 0 && !getenv("FUZZ_LOG")) dup2(fd, 1), close(fd);
    if (chdir(corv_fuzz::MakeTempDir("client")) != 0) abort();
    XLog_Init("fuzz", getenv("FUZZ_LOG") ? XLOG_ALL : 0, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    Corvalinth_Client_Init(&g_ctx);
    Corvalinth_InitConfig(&g_cfg);
    xstrncpy(g_cfg.sDeviceId, sizeof(g_cfg.sDeviceId), "dev1");
    g_ctx.pCfg = &g_cfg;
    g_ctx.nSessionId = 77;
    Restart();
    corvalinth_e2e_t agent;
    Corvalinth_E2E_Init(&agent);

    size_t nPos = 0;
    while (nPos + 3 <= nSize) {
        uint8_t nFlags = pData[nPos];
        size_t nLen = ((size_t)pData[nPos + 1] << 8) | pData[nPos + 2];
        nPos += 3;
        if (nLen > nSize - nPos) nLen = nSize - nPos;
        if (nFlags & 4) Restart();
        if (nFlags & 8) HelloSent();
        if (nFlags & 2) LoggedIn(&agent);

        xbyte_buffer_t packet;
        XByteBuffer_Init(&packet, 0, 0);
        if (nLen) XByteBuffer_Add(&packet, pData + nPos, nLen);
        nPos += nLen;
        if ((nFlags & 1) && Corvalinth_E2E_IsInitialized(&agent) && packet.nUsed) {
            /* A genuine seal: the handler's checks after decryption see the bytes as they are. */
            agent.nTxPacketId++;
            Corvalinth_Proto_EncryptPackage(&packet, &agent, 77);
        }
        if (packet.nUsed) Corvalinth_Client_HandleMessage(&g_ctx, packet.pData, packet.nUsed, "fuzz");
        XByteBuffer_Clear(&packet);
    }

    /* The session's end, as the connection callback runs it. */
    Corvalinth_Client_CleanseSecretCtx(&g_ctx);
    Corvalinth_WebRTC_Clear(&g_ctx.webrtc);
    Corvalinth_Transfer_Destroy(&g_ctx.transfer);
    Corvalinth_Reorder_Clear(&g_ctx.path.reorder);
    XByteBuffer_Clear(&g_ctx.termOut);
    Corvalinth_Client_ClearBuffers(&g_ctx);
    Corvalinth_SRP_ClientCleanse(&g_ctx.srp);
    Corvalinth_E2E_Clear(&g_ctx.path.e2e);
    Corvalinth_E2E_Clear(&agent);
    XLog_ScreenLogSet(1);
    return 0;
}
