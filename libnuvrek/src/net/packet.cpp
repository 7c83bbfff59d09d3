/*
 * Builds and parses packets made of a four-byte little-endian header length, a JSON header and an
 * optional payload. To send, XPacket_Assemble writes the header fields into a JSON object,
 * serialises it and joins the parts in rawData. To receive, XPacket_Parse checks the sizes, fills
 * the fields from the JSON and points pPayload into the caller's bytes without copying them. The
 * record owns its JSON object and rawData but not the payload, and it must be initialised before
 * any other call, since releasing and parsing both read its pointers.
 */
#include "net/packet.h"

#include "data/str.h"

// XPacket_Create writes this many bytes one by one and XPacket_Parse reads them the same way, so
// the three must change together.
#define XPACKET_LENGTH_FIELD 4

static void XPacket_ClearHeader(xpacket_header_t *pHeader) {
    memset(pHeader, 0, sizeof(*pHeader));
    // Lite is the default type, and XPacket_UpdateHeader leaves it out of the JSON.
    pHeader->eType = XPACKET_TYPE_LITE;
}

// Leaves pDst as it was when the entry is missing or is not a string, which lets a default set
// beforehand survive.
static void XPacket_CopyString(char *pDst, size_t nSize, xjson_obj_t *pParent, const char *pName) {
    xjson_obj_t *pObj = XJSON_GetObject(pParent, pName);
    if (pObj != NULL && pObj->nType == XJSON_TYPE_STRING) xstrncpy(pDst, nSize, XJSON_GetString(pObj));
}

/* Releases what the record holds without touching the caller's payload or the heap flag. */
static void XPacket_Release(xpacket_t *pPacket) {
    // The callback runs first, while the header object and raw bytes still exist, and is then
    // forgotten so that a second release does not call it again.
    if (pPacket->callback != NULL) {
        pPacket->callback(pPacket, XPACKET_CB_CLEAR);
        pPacket->callback = NULL;
    }
    if (pPacket->pHeaderObj != NULL) {
        XJSON_FreeObject(pPacket->pHeaderObj);
        pPacket->pHeaderObj = NULL;
    }
    // User data and payload belong to the caller; this pointer is dropped, not freed.
    pPacket->pUserData = NULL;
    XByteBuffer_Clear(&pPacket->rawData);
}

// These names go into the packetType entry and must match the table in XPacket_GetType, or a
// packet would not read back as the type it was sent with.
const char *XPacket_GetTypeStr(xpacket_type_t eType) {
    switch (eType) {
        case XPACKET_TYPE_LITE:
            return "lite";
        case XPACKET_TYPE_MULTY:
            return "multy";
        case XPACKET_TYPE_ERROR:
            return "error";
        case XPACKET_TYPE_DUMMY:
            return "dummy";
        case XPACKET_TYPE_DATA:
            return "data";
        case XPACKET_TYPE_PING:
            return "ping";
        case XPACKET_TYPE_PONG:
            return "pong";
        case XPACKET_TYPE_INFO:
            return "info";
        case XPACKET_TYPE_ACK:
            return "ack";
        case XPACKET_TYPE_CMD:
            return "cmd";
        case XPACKET_TYPE_EOS:
            return "eos";
        case XPACKET_TYPE_KA:
            return "ka";
        default:
            return "invalid";
    }
}

xpacket_type_t XPacket_GetType(const char *pType) {
    static const struct {
        const char *pName;
        xpacket_type_t eType;
    } kNames[] = {{"dummy", XPACKET_TYPE_DUMMY}, {"multy", XPACKET_TYPE_MULTY}, {"error", XPACKET_TYPE_ERROR},
                  {"lite", XPACKET_TYPE_LITE},   {"data", XPACKET_TYPE_DATA},   {"ping", XPACKET_TYPE_PING},
                  {"pong", XPACKET_TYPE_PONG},   {"info", XPACKET_TYPE_INFO},   {"ack", XPACKET_TYPE_ACK},
                  {"cmd", XPACKET_TYPE_CMD},     {"eos", XPACKET_TYPE_EOS},     {"ka", XPACKET_TYPE_KA}};
    if (pType == NULL) return XPACKET_TYPE_INVALID;
    // Only the table name's length is compared, so "data-x" also reads as data. No name here
    // begins with another one; a new name that did would have to stand before the shorter one.
    for (const auto &n : kNames)
        if (!strncmp(pType, n.pName, strlen(n.pName))) return n.eType;
    return XPACKET_TYPE_INVALID;
}

