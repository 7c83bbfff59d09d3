/*
 * Converts between packets on the wire and the records the rest of the program uses. On the wire a
 * packet is a little-endian header length, a JSON header and an optional payload. Going out, a
 * message builder makes the JSON header, Proto_Build serialises it with the payload, and
 * SealPackage wraps that whole packet as the payload of an "encrypted" one. Coming in,
 * Package_Parse fills a typed record, OpenPayload opens a sealed payload into a second packet to
 * be parsed in turn, and the counter in that inner header is judged against the last one accepted.
 */
#include "protocol.h"

#include "check.h"
#include "data/str.h"

#include <openssl/crypto.h>

// One row of the table that ties a packet type to its name in the header's "type" member.
typedef struct corvalinth_pkg_type_name_ {
    corvalinth_pkg_type_t eType;
    const char *pName;
} corvalinth_pkg_type_name_t;

// A name missing here is refused on receipt, whatever the builders send: the literals they give to
// Corvalinth_Proto_NewHeader must match these rows exactly. A new type also needs a case in
// Corvalinth_Proto_PackageSize and in Corvalinth_Package_ParsePackage, and one in
// Corvalinth_Proto_RequiresEncryption if it may not travel plain.
static const corvalinth_pkg_type_name_t g_pkgTypes[] = {
    {CORVALINTH_PKG_CMD, "cmd"},
    {CORVALINTH_PKG_AUTH, "auth"},
    {CORVALINTH_PKG_ROLE, "role"},
    {CORVALINTH_PKG_ERROR, "error"},
    {CORVALINTH_PKG_STATUS, "status"},
    {CORVALINTH_PKG_DATA, "data"},
    {CORVALINTH_PKG_FILE, "file"},
    {CORVALINTH_PKG_ENCRYPTED, "encrypted"},
    {CORVALINTH_PKG_KEEPALIVE, "keepalive"},
    {CORVALINTH_PKG_MANAGER, "manager"},
    {CORVALINTH_PKG_RESIZE, "resize"},
    {CORVALINTH_PKG_VERIFY, "verify"},
    {CORVALINTH_PKG_WEBRTC, "webrtc"},
    {CORVALINTH_PKG_ADMIN, "admin"},
};

// The text is not copied here, so a record filled through this must not be read after the JSON
// header it came from is destroyed.
static const char *Corvalinth_Proto_Str(xjson_obj_t *pRoot, const char *pName) {
    return XJSON_GetString(XJSON_GetObject(pRoot, pName));
}

// Reads the number from its JSON text, digit by digit, so that nothing is rounded or cut on the
// way to 32 bits. Returns XFALSE only for a number that is no whole value from 0 to 4294967295;
// *pValue is then 0. "1.5" and "1e3" are refused because the scan stops before the end of the
// text.
xbool_t Corvalinth_Proto_GetU32(xjson_obj_t *pObj, uint32_t *pValue) {
    CORVALINTH_CHECK(pValue != NULL, XFALSE);
    *pValue = 0;
    // A missing member and one of another JSON type both count as 0 and as in range, so a caller
    // that must tell "absent" from "0" has to look at the object itself.
    if (pObj == NULL || pObj->nType != XJSON_TYPE_NUMBER || pObj->pData == NULL) return XTRUE;
    const char *p = (const char *)pObj->pData;
    /* The number grammar lets -0 through: the one signed text that is in range. */
    const xbool_t bNegative = *p == '-';
    if (bNegative) p++;
    uint64_t nValue = 0;
    for (; *p >= '0' && *p <= '9'; p++) {
        nValue = nValue * 10 + (uint64_t)(*p - '0');
        // Checked after every digit: the value before the step is at most UINT32_MAX, so ten times
        // it plus nine still fits the 64 bits. "4294967296" is refused at its last digit, and a
        // very long number never gets far enough to wrap.
        if (nValue > UINT32_MAX) return XFALSE;
    }
    // Text left over means a fraction, an exponent or some other character; a minus sign is
    // accepted only before a zero.
    if (*p != '\0' || (bNegative && nValue != 0)) return XFALSE;
    *pValue = (uint32_t)nValue;
    return XTRUE;
}

/* A member of a received header: the first one out of range is named once and clears *pInRange,
 * and the caller refuses the packet. Null pInRange: a header of our own, read as it stands. */
static uint32_t Corvalinth_Proto_U32(xjson_obj_t *pRoot, const char *pName, xbool_t *pInRange) {
    uint32_t nValue = 0;
    // The read has to come first in this condition: it fills nValue even when pInRange is null.
    // Once *pInRange is false, later members are still read but no longer logged, so one bad
    // packet gives one line.
    if (!Corvalinth_Proto_GetU32(XJSON_GetObject(pRoot, pName), &nValue) && pInRange != NULL && *pInRange) {
        XLog_Display(XLOG_WARN, XTRUE, "Protocol packet number is out of range: %s", pName);
        *pInRange = XFALSE;
    }
    return nValue;
}

// Brings whatever XJSON_GetBool gives down to exactly XTRUE or XFALSE.
static xbool_t Corvalinth_Proto_Bool(xjson_obj_t *pRoot, const char *pName) {
    return XJSON_GetBool(XJSON_GetObject(pRoot, pName)) ? XTRUE : XFALSE;
}

/* Leading decimal digits of a text, saturating; anything else (a sign included) ends the number. */
static uint64_t Corvalinth_Proto_DecimalU64(const char *pText) {
    uint64_t nValue = 0;
    for (const char *p = pText; p != NULL && *p >= '0' && *p <= '9'; p++) {
        uint64_t nDigit = (uint64_t)(*p - '0');
        // Tests before multiplying whether the next step would pass the maximum.
        // "18446744073709551615" still comes out exactly; with a last digit of 6 the limit is
        // 1844674407370955160, the value so far is one above it, and the result stays at
        // UINT64_MAX.
        if (nValue > (UINT64_MAX - nDigit) / 10) return UINT64_MAX;
        nValue = nValue * 10 + nDigit;
    }
    // A null text and one without leading digits both give 0, and "12x" gives 12, so a caller
    // cannot tell bad text from a real zero.
    return nValue;
}

// For log lines only: gives a printable text when the header has no type.
static const char *Corvalinth_Proto_HeaderType(xjson_obj_t *pHeader) {
    const char *pType = Corvalinth_Proto_Str(pHeader, "type");
    return xstrused(pType) ? pType : "N/A";
}

// Writes by shifting, so the bytes are the same on any host and pOut needs no alignment, only room
// for four bytes. 300 is 0x12c and becomes 2c 01 00 00.
void Corvalinth_Proto_WriteU32LE(uint8_t *pOut, uint32_t nValue) {
    pOut[0] = (uint8_t)(nValue & 0xff);
    pOut[1] = (uint8_t)((nValue >> 8) & 0xff);
    pOut[2] = (uint8_t)((nValue >> 16) & 0xff);
    pOut[3] = (uint8_t)((nValue >> 24) & 0xff);
}

// The reverse of Corvalinth_Proto_WriteU32LE: 2c 01 00 00 gives 300. The caller must have checked
// that four bytes are there.
uint32_t Corvalinth_Proto_ReadU32LE(const uint8_t *pData) {
    // Each byte is widened to unsigned before its shift: a plain uint8_t would become a signed
    // int, and a top byte of 0x80 or more would not fit it after shifting by 24.
    return (uint32_t)pData[0] | ((uint32_t)pData[1] << 8) | ((uint32_t)pData[2] << 16) |
           ((uint32_t)pData[3] << 24);
}

// Exact, case-sensitive match. An unknown, empty or null name gives CORVALINTH_PKG_NONE, which
// Corvalinth_Package_ParsePackage turns into a refused packet.
corvalinth_pkg_type_t Corvalinth_Proto_TypeFromStr(const char *pType) {
    if (!xstrused(pType)) return CORVALINTH_PKG_NONE;
    for (const corvalinth_pkg_type_name_t &t : g_pkgTypes)
        if (strcmp(pType, t.pName) == 0) return t.eType;
    return CORVALINTH_PKG_NONE;
}

