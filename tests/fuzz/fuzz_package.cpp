/* Feeds protocol packets to the parser and to the receiving side of the encrypted envelope.
 *
 * The first byte picks the road: even, the rest is a received packet, parsed and (when it says
 * "encrypted") opened with a fixed key; odd, the rest is an inner packet that the peer seals with
 * the same fixed key, so the counter check, the inner parse and the session binding see it after a
 * genuine decryption. A parsed payload must lie inside the bytes it came from. */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "e2e.h"
#include "protocol.h"

static void CheckPayload(const corvalinth_pkg_t &pkg, const uint8_t *pData, size_t nSize) {
    const corvalinth_pkg_data_t *pRec = NULL;
    if (pkg.header.eType == CORVALINTH_PKG_DATA || pkg.header.eType == CORVALINTH_PKG_ENCRYPTED)
        pRec = (const corvalinth_pkg_data_t *)pkg.pPackage;
    else if (pkg.header.eType == CORVALINTH_PKG_FILE)
        pRec = &((const corvalinth_pkg_file_t *)pkg.pPackage)->data;
    if (pRec == NULL || pRec->pPayload == NULL) return;
    if (pRec->pPayload < pData || pRec->pPayload + pRec->nPayloadLength > pData + nSize) abort();
}

static void Keys(corvalinth_e2e_t *pClient, corvalinth_e2e_t *pAgent) {
    uint8_t K[32], an[32], cn[32];
    for (int i = 0; i < 32; i++) K[i] = (uint8_t)i, an[i] = (uint8_t)(0x80 | i), cn[i] = (uint8_t)(0x40 | i);
    Corvalinth_E2E_Init(pClient);
    Corvalinth_E2E_Init(pAgent);
    Corvalinth_E2E_DeriveFromSRP(pClient, K, 32, an, cn, 32, "fuzz", 0);
    Corvalinth_E2E_DeriveFromSRP(pAgent, K, 32, an, cn, 32, "fuzz", 1);
}

static void Receive(corvalinth_e2e_t *pClient, const uint8_t *pData, size_t nSize) {
    corvalinth_pkg_t outer;
    if (!Corvalinth_Package_Parse(&outer, pData, nSize)) return;
    CheckPayload(outer, pData, nSize);
    if (outer.header.eType == CORVALINTH_PKG_ENCRYPTED) {
        xbyte_buffer_t plain;
        XByteBuffer_Init(&plain, 0, 0);
        uint32_t nBefore = pClient->nRxPacketId;
        if (Corvalinth_Proto_DecryptPackage(&plain, &outer, pClient)) {
            if (pClient->nRxPacketId <= nBefore) abort();
            corvalinth_pkg_t inner;
            if (Corvalinth_Package_Parse(&inner, plain.pData, plain.nUsed)) {
                CheckPayload(inner, plain.pData, plain.nUsed);
                if (outer.header.nSessionId != 0)
                    Corvalinth_Proto_BindInnerSessionId(outer.header.nSessionId, &inner);
                Corvalinth_Package_Clear(&inner);
            }
        } else if (pClient->nRxPacketId != nBefore) {
            abort(); /* a refused packet never moves the counter */
        }
        XByteBuffer_Clear(&plain);
    }
    Corvalinth_Package_Clear(&outer);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    if (nSize < 1) return 0;
    corvalinth_e2e_t client, agent;
    Keys(&client, &agent);

    if ((pData[0] & 1) == 0) {
        Receive(&client, pData + 1, nSize - 1);
    } else if (nSize > 1) {
        xbyte_buffer_t wire;
        XByteBuffer_Init(&wire, 0, 0);
        XByteBuffer_Add(&wire, pData + 1, nSize - 1);
        if (Corvalinth_Proto_EncryptPackage(&wire, &agent, pData[0] >> 1))
            Receive(&client, wire.pData, wire.nUsed);
        XByteBuffer_Clear(&wire);
    }

    Corvalinth_E2E_Clear(&client);
    Corvalinth_E2E_Clear(&agent);
    return 0;
}