const char *XPacket_GetStatusStr(xpacket_status_t eStatus) {
    switch (eStatus) {
        case XPACKET_ERR_ALLOC:
            return "Failed to allocate memory for MDTP packet";
        case XPACKET_INCOMPLETE:
            return "Invalid or incomplete MDTP packet";
        case XPACKET_INVALID_ARGS:
            return "Invalid or uninitialized arguments";
        case XPACKET_INVALID:
            return "Invalid MDTP packet header";
        case XPACKET_BIGDATA:
            return "Receiving MDTP packet bigger than limit";
        case XPACKET_COMPLETE:
            return "Successfully parsed MDTP packet header and body";
        case XPACKET_PARSED:
            return "Successfully parsed MDTP packet header";
        default:
            return "Unknown status";
    }
}

// Overwrites the record without releasing anything, so it is meant for a fresh or cleared one. The
// payload is borrowed and must live until the packet is assembled. With a null pData the header
// still announces nSize, while XPacket_Create appends no payload bytes.
xpacket_status_t XPacket_Init(xpacket_t *pPacket, uint8_t *pData, uint32_t nSize) {
    XASSERT(pPacket != NULL, XPACKET_INVALID_ARGS);
    memset(pPacket, 0, sizeof(*pPacket));
    XPacket_ClearHeader(&pPacket->header);
    pPacket->header.nPayloadSize = nSize;
    pPacket->pPayload = pData;
    XByteBuffer_Init(&pPacket->rawData, 0, 0);
    pPacket->pHeaderObj = XJSON_NewObject(NULL, NULL, 1);
    XASSERT(pPacket->pHeaderObj != NULL, XPACKET_ERR_ALLOC);
    return XPACKET_ERR_NONE;
}

xpacket_t *XPacket_New(uint8_t *pData, uint32_t nSize) {
    xpacket_t *pPacket = (xpacket_t *)malloc(sizeof(xpacket_t));
    XASSERT(pPacket != NULL, NULL);
    if (XPacket_Init(pPacket, pData, nSize) != XPACKET_ERR_NONE) {
        free(pPacket);
        return NULL;
    }
    // Set after XPacket_Init, which zeroes the whole record and would wipe the flag.
    pPacket->nAllocated = 1;
    return pPacket;
}

void XPacket_Clear(xpacket_t *pPacket) {
    if (pPacket != NULL) XPacket_Release(pPacket);
}

// A record from XPacket_New is freed and the caller's pointer nulled; any other record is only
// emptied and the pointer stays.
void XPacket_Free(xpacket_t **pPacket) {
    if (pPacket == NULL || *pPacket == NULL) return;
    xpacket_t *pRecord = *pPacket;
    XPacket_Release(pRecord);
    if (pRecord->nAllocated) {
        free(pRecord);
        *pPacket = NULL;
    }
}