// Says which types must not be accepted in plain form once the session is sealed. The others
// include what has to work before there are keys, such as "auth", and the "encrypted" envelope
// itself.
xbool_t Corvalinth_Proto_RequiresEncryption(corvalinth_pkg_type_t eType) {
    switch (eType) {
        case CORVALINTH_PKG_DATA:
        case CORVALINTH_PKG_FILE:
        case CORVALINTH_PKG_MANAGER:
        case CORVALINTH_PKG_RESIZE:
        case CORVALINTH_PKG_WEBRTC:
        case CORVALINTH_PKG_ADMIN:
            return XTRUE;
        // A type that is not listed above counts as allowed in plain form, so a new one that
        // carries session content must be added to the list.
        default:
            return XFALSE;
    }
}

// The size of the record that Corvalinth_Package_ParsePackage allocates and then casts for the
// type's parser. Both switches must name the same struct for a type: a smaller size here would let
// the parser write past the allocation.
size_t Corvalinth_Proto_PackageSize(corvalinth_pkg_type_t eType) {
    switch (eType) {
        case CORVALINTH_PKG_CMD:
            return sizeof(corvalinth_pkg_cmd_t);
        case CORVALINTH_PKG_AUTH:
            return sizeof(corvalinth_pkg_auth_t);
        case CORVALINTH_PKG_ROLE:
            return sizeof(corvalinth_pkg_role_t);
        case CORVALINTH_PKG_ERROR:
            return sizeof(corvalinth_pkg_error_t);
        case CORVALINTH_PKG_STATUS:
            return sizeof(corvalinth_pkg_status_t);
        // An envelope is read like a data packet: its payload is simply the sealed bytes.
        case CORVALINTH_PKG_DATA:
        case CORVALINTH_PKG_ENCRYPTED:
            return sizeof(corvalinth_pkg_data_t);
        case CORVALINTH_PKG_FILE:
            return sizeof(corvalinth_pkg_file_t);
        case CORVALINTH_PKG_KEEPALIVE:
            return sizeof(corvalinth_pkg_keepalive_t);
        case CORVALINTH_PKG_MANAGER:
            return sizeof(corvalinth_pkg_manager_t);
        case CORVALINTH_PKG_RESIZE:
            return sizeof(corvalinth_pkg_size_t);
        case CORVALINTH_PKG_VERIFY:
            return sizeof(corvalinth_pkg_verify_t);
        case CORVALINTH_PKG_WEBRTC:
            return sizeof(corvalinth_pkg_webrtc_t);
        case CORVALINTH_PKG_ADMIN:
            return sizeof(corvalinth_pkg_admin_t);
        default:
            return 0;
    }
}

// Starts each outgoing header with the members every packet shares. The caller owns the result and
// releases it with XJSON_FreeObject; null means it could not be made, which has been logged
// already.
xjson_obj_t *Corvalinth_Proto_NewHeader(const char *pType, uint32_t nSessionId) {
    xjson_obj_t *pHeader = XJSON_NewObject(NULL, NULL, XTRUE);
    if (pHeader == NULL) {
        CORVALINTH_FAIL();
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to create json header");
        return NULL;
    }
    // Any member that fails drops the whole header, since a packet without its type would be
    // refused by the receiver.
    if (XJSON_AddStrIfUsed(pHeader, "type", pType) != XJSON_ERR_NONE ||
        XJSON_AddU32(pHeader, "version", CORVALINTH_PROTO_VERSION) != XJSON_ERR_NONE ||
        XJSON_AddU32(pHeader, "sessionId", nSessionId) != XJSON_ERR_NONE) {
        CORVALINTH_FAIL();
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to create json header");
        XJSON_FreeObject(pHeader);
        return NULL;
    }
    return pHeader;
}

/* Serialises the length prefix and the header of a packet whose payload will be nPayload bytes
 * into pOut, replacing its content; the payload is the caller's to append. */
static xbool_t Corvalinth_Proto_BuildHead(xbyte_buffer_t *pOut, xjson_obj_t *pHeader, size_t nPayload,
                                          xbool_t bEncrypted) {

    // Read only for the log lines below. The range is not asked for, as this header is our own.
    uint32_t nSessionId = Corvalinth_Proto_U32(pHeader, "sessionId", NULL);
    const char *pType = Corvalinth_Proto_HeaderType(pHeader);

    /* "payloadSize" is a 32-bit member: a larger payload could never be described correctly. */
    if (nPayload > UINT32_MAX) {
        XLog_Display(XLOG_ERROR, XTRUE,
                     "Failed to assemble protocol packet: type(%s), sid(%u), hdr(%zu), payload(%zu)", pType,
                     nSessionId, (size_t)0, nPayload);
        return XFALSE;
    }

    /* A payload its header does not announce would be read as no payload at all. */
    if ((nPayload > 0 && XJSON_AddU32(pHeader, "payloadSize", (uint32_t)nPayload) != XJSON_ERR_NONE) ||
        (bEncrypted && XJSON_AddBool(pHeader, "encrypted", XTRUE) != XJSON_ERR_NONE)) {
        XLog_Display(XLOG_ERROR, XTRUE,
                     "Failed to assemble protocol packet: type(%s), sid(%u), hdr(%zu), payload(%zu)", pType,
                     nSessionId, (size_t)0, nPayload);
        return XFALSE;
    }

    xjson_writer_t writer;
    if (!XJSON_InitWriter(&writer, NULL, NULL, CORVALINTH_PROTO_WRITER_SIZE)) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to serialize protocol header: type(%s), sid(%u)", pType,
                     nSessionId);
        return XFALSE;
    }
    // Nothing has touched pOut up to here, so a failure above leaves its old content in place;
    // from here on that content is gone.
    XByteBuffer_Reset(pOut);

    if (!XJSON_WriteObject(pHeader, &writer)) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to serialize protocol header: type(%s), sid(%u)", pType,
                     nSessionId);
        XJSON_DestroyWriter(&writer);
        return XFALSE;
    }

    size_t nHdrLen = writer.nLength;
    uint8_t prefix[CORVALINTH_PROTO_PREFIX];
    // The cast could cut a length above 32 bits, but the check below then refuses the packet
    // before the prefix is added.
    Corvalinth_Proto_WriteU32LE(prefix, (uint32_t)nHdrLen);

    // The steps run in order and stop at the first failure. The last one compares the total, so
    // that the caller may take nUsed as the offset of the payload: with a 4-byte prefix, a header
    // of 80 bytes must leave exactly 84.
    xbool_t bOK = nHdrLen > 0 && nHdrLen <= UINT32_MAX && pOut->nStatus >= 0 &&
                  XByteBuffer_Add(pOut, prefix, sizeof(prefix)) > 0 &&
                  XByteBuffer_Add(pOut, (const uint8_t *)writer.pData, nHdrLen) > 0 &&
                  pOut->nUsed == CORVALINTH_PROTO_PREFIX + nHdrLen;

    if (!bOK) {
        XLog_Display(XLOG_ERROR, XTRUE,
                     "Failed to assemble protocol packet: type(%s), sid(%u), hdr(%zu), payload(%zu)", pType,
                     nSessionId, nHdrLen, nPayload);
    }

    // The writer's memory is released on success too: the header text was copied into pOut above.
    XJSON_DestroyWriter(&writer);
    return bOK;
}

// Builds a whole packet into pOut, replacing what it held. The header stays the caller's but gains
// "payloadSize" when there is a payload, and "encrypted" when bEncrypted is set. After XFALSE pOut
// may hold old content or part of a packet and must not be sent.
xbool_t Corvalinth_Proto_Build(xbyte_buffer_t *pOut, xjson_obj_t *pHeader, const uint8_t *pPayload,
                               size_t nPayload, xbool_t bEncrypted) {
    CORVALINTH_CHECK(pOut != NULL && pHeader != NULL, XFALSE);
    CORVALINTH_CHECK(nPayload == 0 || pPayload != NULL, XFALSE);
    if (!Corvalinth_Proto_BuildHead(pOut, pHeader, nPayload, bEncrypted)) return XFALSE;
    // The head's length, kept to prove below that the payload went in whole: a head of 84 bytes
    // and a payload of 10 must end at 94.
    size_t nHead = pOut->nUsed;
    if (nPayload == 0 || (XByteBuffer_Add(pOut, pPayload, nPayload) > 0 && pOut->nUsed == nHead + nPayload))
        return XTRUE;
    XLog_Display(XLOG_ERROR, XTRUE, "Failed to assemble protocol packet: type(%s), payload(%zu)",
                 Corvalinth_Proto_HeaderType(pHeader), nPayload);
    return XFALSE;
}

