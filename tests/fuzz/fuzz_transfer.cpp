/* Drives the inbound side of the transfer engine with file messages of any shape and order, and
 * checks what it must never leave: after the record's end no temporary file remains, and a file
 * under its announced name exists only when an end message with a matching hash arrived.
 *
 * Input: records of [action][length, 2 bytes][bytes]. Action 0 start (bytes: 4 size, 2 chunks, name),
 * 1 chunk (bytes: 2 index, payload), 2 end (bytes: a SHA-256 hex or, when empty, the true one), 3
 * cancel. */
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include <set>
#include <string>

#include "crypt/sha256.h"
#include "sys/log.h"
#include "transfer.h"

#include "fuzz_tmpdir.h"

static const char *g_sDir;

static void Route(corvalinth_transfer_t *pRx, xjson_obj_t *pHeader, const uint8_t *pPayload, size_t nLength) {
    xbyte_buffer_t buf;
    XByteBuffer_Init(&buf, 0, 0);
    if (pHeader != NULL && Corvalinth_Proto_Build(&buf, pHeader, pPayload, nLength, XFALSE)) {
        corvalinth_pkg_t pkg;
        if (Corvalinth_Package_Parse(&pkg, buf.pData, buf.nUsed)) {
            const char *pAction = ((corvalinth_pkg_file_t *)pkg.pPackage)->pAction;
            if (!strcmp(pAction, "start"))
                Corvalinth_Transfer_HandleStart(pRx, &pkg, g_sDir);
            else if (!strcmp(pAction, "chunk"))
                Corvalinth_Transfer_HandleChunk(pRx, &pkg);
            else if (!strcmp(pAction, "end"))
                Corvalinth_Transfer_HandleEnd(pRx, &pkg, NULL, NULL);
            else
                Corvalinth_Transfer_HandleCancel(pRx);
            Corvalinth_Package_Clear(&pkg);
        }
    }
    XJSON_FreeObject(pHeader);
    XByteBuffer_Clear(&buf);
}

/* Removes every entry; aborts on a temporary one left behind, or on a completed one not allowed. An
 * announced name is a completed file whatever it looks like (a peer may pick one like ours). */
static void Sweep(bool bCompletedAllowed, const std::set<std::string> &announced) {
    DIR *pDir = opendir(g_sDir);
    if (pDir == NULL) abort();
    struct dirent *pEntry;
    while ((pEntry = readdir(pDir)) != NULL) {
        std::string name = pEntry->d_name;
        if (name == "." || name == "..") continue;
        if (!announced.count(name) || !bCompletedAllowed) abort();
        unlink((std::string(g_sDir) + "/" + name).c_str());
    }
    closedir(pDir);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_sDir = corv_fuzz::MakeTempDir("transfer");
    XLog_Init("fuzz", 0, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    corvalinth_transfer_t rx;
    Corvalinth_Transfer_Init(&rx);
    xsha256_t sha;
    XSHA256_Init(&sha);
    bool bCompleted = false;
    std::set<std::string> announced;

    size_t nPos = 0;
    while (nPos + 3 <= nSize) {
        uint8_t nAction = pData[nPos] & 3;
        size_t nLen = ((size_t)pData[nPos + 1] << 8) | pData[nPos + 2];
        nPos += 3;
        if (nLen > nSize - nPos) nLen = nSize - nPos;
        const uint8_t *p = pData + nPos;
        nPos += nLen;

        if (nAction == 0 && nLen >= 6) {
            uint32_t nBytes = ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
            uint32_t nChunks = ((uint32_t)p[4] << 8) | p[5];
            std::string name((const char *)p + 6, nLen - 6);
            announced.insert(name.c_str()); /* as the start message carries it: up to a NUL */
            XSHA256_Init(&sha);
            Route(&rx, Corvalinth_Proto_BuildFileStart("id1", name.c_str(), nBytes, nChunks, 65536), NULL, 0);
        } else if (nAction == 1 && nLen >= 2) {
            uint32_t nIndex = ((uint32_t)p[0] << 8) | p[1];
            XSHA256_Update(&sha, p + 2, nLen - 2);
            Route(&rx, Corvalinth_Proto_BuildFileChunk("id1", nIndex), p + 2, nLen - 2);
        } else if (nAction == 2) {
            std::string hex((const char *)p, nLen);
            if (hex.empty()) {
                uint8_t digest[XSHA256_DIGEST_SIZE];
                char sHex[CORVALINTH_TRANSFER_HEX_SIZE];
                XSHA256_Final(&sha, digest);
                Corvalinth_Transfer_SHA256ToHex(digest, sHex, sizeof(sHex));
                hex = sHex;
            }
            Route(&rx, Corvalinth_Proto_BuildFileEnd("id1", hex.c_str()), NULL, 0);
            bCompleted = bCompleted || rx.eState == XTRANSFER_STATE_DONE;
        } else if (nAction == 3) {
            Route(&rx, Corvalinth_Proto_BuildFileCancel("id1", "fuzz"), NULL, 0);
        }
    }

    Corvalinth_Transfer_Destroy(&rx);
    Sweep(bCompleted, announced);
    return 0;
}