// Copies the header fields into the JSON object. Zero numbers and empty strings count as unset and
// are not written.
xpacket_status_t XPacket_UpdateHeader(xpacket_t *pPacket) {
    XASSERT(pPacket != NULL, XPACKET_INVALID_ARGS);
    // The object is missing after XPacket_Clear or an incomplete parse, so it is created again
    // here.
    if (pPacket->pHeaderObj == NULL) {
        pPacket->pHeaderObj = XJSON_NewObject(NULL, NULL, 1);
        if (pPacket->pHeaderObj == NULL) return XPACKET_ERR_ALLOC;
    }
    xjson_obj_t *pObj = pPacket->pHeaderObj;
    // Assembling a packet twice writes the same names into the same object, so existing entries
    // must be replaceable.
    pObj->nAllowUpdate = 1;
    // The callback runs before the fields are read, so header changes it makes still reach the
    // JSON, and a type it sets is still checked below.
    if (pPacket->callback != NULL) pPacket->callback(pPacket, XPACKET_CB_UPDATE);

    xpacket_header_t *pHdr = &pPacket->header;
    if (pHdr->eType == XPACKET_TYPE_INVALID || pHdr->eType == XPACKET_TYPE_ERROR) return XPACKET_INVALID;

    // After the first failed addition the remaining ones are skipped, and the single check at the
    // end reports it.
    bool bOk = true;
    if (xstrused(pHdr->sVersion))
        bOk = bOk && XJSON_AddString(pObj, "version", pHdr->sVersion) == XJSON_ERR_NONE;
    if (pHdr->eType != XPACKET_TYPE_LITE)
        bOk = bOk && XJSON_AddString(pObj, "packetType", XPacket_GetTypeStr(pHdr->eType)) == XJSON_ERR_NONE;
    if (pHdr->nSessionID) bOk = bOk && XJSON_AddU32(pObj, "sessionId", pHdr->nSessionID) == XJSON_ERR_NONE;
    if (pHdr->nTimeStamp) bOk = bOk && XJSON_AddU32(pObj, "timeStamp", pHdr->nTimeStamp) == XJSON_ERR_NONE;
    if (pHdr->nPacketID) bOk = bOk && XJSON_AddU32(pObj, "packetId", pHdr->nPacketID) == XJSON_ERR_NONE;

    if (bOk && (xstrused(pHdr->sTime) || xstrused(pHdr->sTZ))) {
        xjson_obj_t *pExtra = XJSON_GetOrCreateObject(pObj, "extra", 1);
        bOk = pExtra != NULL;
        if (bOk && xstrused(pHdr->sTime))
            bOk = XJSON_AddString(pExtra, "time", pHdr->sTime) == XJSON_ERR_NONE;
        if (bOk && xstrused(pHdr->sTZ))
            bOk = XJSON_AddString(pExtra, "timeZone", pHdr->sTZ) == XJSON_ERR_NONE;
    }

    // The payload entry exists only for a non-zero size; a packet without one reads back as size
    // 0.
    if (bOk && pHdr->nPayloadSize) {
        xjson_obj_t *pLoad = XJSON_GetOrCreateObject(pObj, "payload", 1);
        bOk = pLoad != NULL;
        if (bOk && xstrused(pHdr->sPayloadType))
            bOk = XJSON_AddString(pLoad, "payloadType", pHdr->sPayloadType) == XJSON_ERR_NONE;
        if (bOk && pHdr->bEncrypted) bOk = XJSON_AddBool(pLoad, "encrypted", 1) == XJSON_ERR_NONE;
        if (bOk) bOk = XJSON_AddU32(pLoad, "payloadSize", pHdr->nPayloadSize) == XJSON_ERR_NONE;
    }

    if (!bOk) {
        // The error type makes later calls fail with XPACKET_INVALID until the caller sets a type
        // again, so a half-filled object is not sent.
        pHdr->eType = XPACKET_TYPE_ERROR;
        return XPACKET_ERR_ALLOC;
    }
    return XPACKET_ERR_NONE;
}

// Appends one packet to whatever pBuffer already holds, so several can be placed back to back. A
// failure clears the whole buffer, earlier contents included.
xpacket_status_t XPacket_Create(xbyte_buffer_t *pBuffer, const char *pHeader, uint32_t nHdrLen,
                                const uint8_t *pData, uint32_t nSize) {
    XASSERT(pBuffer != NULL && pHeader != NULL && nHdrLen > 0, XPACKET_INVALID_ARGS);
    // Shifting out the bytes fixes the order whatever the machine: a header of 300 bytes (0x012C)
    // is written as 2C 01 00 00.
    const uint8_t length[XPACKET_LENGTH_FIELD] = {(uint8_t)(nHdrLen & 0xFF), (uint8_t)((nHdrLen >> 8) & 0xFF),
                                                  (uint8_t)((nHdrLen >> 16) & 0xFF),
                                                  (uint8_t)((nHdrLen >> 24) & 0xFF)};
    bool bOk = XByteBuffer_Add(pBuffer, length, sizeof(length)) > 0 &&
               XByteBuffer_Add(pBuffer, (const uint8_t *)pHeader, nHdrLen) > 0;
    if (bOk && pData != NULL && nSize > 0) bOk = XByteBuffer_Add(pBuffer, pData, nSize) > 0;
    if (!bOk) {
        XByteBuffer_Clear(pBuffer);
        return XPACKET_ERR_ALLOC;
    }
    return XPACKET_ERR_NONE;
}

xbyte_buffer_t *XPacket_Assemble(xpacket_t *pPacket) {
    XASSERT(pPacket != NULL, NULL);
    XASSERT(XPacket_UpdateHeader(pPacket) == XPACKET_ERR_NONE, NULL);

    // The payload is copied only further down, so pPayload must not point into this packet's own
    // rawData.
    XByteBuffer_Clear(&pPacket->rawData);
    xjson_writer_t writer;
    // When serialising fails the cleared buffer is returned instead of null, so a caller has to
    // check for an empty result as well.
    if (!XJSON_InitWriter(&writer, NULL, NULL, 256)) return &pPacket->rawData;
    if (!XJSON_WriteObject(pPacket->pHeaderObj, &writer)) {
        XJSON_DestroyWriter(&writer);
        return &pPacket->rawData;
    }

    xpacket_status_t eStatus = XPacket_Create(&pPacket->rawData, writer.pData, (uint32_t)writer.nLength,
                                              pPacket->pPayload, pPacket->header.nPayloadSize);
    // The length is saved because the writer is gone by the time nHeaderLength is set.
    uint32_t nLength = (uint32_t)writer.nLength;
    XJSON_DestroyWriter(&writer);
    XASSERT(eStatus == XPACKET_ERR_NONE, NULL);

    pPacket->nHeaderLength = nLength;
    pPacket->nPacketSize = (uint32_t)pPacket->rawData.nUsed;
    // Reads the fields back from the object, so that entries the update callback added to the JSON
    // show up in the header record too.
    XPacket_ParseHeader(&pPacket->header, pPacket->pHeaderObj);
    return &pPacket->rawData;
}