// Locates the payload behind the header without copying it: pPayload points into pRawData, so
// those bytes must outlive the record. Shared by the data, encrypted and file records. Bytes after
// the announced payload are ignored.
xbool_t Corvalinth_Package_ParsePayload(corvalinth_pkg_data_t *pData, xjson_obj_t *pHdr,
                                        const uint8_t *pRawData, size_t nRawSize, size_t nHdrLen) {
    CORVALINTH_CHECK(pData != NULL && pHdr != NULL && pRawData != NULL, XFALSE);

    xbool_t bInRange = XTRUE;
    uint32_t nPayload = Corvalinth_Proto_U32(pHdr, "payloadSize", &bInRange);
    if (!bInRange) return XFALSE;
    pData->pPayloadType = Corvalinth_Proto_Str(pHdr, "payloadType");
    pData->bEncrypted = Corvalinth_Proto_Bool(pHdr, "encrypted");
    pData->pPayload = NULL;
    pData->nPayloadLength = 0;

    // No announced payload is valid and leaves a null pointer with length 0.
    // Corvalinth_Proto_OpenPayload refuses such a record.
    if (nPayload == 0) return XTRUE;

    /* All in 64 bits: neither the header length nor the payload size may point past the bytes. */
    uint64_t nNeeded = (uint64_t)CORVALINTH_PROTO_PREFIX + (uint64_t)nHdrLen + (uint64_t)nPayload;
    // With a 4-byte prefix, a header of 60 and 100 bytes received, a payload of 36 just fits (4 +
    // 60 + 36 = 100) and one of 37 is refused. The limit on nHdrLen comes first because a larger
    // one could have wrapped the sum.
    if (nHdrLen > UINT32_MAX || nNeeded > (uint64_t)nRawSize) {
        XLog_Display(XLOG_WARN, XTRUE,
                     "Protocol packet payload is truncated: payload(%u), hdr(%u), packetBytes(%zu)", nPayload,
                     (uint32_t)nHdrLen, nRawSize);
        return XFALSE;
    }

    pData->pPayload = pRawData + CORVALINTH_PROTO_PREFIX + nHdrLen;
    pData->nPayloadLength = nPayload;
    return XTRUE;
}

// Has no numbers to check and so cannot fail; which actions are valid is for the handler to
// decide.
void Corvalinth_Package_ParseCmdPkg(corvalinth_pkg_cmd_t *pCmd, xjson_obj_t *pRoot) {
    pCmd->pAction = Corvalinth_Proto_Str(pRoot, "action");
    pCmd->pMode = Corvalinth_Proto_Str(pRoot, "mode");
}

// One record serves every step of the login and both of its methods, so this does not check that
// the members present belong together: the handler must go by pAction and pMethod and test the
// texts it needs. Only "suite" can make it fail.
xbool_t Corvalinth_Package_ParseAuthPkg(corvalinth_pkg_auth_t *pAuth, xjson_obj_t *pRoot) {
    xbool_t bInRange = XTRUE;
    pAuth->pAction = Corvalinth_Proto_Str(pRoot, "action");
    pAuth->pMethod = Corvalinth_Proto_Str(pRoot, "method");
    pAuth->pDeviceId = Corvalinth_Proto_Str(pRoot, "deviceId");
    pAuth->pA = Corvalinth_Proto_Str(pRoot, "A");
    pAuth->pB = Corvalinth_Proto_Str(pRoot, "B");
    pAuth->pM1 = Corvalinth_Proto_Str(pRoot, "M1");
    pAuth->pM2 = Corvalinth_Proto_Str(pRoot, "M2");
    pAuth->pSalt = Corvalinth_Proto_Str(pRoot, "salt");
    // A challenge built with suite 0 leaves the member out, and reading it gives 0 again.
    pAuth->nSuite = Corvalinth_Proto_U32(pRoot, "suite", &bInRange);
    pAuth->pNonce = Corvalinth_Proto_Str(pRoot, "nonce");
    pAuth->pStatus = Corvalinth_Proto_Str(pRoot, "status");
    pAuth->pReason = Corvalinth_Proto_Str(pRoot, "reason");
    pAuth->pClientPub = Corvalinth_Proto_Str(pRoot, "clientPubKey");
    pAuth->pAgentPub = Corvalinth_Proto_Str(pRoot, "agentPubKey");
    pAuth->pClientEph = Corvalinth_Proto_Str(pRoot, "clientEph");
    pAuth->pAgentEph = Corvalinth_Proto_Str(pRoot, "agentEph");
    pAuth->pChallenge = Corvalinth_Proto_Str(pRoot, "challenge");
    pAuth->pAgentSig = Corvalinth_Proto_Str(pRoot, "agentSig");
    pAuth->pClientSig = Corvalinth_Proto_Str(pRoot, "clientSig");
    return bInRange;
}

void Corvalinth_Package_ParseRolePkg(corvalinth_pkg_role_t *pRole, xjson_obj_t *pRoot) {
    pRole->pRole = Corvalinth_Proto_Str(pRoot, "role");
    pRole->pDeviceId = Corvalinth_Proto_Str(pRoot, "deviceId");
    pRole->pAccessToken = Corvalinth_Proto_Str(pRoot, "accessToken");
}

void Corvalinth_Package_ParseErrorPkg(corvalinth_pkg_error_t *pError, xjson_obj_t *pRoot) {
    pError->pReason = Corvalinth_Proto_Str(pRoot, "reason");
}

void Corvalinth_Package_ParseStatusPkg(corvalinth_pkg_status_t *pStatus, xjson_obj_t *pRoot) {
    pStatus->pStatus = Corvalinth_Proto_Str(pRoot, "status");
}

xbool_t Corvalinth_Package_ParseDataPkg(corvalinth_pkg_data_t *pData, xjson_obj_t *pRoot, const uint8_t *pRaw,
                                        size_t nRawSize, size_t nHdrLen) {
    return Corvalinth_Package_ParsePayload(pData, pRoot, pRaw, nRawSize, nHdrLen);
}

// Start, chunk, end, ack and cancel share this record, and the parser does not check which members
// the action needs. An absent number reads as 0, so a missing "index" looks like index 0.
xbool_t Corvalinth_Package_ParseFilePkg(corvalinth_pkg_file_t *pFile, xjson_obj_t *pRoot, const uint8_t *pRaw,
                                        size_t nRawSize, size_t nHdrLen) {
    corvalinth_pkg_transfer_t *pTransfer = &pFile->transfer;
    xbool_t bInRange = XTRUE;
    pTransfer->pTransferId = Corvalinth_Proto_Str(pRoot, "transferId");
    pTransfer->pFileName = Corvalinth_Proto_Str(pRoot, "name");
    // The size travels as decimal text because the 32-bit reader would refuse a large file:
    // 5368709120 is beyond 4294967295. A text too large even for 64 bits becomes UINT64_MAX rather
    // than an error, so the handler has to limit it.
    pTransfer->nFileSize = Corvalinth_Proto_DecimalU64(Corvalinth_Proto_Str(pRoot, "size"));
    pTransfer->nChunks = Corvalinth_Proto_U32(pRoot, "chunks", &bInRange);
    pTransfer->nChunkSize = Corvalinth_Proto_U32(pRoot, "chunkSize", &bInRange);
    pTransfer->nChunkIndex = Corvalinth_Proto_U32(pRoot, "index", &bInRange);
    pTransfer->pSha256 = Corvalinth_Proto_Str(pRoot, "sha256");
    pFile->pAction = Corvalinth_Proto_Str(pRoot, "action");
    // The payload is looked at only when every number was in range; otherwise the packet is
    // refused as a whole.
    return bInRange && Corvalinth_Package_ParsePayload(&pFile->data, pRoot, pRaw, nRawSize, nHdrLen);
}

void Corvalinth_Package_ParseKeepalivePkg(corvalinth_pkg_keepalive_t *pKeepalive, xjson_obj_t *pRoot) {
    pKeepalive->pAction = Corvalinth_Proto_Str(pRoot, "action");
}

// Members that are sizes and counts stay text here, unchecked, and have to be converted and
// limited where they are used. With no numbers read, the parser cannot fail.
void Corvalinth_Package_ParseManagerPkg(corvalinth_pkg_manager_t *pManager, xjson_obj_t *pRoot) {
    pManager->pAction = Corvalinth_Proto_Str(pRoot, "action");
    pManager->pPath = Corvalinth_Proto_Str(pRoot, "path");
    pManager->pFileName = Corvalinth_Proto_Str(pRoot, "fileName");
    pManager->pText = Corvalinth_Proto_Str(pRoot, "text");
    pManager->pTargetPath = Corvalinth_Proto_Str(pRoot, "targetPath");
    pManager->pPermissions = Corvalinth_Proto_Str(pRoot, "permissions");
    pManager->pTypes = Corvalinth_Proto_Str(pRoot, "types");
    pManager->pMinSize = Corvalinth_Proto_Str(pRoot, "minSize");
    pManager->pMaxSize = Corvalinth_Proto_Str(pRoot, "maxSize");
    pManager->pFileSize = Corvalinth_Proto_Str(pRoot, "fileSize");
    pManager->pLinkCount = Corvalinth_Proto_Str(pRoot, "linkCount");
    pManager->bForce = Corvalinth_Proto_Bool(pRoot, "force");
    pManager->bCancel = Corvalinth_Proto_Bool(pRoot, "cancel");
    pManager->bRecursive = Corvalinth_Proto_Bool(pRoot, "recursive");
    pManager->bInsensitive = Corvalinth_Proto_Bool(pRoot, "insensitive");
    pManager->bSearchLines = Corvalinth_Proto_Bool(pRoot, "searchLines");
    pManager->bMatchOnly = Corvalinth_Proto_Bool(pRoot, "matchOnly");
}

// Takes the pixel size under two pairs of names: "width" and "height" win, and "xpixel" and
// "ypixel" fill in when those are absent or 0.
xbool_t Corvalinth_Package_ParseResizePkg(corvalinth_pkg_size_t *pSize, xjson_obj_t *pRoot) {
    xbool_t bInRange = XTRUE;
    pSize->nRows = Corvalinth_Proto_U32(pRoot, "rows", &bInRange);
    pSize->nCols = Corvalinth_Proto_U32(pRoot, "cols", &bInRange);
    pSize->nWidth = Corvalinth_Proto_U32(pRoot, "width", &bInRange);
    pSize->nHeight = Corvalinth_Proto_U32(pRoot, "height", &bInRange);
    // Corvalinth_Proto_BuildResize sends only this second pair, so for its 24 rows, 80 columns,
    // 640 by 480 the width is first read as 0 and then as 640. A "width" out of range also reads
    // as 0, but bInRange stays false and the packet is still refused.
    if (pSize->nWidth == 0) pSize->nWidth = Corvalinth_Proto_U32(pRoot, "xpixel", &bInRange);
    if (pSize->nHeight == 0) pSize->nHeight = Corvalinth_Proto_U32(pRoot, "ypixel", &bInRange);
    return bInRange;
}

// Accepts "exp" in two forms, decimal text or a JSON number, with different rules for bad values.
xbool_t Corvalinth_Package_ParseVerifyPkg(corvalinth_pkg_verify_t *pVerify, xjson_obj_t *pRoot) {
    pVerify->pAction = Corvalinth_Proto_Str(pRoot, "action");
    pVerify->pAccessToken = Corvalinth_Proto_Str(pRoot, "accessToken");
    pVerify->pRequestId = Corvalinth_Proto_Str(pRoot, "requestId");
    pVerify->pStatus = Corvalinth_Proto_Str(pRoot, "status");
    pVerify->pReason = Corvalinth_Proto_Str(pRoot, "reason");

    // Corvalinth_Proto_BuildVerify sends text, which can carry 64 bits. The text is read leniently
    // and never refused: one without leading digits gives 0, the same as no "exp" at all.
    xjson_obj_t *pExp = XJSON_GetObject(pRoot, "exp");
    if (pExp != NULL && pExp->nType == XJSON_TYPE_STRING) {
        pVerify->nExp = Corvalinth_Proto_DecimalU64(XJSON_GetString(pExp));
        return XTRUE;
    }
    xbool_t bInRange = XTRUE;
    // As a number "exp" has to fit 32 bits, and a larger one refuses the packet. An absent member
    // ends here too and gives 0.
    pVerify->nExp = Corvalinth_Proto_U32(pRoot, "exp", &bInRange);
    return bInRange;
}

void Corvalinth_Package_ParseWebrtcPkg(corvalinth_pkg_webrtc_t *pWebrtc, xjson_obj_t *pRoot) {
    pWebrtc->pAction = Corvalinth_Proto_Str(pRoot, "action");
}

// The key's member is called "clientPub" here but "clientPubKey" in the login packets; the two
// names are not interchangeable.
void Corvalinth_Package_ParseAdminPkg(corvalinth_pkg_admin_t *pAdmin, xjson_obj_t *pRoot) {
    pAdmin->pAction = Corvalinth_Proto_Str(pRoot, "action");
    pAdmin->pClientPub = Corvalinth_Proto_Str(pRoot, "clientPub");
    pAdmin->pStatus = Corvalinth_Proto_Str(pRoot, "status");
    pAdmin->pReason = Corvalinth_Proto_Str(pRoot, "reason");
}