// XPACKET_INCOMPLETE means that more bytes may finish the packet, XPACKET_INVALID that these bytes
// cannot become one. Releasing the old contents also drops the callback and user data, and pData
// must not lie in this packet's rawData, which is cleared before the bytes are read.
xpacket_status_t XPacket_Parse(xpacket_t *pPacket, const uint8_t *pData, size_t nSize) {
    XASSERT(pPacket != NULL && pData != NULL && nSize > 0, XPACKET_INVALID_ARGS);

    /* A packet parsed into again would otherwise leak the header object and raw bytes it held. */
    XPacket_Release(pPacket);
    XPacket_ClearHeader(&pPacket->header);
    pPacket->header.eType = XPACKET_TYPE_INVALID;
    // This default stays when the header names no version.
    xstrncpy(pPacket->header.sVersion, sizeof(pPacket->header.sVersion), "1.0");
    pPacket->pPayload = NULL;
    pPacket->nPacketSize = 0;
    pPacket->nHeaderLength = 0;

    if (nSize < XPACKET_LENGTH_FIELD) {
        pPacket->header.eType = XPACKET_TYPE_INCOMPLETE;
        return XPACKET_INCOMPLETE;
    }
    // Each byte is widened before the shift, since a top byte of 0x80 or more would overflow a
    // signed int. 2C 01 00 00 gives 300.
    uint32_t nHeaderLength = (uint32_t)pData[0] | ((uint32_t)pData[1] << 8) | ((uint32_t)pData[2] << 16) |
                             ((uint32_t)pData[3] << 24);
    /* A reader that moves on by the packet size would never move past an empty header. */
    if (nHeaderLength == 0) return XPACKET_INVALID;
    // The subtraction cannot wrap, as at least four bytes are present. With 20 bytes in hand a
    // header of 16 fits and one of 17 has to wait.
    if ((uint64_t)nHeaderLength > (uint64_t)nSize - XPACKET_LENGTH_FIELD) {
        pPacket->header.eType = XPACKET_TYPE_INCOMPLETE;
        return XPACKET_INCOMPLETE;
    }
    pPacket->nHeaderLength = nHeaderLength;

    xjson_t json;
    XJSON_Init(&json);
    if (!XJSON_Parse(&json, NULL, (const char *)pData + XPACKET_LENGTH_FIELD, nHeaderLength)) {
        XJSON_Destroy(&json);
        return XPACKET_INVALID;
    }
    // The root is taken out of the parser before the parser is destroyed, so it survives; from
    // here on each path must free it or store it in the packet.
    xjson_obj_t *pRoot = json.pRootObj;
    json.pRootObj = NULL;
    XJSON_Destroy(&json);
    // Valid JSON such as an array or a bare number is still no header.
    if (pRoot == NULL || pRoot->nType != XJSON_TYPE_OBJECT) {
        XJSON_FreeObject(pRoot);
        return XPACKET_INVALID;
    }

    /* The size is read whole (a negative text reads huge): a value beyond 32 bits, or a total that
     * a 32-bit packet size cannot hold, must not wrap into a small packet that looks complete. */
    xjson_obj_t *pSize = XJSON_GetObject(XJSON_GetObject(pRoot, "payload"), "payloadSize");
    uint64_t nPayloadSize = XJSON_GetU64(pSize);
    uint64_t nPacketSize = XPACKET_LENGTH_FIELD + (uint64_t)nHeaderLength + nPayloadSize;
    // With a 100-byte header, a payload size of 4294967295 totals 4294967399, which would wrap to
    // 103 in 32 bits. The payload is tested on its own as well, because a huge value could wrap
    // even the 64-bit sum.
    if (nPayloadSize > UINT32_MAX || nPacketSize > UINT32_MAX) {
        XJSON_FreeObject(pRoot);
        return XPACKET_INVALID;
    }

    pPacket->pHeaderObj = pRoot;
    XPacket_ParseHeader(&pPacket->header, pRoot);
    // Replaces the 32-bit reading made by XPacket_ParseHeader with the value that passed the range
    // check.
    pPacket->header.nPayloadSize = (uint32_t)nPayloadSize;
    pPacket->nPacketSize = (uint32_t)nPacketSize;

    // The packet size stays set so that a reader knows how much to collect: a 100-byte header and
    // 50 payload bytes need 154, so 120 bytes are incomplete. The header object is freed, as the
    // next attempt parses from the start.
    if (nPacketSize > nSize) {
        pPacket->header.eType = XPACKET_TYPE_INCOMPLETE;
        XJSON_FreeObject(pPacket->pHeaderObj);
        pPacket->pHeaderObj = NULL;
        return XPACKET_INCOMPLETE;
    }
    // The payload is a view into pData, which must outlive its use; bytes after the packet are
    // left for the next parse.
    if (nPayloadSize) pPacket->pPayload = (uint8_t *)pData + XPACKET_LENGTH_FIELD + nHeaderLength;
    return XPACKET_COMPLETE;
}