// Fills the common header, then allocates and fills the record for its type. pPkg must have come
// through the steps of Corvalinth_Package_Parse. On XFALSE the record may already be allocated;
// Corvalinth_Package_Parse releases it with Corvalinth_Package_Clear, so nothing is freed here.
xbool_t Corvalinth_Package_ParsePackage(corvalinth_pkg_t *pPkg, const uint8_t *pData, size_t nSize,
                                        size_t nHdrLen) {
    xjson_obj_t *pRoot = pPkg->jsonHeader.pRootObj;
    corvalinth_pkg_header_t *pHeader = &pPkg->header;

    xbool_t bInRange = XTRUE;
    pHeader->nProtoVersion = Corvalinth_Proto_U32(pRoot, "version", &bInRange);
    pHeader->nSessionId = Corvalinth_Proto_U32(pRoot, "sessionId", &bInRange);
    pHeader->nPacketId = Corvalinth_Proto_U32(pRoot, "cc", &bInRange);
    pHeader->pType = Corvalinth_Proto_Str(pRoot, "type");
    pHeader->eType = Corvalinth_Proto_TypeFromStr(pHeader->pType);
    // Checked once after all three numbers, before anything is allocated. An absent "version",
    // "sessionId" or "cc" passes as 0.
    if (!bInRange) return XFALSE;

    if (pHeader->eType == CORVALINTH_PKG_NONE) {
        CORVALINTH_FAIL();
        XLog_Display(XLOG_ERROR, XTRUE, "Unsupported package type: %d", (int)CORVALINTH_PKG_NONE);
        return XFALSE;
    }

    size_t nPkgSize = Corvalinth_Proto_PackageSize(pHeader->eType);
    // Zeroed, so a record whose parser stops halfway holds null pointers and zeros in the members
    // it did not reach.
    pPkg->pPackage = calloc(1, nPkgSize);
    if (pPkg->pPackage == NULL) {
        XLog_Display(XLOG_ERROR, XTRUE,
                     "Failed to allocate protocol package: type(%s), sid(%u), ver(%u), cc(%u), pkgBytes(%zu)",
                     xstrused(pHeader->pType) ? pHeader->pType : "N/A", pHeader->nSessionId,
                     pHeader->nProtoVersion, pHeader->nPacketId, nPkgSize);
        return XFALSE;
    }

    // The parsers that read no ranged numbers return nothing and count as successful; the others
    // pass on whether their numbers and payload held up.
    switch (pHeader->eType) {
        case CORVALINTH_PKG_CMD:
            Corvalinth_Package_ParseCmdPkg((corvalinth_pkg_cmd_t *)pPkg->pPackage, pRoot);
            return XTRUE;
        case CORVALINTH_PKG_AUTH:
            return Corvalinth_Package_ParseAuthPkg((corvalinth_pkg_auth_t *)pPkg->pPackage, pRoot);
        case CORVALINTH_PKG_ROLE:
            Corvalinth_Package_ParseRolePkg((corvalinth_pkg_role_t *)pPkg->pPackage, pRoot);
            return XTRUE;
        case CORVALINTH_PKG_ERROR:
            Corvalinth_Package_ParseErrorPkg((corvalinth_pkg_error_t *)pPkg->pPackage, pRoot);
            return XTRUE;
        case CORVALINTH_PKG_STATUS:
            Corvalinth_Package_ParseStatusPkg((corvalinth_pkg_status_t *)pPkg->pPackage, pRoot);
            return XTRUE;
        case CORVALINTH_PKG_DATA:
        case CORVALINTH_PKG_ENCRYPTED:
            return Corvalinth_Package_ParseDataPkg((corvalinth_pkg_data_t *)pPkg->pPackage, pRoot, pData,
                                                   nSize, nHdrLen);
        case CORVALINTH_PKG_FILE:
            return Corvalinth_Package_ParseFilePkg((corvalinth_pkg_file_t *)pPkg->pPackage, pRoot, pData,
                                                   nSize, nHdrLen);
        case CORVALINTH_PKG_KEEPALIVE:
            Corvalinth_Package_ParseKeepalivePkg((corvalinth_pkg_keepalive_t *)pPkg->pPackage, pRoot);
            return XTRUE;
        case CORVALINTH_PKG_MANAGER:
            Corvalinth_Package_ParseManagerPkg((corvalinth_pkg_manager_t *)pPkg->pPackage, pRoot);
            return XTRUE;
        case CORVALINTH_PKG_RESIZE:
            return Corvalinth_Package_ParseResizePkg((corvalinth_pkg_size_t *)pPkg->pPackage, pRoot);
        case CORVALINTH_PKG_VERIFY:
            return Corvalinth_Package_ParseVerifyPkg((corvalinth_pkg_verify_t *)pPkg->pPackage, pRoot);
        case CORVALINTH_PKG_WEBRTC:
            Corvalinth_Package_ParseWebrtcPkg((corvalinth_pkg_webrtc_t *)pPkg->pPackage, pRoot);
            return XTRUE;
        case CORVALINTH_PKG_ADMIN:
            Corvalinth_Package_ParseAdminPkg((corvalinth_pkg_admin_t *)pPkg->pPackage, pRoot);
            return XTRUE;
        // Reached by a type that has a name in the table but no case here: its packets are
        // refused.
        default:
            return XFALSE;
    }
}

// Parses one whole packet. On success pPkg owns the JSON header and the record, and the caller
// releases both with Corvalinth_Package_Clear. A payload still points into pData, which must stay
// unchanged as long as the package is used. A failure after the first length checks leaves pPkg
// zeroed.
xbool_t Corvalinth_Package_Parse(corvalinth_pkg_t *pPkg, const uint8_t *pData, size_t nSize) {
    CORVALINTH_CHECK(pPkg != NULL && pData != NULL, XFALSE);
    if (nSize < CORVALINTH_PROTO_PREFIX) return XFALSE;

    uint32_t nHdrLen = Corvalinth_Proto_ReadU32LE(pData);
    // Added in 64 bits, as a header length near 4294967295 would wrap a 32-bit sum and seem to
    // fit. A header length of 0 cannot hold the JSON object a packet needs.
    if (nHdrLen == 0 || (uint64_t)CORVALINTH_PROTO_PREFIX + nHdrLen > (uint64_t)nSize) {
        XLog_Display(XLOG_WARN, XTRUE, "Protocol packet header is incomplete: hdr(%u), packetBytes(%zu)",
                     nHdrLen, nSize);
        return XFALSE;
    }

    // Overwrites without releasing: a pPkg that still holds an earlier packet must be cleared by
    // the caller first. The length checks above return before this and leave pPkg as it was.
    memset(pPkg, 0, sizeof(*pPkg));
    XJSON_Init(&pPkg->jsonHeader);
    if (!XJSON_Parse(&pPkg->jsonHeader, NULL, (const char *)pData + CORVALINTH_PROTO_PREFIX, nHdrLen)) {
        char sError[256], sSafe[XLOG_PEER_TEXT_SIZE];
        sError[0] = '\0';
        size_t nError = XJSON_GetErrorStr(&pPkg->jsonHeader, sError, sizeof(sError));
        /* The error quotes the peer's byte at the position. */
        XLog_Display(XLOG_ERROR, XTRUE,
                     "Failed to parse protocol header JSON: hdr(%u), packetBytes(%zu), error(%s)", nHdrLen,
                     nSize, XLog_PeerText(sSafe, sizeof(sSafe), sError, nError));
        // Only after the error text has been taken, since that is read from this same JSON state.
        XJSON_Destroy(&pPkg->jsonHeader);
        memset(pPkg, 0, sizeof(*pPkg));
        return XFALSE;
    }

    xjson_obj_t *pRoot = pPkg->jsonHeader.pRootObj;
    // JSON such as [1] or "x" parses well but has no members to look up.
    if (pRoot == NULL || pRoot->nType != XJSON_TYPE_OBJECT) {
        XLog_Display(XLOG_ERROR, XTRUE, "Invalid protocol header JSON root, expected object");
        Corvalinth_Package_Clear(pPkg);
        return XFALSE;
    }

    if (!Corvalinth_Package_ParsePackage(pPkg, pData, nSize, nHdrLen)) {
        Corvalinth_Package_Clear(pPkg);
        return XFALSE;
    }
    return XTRUE;
}

// Tells from the header how long the whole packet is, even if its payload has not all arrived:
// with a 4-byte prefix, a header of 60 and "payloadSize" 1000 it gives 1064, also when nSize is
// only 100. It gives 0 when the length cannot be told, be it for a header still incomplete or for
// one that is wrong.
size_t Corvalinth_Proto_WireLength(const uint8_t *pData, size_t nSize) {
    if (pData == NULL || nSize < CORVALINTH_PROTO_PREFIX) return 0;
    uint32_t nHdrLen = Corvalinth_Proto_ReadU32LE(pData);
    if (nHdrLen == 0 || (uint64_t)CORVALINTH_PROTO_PREFIX + nHdrLen > (uint64_t)nSize) return 0;
    xjson_t json;
    XJSON_Init(&json);
    size_t nLength = 0;
    if (XJSON_Parse(&json, NULL, (const char *)pData + CORVALINTH_PROTO_PREFIX, nHdrLen) &&
        json.pRootObj != NULL && json.pRootObj->nType == XJSON_TYPE_OBJECT) {
        /* Unlogged: the parse of the whole packet names what is wrong with it. */
        uint32_t nPayload = 0;
        if (Corvalinth_Proto_GetU32(XJSON_GetObject(json.pRootObj, "payloadSize"), &nPayload))
            nLength = CORVALINTH_PROTO_PREFIX + (size_t)nHdrLen + nPayload;
    }
    XJSON_Destroy(&json);
    return nLength;
}

// Releases what Corvalinth_Package_Parse allocated and zeroes the package, so no stale pointers
// stay behind. Texts taken from the record end with the JSON header. The payload bytes are the
// caller's and are neither freed nor wiped here.
void Corvalinth_Package_Clear(corvalinth_pkg_t *pPkg) {
    if (pPkg == NULL) return;
    free(pPkg->pPackage);
    XJSON_Destroy(&pPkg->jsonHeader);
    memset(pPkg, 0, sizeof(*pPkg));
}