void XPacket_ParseHeader(xpacket_header_t *pHeader, xjson_obj_t *pHeaderObj) {
    if (pHeader == NULL || pHeaderObj == NULL) return;
    xjson_obj_t *pType = XJSON_GetObject(pHeaderObj, "packetType");
    // Without a packetType string the type set by the caller of this function stays.
    if (pType != NULL && pType->nType == XJSON_TYPE_STRING)
        pHeader->eType = XPacket_GetType(XJSON_GetString(pType));
    XPacket_CopyString(pHeader->sVersion, sizeof(pHeader->sVersion), pHeaderObj, "version");
    pHeader->nSessionID = XJSON_GetU32(XJSON_GetObject(pHeaderObj, "sessionId"));
    pHeader->nTimeStamp = XJSON_GetU32(XJSON_GetObject(pHeaderObj, "timeStamp"));
    pHeader->nPacketID = XJSON_GetU32(XJSON_GetObject(pHeaderObj, "packetId"));

    xjson_obj_t *pExtra = XJSON_GetObject(pHeaderObj, "extra");
    XPacket_CopyString(pHeader->sTime, sizeof(pHeader->sTime), pExtra, "time");
    XPacket_CopyString(pHeader->sTZ, sizeof(pHeader->sTZ), pExtra, "timeZone");

    xjson_obj_t *pLoad = XJSON_GetObject(pHeaderObj, "payload");
    XPacket_CopyString(pHeader->sPayloadType, sizeof(pHeader->sPayloadType), pLoad, "payloadType");
    pHeader->bEncrypted = XJSON_GetBool(XJSON_GetObject(pLoad, "encrypted"));
    pHeader->nPayloadSize = XJSON_GetU32(XJSON_GetObject(pLoad, "payloadSize"));
    pHeader->nSSRCHash = XJSON_GetU32(XJSON_GetObject(pLoad, "ssrcHash"));
}

// Works on assembled packets, since XPacket_Parse puts nothing into rawData. The payload follows
// the JSON text directly, so its end is given by nHeaderLength and not by a terminator.
uint8_t *XPacket_GetHeader(xpacket_t *pPacket) {
    if (pPacket == NULL || pPacket->nHeaderLength == 0 || pPacket->rawData.pData == NULL) return NULL;
    if (pPacket->rawData.nUsed < XPACKET_LENGTH_FIELD + (uint64_t)pPacket->nHeaderLength) return NULL;
    return pPacket->rawData.pData + XPACKET_LENGTH_FIELD;
}

uint8_t *XPacket_GetPayload(xpacket_t *pPacket) {
    if (pPacket == NULL || pPacket->header.nPayloadSize == 0 || pPacket->rawData.pData == NULL) return NULL;
    // The offset is computed in 64 bits so that a large header length cannot wrap and slip past
    // the bounds check.
    uint64_t nOffset = XPACKET_LENGTH_FIELD + (uint64_t)pPacket->nHeaderLength;
    if (pPacket->rawData.nUsed < nOffset + pPacket->header.nPayloadSize) return NULL;
    return pPacket->rawData.pData + nOffset;
}

// After an incomplete parse this is the full size to wait for, or 0 while the header itself has
// not fully arrived.
uint32_t XPacket_GetSize(xpacket_t *pPacket) {
    return pPacket != NULL ? pPacket->nPacketSize : 0;
}