/* Message builders. */

/* Corvalinth_Proto_NewHeader says why it failed: the builder only passes its null on. */
#define CORVALINTH_PROTO_NEW(pHeader, pType, nSessionId)                                                     \
    xjson_obj_t *pHeader = Corvalinth_Proto_NewHeader(pType, nSessionId);                                    \
    if (pHeader == NULL) return NULL

/* The first member that cannot be added ends the message, said once: a message without its
 * "action" or "index" would say something else than was meant. */
static xjson_obj_t *Corvalinth_Proto_Abandon(xjson_obj_t *pHeader, const char *pBuilder) {
    // Takes over the header: it is freed here, and the null returned lets the macro below leave
    // the builder in a single statement.
    XLog_Display(XLOG_ERROR, XTRUE, "Failed to build protocol message: %s", pBuilder);
    XJSON_FreeObject(pHeader);
    return NULL;
}

// Returns from the builder that uses it, so it belongs only in functions that return a pointer and
// hold nothing but pHeader. The do/while makes it one statement, which the builders need for uses
// like "if (nSuite != 0)". __func__ expands inside the builder, so the log names that one.
#define CORVALINTH_PROTO_ADD(pHeader, eAdded)                                                                \
    do {                                                                                                     \
        if ((eAdded) != XJSON_ERR_NONE) return Corvalinth_Proto_Abandon(pHeader, __func__);                  \
    } while (0)

// Writes a 64-bit number as JSON text, because this protocol's number reader stops at 32 bits.
// Corvalinth_Proto_DecimalU64 is its counterpart.
static xjson_error_t Corvalinth_Proto_AddDecimal(xjson_obj_t *pHeader, const char *pName, uint64_t nValue) {
    // The longest value, 18446744073709551615, takes 20 digits and the closing zero.
    char sValue[32];
    xstrncpyf(sValue, sizeof(sValue), "%llu", (unsigned long long)nValue);
    return XJSON_AddString(pHeader, pName, sValue);
}

// This message takes no session id from its caller: the header carries 0.
xjson_obj_t *Corvalinth_Proto_BuildRole(const char *pRole, const char *pDeviceId) {
    CORVALINTH_PROTO_NEW(pHeader, "role", 0);
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "deviceId", pDeviceId));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "role", pRole));
    return pHeader;
}

// Only the type and session id are fixed here. Each text goes through XJSON_AddStrIfUsed, and the
// builder does not check that the action was given.
xjson_obj_t *Corvalinth_Proto_BuildCmd(const char *pAction, const char *pStatus, const char *pReason,
                                       const char *pMode, uint32_t nSessionId) {
    CORVALINTH_PROTO_NEW(pHeader, "cmd", nSessionId);
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "action", pAction));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "status", pStatus));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "reason", pReason));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "mode", pMode));
    return pHeader;
}

xjson_obj_t *Corvalinth_Proto_BuildError(const char *pReason, uint32_t nSessionId) {
    CORVALINTH_PROTO_NEW(pHeader, "error", nSessionId);
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "reason", pReason));
    return pHeader;
}

xjson_obj_t *Corvalinth_Proto_BuildStatus(const char *pStatus, uint32_t nSessionId) {
    CORVALINTH_PROTO_NEW(pHeader, "status", nSessionId);
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "status", pStatus));
    return pHeader;
}

// The header alone: the terminal bytes or other content are given to Corvalinth_Proto_Build as the
// payload, which also adds "payloadSize".
xjson_obj_t *Corvalinth_Proto_BuildData(uint32_t nSessionId) {
    CORVALINTH_PROTO_NEW(pHeader, "data", nSessionId);
    return pHeader;
}

// All four numbers are written, zeros included. The pixel sizes go under "xpixel" and "ypixel",
// which Corvalinth_Package_ParseResizePkg reads as its second choice.
xjson_obj_t *Corvalinth_Proto_BuildResize(uint32_t nRows, uint32_t nCols, uint32_t nXPixel, uint32_t nYPixel,
                                          uint32_t nSessionId) {
    CORVALINTH_PROTO_NEW(pHeader, "resize", nSessionId);
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddU32(pHeader, "rows", nRows));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddU32(pHeader, "cols", nCols));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddU32(pHeader, "xpixel", nXPixel));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddU32(pHeader, "ypixel", nYPixel));
    return pHeader;
}

// Opens the login without a "method" member. Corvalinth_Proto_BuildAuthKeyHello uses the same
// action with "method" set to "key", and only that tells the two apart by name, in this step and
// in the challenge and the proof.
xjson_obj_t *Corvalinth_Proto_BuildAuthHello(const char *pDeviceId, const char *pA, const char *pNonce,
                                             uint32_t nSessionId) {
    CORVALINTH_PROTO_NEW(pHeader, "auth", nSessionId);
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddString(pHeader, "action", "hello"));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "deviceId", pDeviceId));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "nonce", pNonce));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "A", pA));
    return pHeader;
}

xjson_obj_t *Corvalinth_Proto_BuildAuthProof(const char *pM1, uint32_t nSessionId) {
    CORVALINTH_PROTO_NEW(pHeader, "auth", nSessionId);
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddString(pHeader, "action", "proof"));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "M1", pM1));
    return pHeader;
}

xjson_obj_t *Corvalinth_Proto_BuildAuthChallenge(const char *pSalt, const char *pB, const char *pNonce,
                                                 uint32_t nSuite, uint32_t nSessionId) {
    CORVALINTH_PROTO_NEW(pHeader, "auth", nSessionId);
    // Suite 0 is left out of the message; the parser gives 0 for an absent number, so the receiver
    // sees the same value.
    if (nSuite != 0) CORVALINTH_PROTO_ADD(pHeader, XJSON_AddU32(pHeader, "suite", nSuite));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddString(pHeader, "action", "challenge"));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "salt", pSalt));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "nonce", pNonce));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "B", pB));
    return pHeader;
}

// Ends a login for either outcome: pStatus says which, and the builder does not check that a
// reason or M2 goes with it.
xjson_obj_t *Corvalinth_Proto_BuildAuthResult(const char *pStatus, const char *pM2, const char *pReason,
                                              uint32_t nSessionId) {
    CORVALINTH_PROTO_NEW(pHeader, "auth", nSessionId);
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddString(pHeader, "action", "result"));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "status", pStatus));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "reason", pReason));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "M2", pM2));
    return pHeader;
}

// The keys and the signature in the key messages are passed on as the text the caller made;
// nothing is encoded or checked here.
xjson_obj_t *Corvalinth_Proto_BuildAuthKeyHello(const char *pDeviceId, const char *pClientPubKeyB64,
                                                const char *pClientEphB64, const char *pNonceHex,
                                                uint32_t nSessionId) {
    CORVALINTH_PROTO_NEW(pHeader, "auth", nSessionId);
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddString(pHeader, "action", "hello"));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddString(pHeader, "method", "key"));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "deviceId", pDeviceId));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "clientPubKey", pClientPubKeyB64));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "clientEph", pClientEphB64));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "nonce", pNonceHex));
    return pHeader;
}

// Differs from Corvalinth_Proto_BuildAuthChallenge by its "method"; both use the action
// "challenge" and the member "nonce", so the receiver has to look at the method before it picks
// the fields.
xjson_obj_t *Corvalinth_Proto_BuildAuthKeyChallenge(const char *pAgentPubKeyB64, const char *pAgentEphB64,
                                                    const char *pNonceHex, const char *pChallengeHex,
                                                    const char *pAgentSigB64, uint32_t nSessionId) {
    CORVALINTH_PROTO_NEW(pHeader, "auth", nSessionId);
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddString(pHeader, "action", "challenge"));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddString(pHeader, "method", "key"));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "agentPubKey", pAgentPubKeyB64));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "agentEph", pAgentEphB64));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "nonce", pNonceHex));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "challenge", pChallengeHex));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "agentSig", pAgentSigB64));
    return pHeader;
}

xjson_obj_t *Corvalinth_Proto_BuildAuthKeyProof(const char *pClientSigB64, uint32_t nSessionId) {
    CORVALINTH_PROTO_NEW(pHeader, "auth", nSessionId);
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddString(pHeader, "action", "proof"));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddString(pHeader, "method", "key"));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "clientSig", pClientSigB64));
    return pHeader;
}

// Used with whatever subset of texts fits the action. Listings or file content do not go into the
// header but into the payload or further members the caller adds.
xjson_obj_t *Corvalinth_Proto_BuildManager(const char *pAction, const char *pStatus, const char *pPath,
                                           const char *pReason, uint32_t nSessionId) {
    CORVALINTH_PROTO_NEW(pHeader, "manager", nSessionId);
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "action", pAction));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "status", pStatus));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "reason", pReason));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "path", pPath));
    return pHeader;
}

xjson_obj_t *Corvalinth_Proto_BuildAdmin(const char *pAction, const char *pClientPub, const char *pStatus,
                                         const char *pReason, uint32_t nSessionId) {
    CORVALINTH_PROTO_NEW(pHeader, "admin", nSessionId);
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "action", pAction));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "clientPub", pClientPub));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "status", pStatus));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "reason", pReason));
    return pHeader;
}

// The file messages carry session id 0. When one arrives inside an envelope,
// Corvalinth_Proto_BindInnerSessionId gives it the id of the outer header.
xjson_obj_t *Corvalinth_Proto_BuildFileStart(const char *pTransferId, const char *pName, uint64_t nSize,
                                             uint32_t nChunks, uint32_t nChunkSize) {
    CORVALINTH_PROTO_NEW(pHeader, "file", 0);
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddString(pHeader, "action", "start"));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "transferId", pTransferId));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "name", pName));
    // As text, to match the parser: a size of 5368709120 would be refused as a number. The chunk
    // count and chunk size below are plain numbers and limited to 32 bits.
    CORVALINTH_PROTO_ADD(pHeader, Corvalinth_Proto_AddDecimal(pHeader, "size", nSize));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddU32(pHeader, "chunks", nChunks));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddU32(pHeader, "chunkSize", nChunkSize));
    return pHeader;
}

// The index is written even when it is 0. The chunk's bytes are not part of the header; they go to
// Corvalinth_Proto_Build as the payload.
xjson_obj_t *Corvalinth_Proto_BuildFileChunk(const char *pTransferId, uint32_t nIndex) {
    CORVALINTH_PROTO_NEW(pHeader, "file", 0);
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddString(pHeader, "action", "chunk"));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "transferId", pTransferId));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddU32(pHeader, "index", nIndex));
    return pHeader;
}

xjson_obj_t *Corvalinth_Proto_BuildFileEnd(const char *pTransferId, const char *pSha256) {
    CORVALINTH_PROTO_NEW(pHeader, "file", 0);
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddString(pHeader, "action", "end"));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "transferId", pTransferId));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "sha256", pSha256));
    return pHeader;
}

// Differs from the chunk message only in its action and in needing no payload; the same pair of
// transfer id and index names the chunk.
xjson_obj_t *Corvalinth_Proto_BuildFileAck(const char *pTransferId, uint32_t nIndex) {
    CORVALINTH_PROTO_NEW(pHeader, "file", 0);
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddString(pHeader, "action", "ack"));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "transferId", pTransferId));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddU32(pHeader, "index", nIndex));
    return pHeader;
}

xjson_obj_t *Corvalinth_Proto_BuildFileCancel(const char *pTransferId, const char *pReason) {
    CORVALINTH_PROTO_NEW(pHeader, "file", 0);
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddString(pHeader, "action", "cancel"));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "transferId", pTransferId));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "reason", pReason));
    return pHeader;
}

xjson_obj_t *Corvalinth_Proto_BuildKeepalive(const char *pAction, uint32_t nSessionId) {
    CORVALINTH_PROTO_NEW(pHeader, "keepalive", nSessionId);
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "action", pAction));
    return pHeader;
}

xjson_obj_t *Corvalinth_Proto_BuildVerify(const char *pAction, const char *pAccessToken,
                                          const char *pRequestId, uint64_t nExp, const char *pStatus,
                                          const char *pReason) {
    CORVALINTH_PROTO_NEW(pHeader, "verify", 0);
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "action", pAction));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "accessToken", pAccessToken));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "requestId", pRequestId));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "status", pStatus));
    CORVALINTH_PROTO_ADD(pHeader, XJSON_AddStrIfUsed(pHeader, "reason", pReason));
    // An expiry of 0 is left out and read back as 0, so 0 can only mean that none is stated.
    if (nExp != 0) CORVALINTH_PROTO_ADD(pHeader, Corvalinth_Proto_AddDecimal(pHeader, "exp", nExp));
    return pHeader;
}

/* Encrypted envelope. */

xbool_t Corvalinth_Proto_SealPackage(const xbyte_buffer_t *pPlain, corvalinth_e2e_t *pE2E,
                                     uint32_t nSessionId, xbyte_buffer_t *pOut) {
    // Seals a complete packet, prefix and header included, and makes it the payload of a new
    // "encrypted" packet in pOut. The counter has to be in the inner header already: the outer one
    // gets only type, version, session id and payload size.
    CORVALINTH_CHECK(pPlain != NULL && pPlain->pData != NULL && pPlain->nUsed > 0 && pOut != NULL, XFALSE);
    // pOut is reset before the plain bytes are read, so sealing a buffer into itself would destroy
    // its input. Corvalinth_Proto_EncryptPackage offers that use by way of a second buffer.
    CORVALINTH_CHECK(pOut != pPlain && pE2E != NULL && pE2E->bInitialized, XFALSE);
    // Keeps the sealed length within the 32 bits of "payloadSize" and the addition below from
    // wrapping.
    CORVALINTH_CHECK(pPlain->nUsed <= UINT32_MAX - CORVALINTH_SIV_OVERHEAD, XFALSE);
    size_t nSealed = pPlain->nUsed + CORVALINTH_SIV_OVERHEAD;

    xjson_obj_t *pHeader = Corvalinth_Proto_NewHeader("encrypted", nSessionId);
    if (pHeader == NULL) {
        CORVALINTH_FAIL();
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to create encryption header");
        return XFALSE;
    }
    /* The sealed bytes are written straight behind the outer header, into storage the caller keeps
     * from packet to packet. */
    xbool_t bOK = Corvalinth_Proto_BuildHead(pOut, pHeader, nSealed, XFALSE) &&
                  XByteBuffer_Reserve(pOut, nSealed + 1) > 0 && pOut->nStatus >= 0;
    // Already serialised into pOut, or given up; it is not needed in either case.
    XJSON_FreeObject(pHeader);
    // The write address is taken only now, after the reserve above, which may have moved the
    // storage. nUsed is still the length of the outer head, so the sealed bytes land right behind
    // it.
    if (bOK && Corvalinth_E2E_SealTo(pE2E, pPlain->pData, pPlain->nUsed, pOut->pData + pOut->nUsed)) {
        // Counted in only after sealing succeeded. The zero that follows uses the extra byte
        // reserved above and is not part of the packet.
        pOut->nUsed += nSealed;
        pOut->pData[pOut->nUsed] = 0;
        return XTRUE;
    }
    CORVALINTH_FAIL();
    XLog_Display(XLOG_ERROR, XTRUE, "E2E encryption failed");
    // Leaves no outer header behind whose announced payload never came.
    XByteBuffer_Reset(pOut);
    return XFALSE;
}

// Seals a packet in place. On success pBuffer holds the envelope in new storage, so pointers into
// the old one are dead; on failure it still holds the plain packet, which must not be sent as if
// it were sealed.
xbool_t Corvalinth_Proto_EncryptPackage(xbyte_buffer_t *pBuffer, corvalinth_e2e_t *pE2E,
                                        uint32_t nSessionId) {
    CORVALINTH_CHECK(pBuffer != NULL && pBuffer->pData != NULL && pBuffer->nUsed > 0, XFALSE);
    xbyte_buffer_t sealed;
    XByteBuffer_Init(&sealed, 0, 0);
    xbool_t bOK = Corvalinth_Proto_SealPackage(pBuffer, pE2E, nSessionId, &sealed);
    if (bOK) {
        /* The plain inner packet must not linger in the buffer's storage once it is sealed. */
        OPENSSL_cleanse(pBuffer->pData, pBuffer->nUsed);
        // The old storage has to go before the struct copy below, which would lose the only
        // pointer to it. That copy hands the storage of the local buffer to the caller, so the
        // local one must not be cleared on this path.
        XByteBuffer_Clear(pBuffer);
        uint16_t nAlloc = pBuffer->nAlloc;
        *pBuffer = sealed;
        // The copy also brought the local buffer's nAlloc; the caller's own value is put back.
        pBuffer->nAlloc = nAlloc;
    } else {
        XByteBuffer_Clear(&sealed);
    }
    return bOK;
}

// Opens a sealed packet and accepts its counter in one go, for packets taken strictly as they
// come. Afterwards pBuffer holds the whole inner packet, ready for Corvalinth_Package_Parse. The
// counter sits inside the sealed bytes, so it can only be checked after opening.
xbool_t Corvalinth_Proto_DecryptPackage(xbyte_buffer_t *pBuffer, corvalinth_pkg_t *pPkg,
                                        corvalinth_e2e_t *pE2E) {
    CORVALINTH_CHECK(pBuffer != NULL && pPkg != NULL && pE2E != NULL, XFALSE);
    /* Only these two types carry a data record; any other record has another layout. */
    CORVALINTH_CHECK(
        pPkg->header.eType == CORVALINTH_PKG_ENCRYPTED || pPkg->header.eType == CORVALINTH_PKG_DATA, XFALSE);
    if (!Corvalinth_Proto_OpenPayload(pPkg, pE2E, pBuffer)) return XFALSE;

    if (!Corvalinth_Proto_CheckCC(pBuffer, pE2E)) {
        CORVALINTH_FAIL();
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to validate packet counter after decryption");
        // A packet that opened but repeats a counter must not be used: its plaintext is wiped
        // first, while nUsed still gives its length, and then the buffer is emptied.
        OPENSSL_cleanse(pBuffer->pData, pBuffer->nUsed);
        XByteBuffer_Reset(pBuffer);
        return XFALSE;
    }
    return XTRUE;
}

// Opens the payload and leaves the counter alone, so the caller can judge the order and hold back
// a packet that came early. The package must be of a type with a data record, "encrypted" or
// "data": the cast relies on it, and Corvalinth_Proto_DecryptPackage tests it beforehand.
xbool_t Corvalinth_Proto_OpenPayload(const corvalinth_pkg_t *pPkg, corvalinth_e2e_t *pE2E,
                                     xbyte_buffer_t *pOut) {
    CORVALINTH_CHECK(pPkg != NULL && pE2E != NULL && pOut != NULL, XFALSE);
    CORVALINTH_CHECK(pE2E->bInitialized, XFALSE);
    const corvalinth_pkg_data_t *pData = (const corvalinth_pkg_data_t *)pPkg->pPackage;
    CORVALINTH_CHECK(pData != NULL && pData->pPayload != NULL && pData->nPayloadLength > 0, XFALSE);
    /* Opened straight into the caller's buffer, which keeps its storage from packet to packet. */
    if (Corvalinth_E2E_OpenTo(pE2E, pData->pPayload, pData->nPayloadLength, pOut)) return XTRUE;
    CORVALINTH_FAIL();
    XLog_Display(XLOG_ERROR, XTRUE, "E2E decryption failed");
    return XFALSE;
}

// Places a counter against the last one accepted: 1 when it is the next, 2 when it leaves a gap,
// -1 when it must be refused. With 7 accepted last, 8 gives 1, 10 gives 2 and 7 gives -1. It
// changes nothing; moving nRxPacketId is up to the caller.
int Corvalinth_Proto_JudgeCounter(uint32_t nCC, const corvalinth_e2e_t *pE2E, xbool_t bHeld) {
    CORVALINTH_CHECK(pE2E != NULL, -1);
    // An absent "cc" is read as 0, so 0 is no valid counter and the first one has to be 1 or more.
    if (nCC == 0) {
        XLog_Display(XLOG_ERROR, XTRUE, "Missing CC in the packet header");
        return -1;
    }
    // bHeld marks a counter whose packet is already waiting for its turn: a second copy is refused
    // although the number is above the last one accepted.
    if (nCC <= pE2E->nRxPacketId || bHeld) {
        XLog_Display(XLOG_ERROR, XTRUE, "CC(%u) <= last(%u)", nCC, pE2E->nRxPacketId);
        return -1;
    }
    // The addition cannot wrap: with the last counter at UINT32_MAX, every value was refused
    // above.
    return nCC == pE2E->nRxPacketId + 1 ? 1 : 2;
}

// Reads only the counter from a plain packet's header, without building a record. XTRUE with *pCC
// at 0 means the header parsed but has no counter, which Corvalinth_Proto_JudgeCounter refuses.
// The payload's length is not checked here.
xbool_t Corvalinth_Proto_ReadCC(const uint8_t *pData, size_t nSize, uint32_t *pCC) {
    CORVALINTH_CHECK(pCC != NULL, XFALSE);
    *pCC = 0;
    if (pData == NULL || nSize < CORVALINTH_PROTO_PREFIX) return XFALSE;
    uint32_t nHdrLen = Corvalinth_Proto_ReadU32LE(pData);
    if (nHdrLen == 0 || (uint64_t)CORVALINTH_PROTO_PREFIX + nHdrLen > (uint64_t)nSize) return XFALSE;

    xjson_t json;
    XJSON_Init(&json);
    // Stays false unless the header parses, so broken JSON and a counter out of range give the
    // same answer.
    xbool_t bInRange = XFALSE;
    if (XJSON_Parse(&json, NULL, (const char *)pData + CORVALINTH_PROTO_PREFIX, nHdrLen)) {
        bInRange = XTRUE;
        *pCC = Corvalinth_Proto_U32(json.pRootObj, "cc", &bInRange);
    }
    XJSON_Destroy(&json);
    return bInRange;
}

// Accepts the counter of an opened packet and remembers it. Nothing is held back here: after 7, a
// packet with 10 is accepted, and 8 and 9 are refused if they come later.
xbool_t Corvalinth_Proto_CheckCC(xbyte_buffer_t *pBuffer, corvalinth_e2e_t *pE2E) {
    CORVALINTH_CHECK(pE2E != NULL && pBuffer != NULL, XFALSE);
    uint32_t nCC = 0;
    if (!Corvalinth_Proto_ReadCC(pBuffer->pData, pBuffer->nUsed, &nCC)) return XFALSE;

    /* Counters may skip (a send that failed after its counter moved), never repeat. */
    if (Corvalinth_Proto_JudgeCounter(nCC, pE2E, XFALSE) < 0) {
        CORVALINTH_FAIL();
        return XFALSE;
    }
    // Moved only after the judgement, so a refused packet does not change what is accepted next.
    pE2E->nRxPacketId = nCC;
    return XTRUE;
}

// Ties the opened packet to the session of its envelope, whose header lies outside the sealed
// bytes. For an outer id of 5, an inner 0 becomes 5, an inner 5 passes and an inner 6 is refused.
// An outer id of 0 is refused, as there would be nothing to bind to.
xbool_t Corvalinth_Proto_BindInnerSessionId(uint32_t nSessionId, corvalinth_pkg_t *pPkg) {
    CORVALINTH_CHECK(nSessionId != 0 && pPkg != NULL, XFALSE);
    if (pPkg->header.nSessionId == 0) {
        pPkg->header.nSessionId = nSessionId;
        return XTRUE;
    }
    return pPkg->header.nSessionId == nSessionId;
}
