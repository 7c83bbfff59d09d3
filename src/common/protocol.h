/*
 * The protocol packet shared by the client and the agent. Every message, over the relay (one binary
 * WebSocket frame) or the data channel (one message), is
 *
 *     header length L (u32 little-endian, never 0) | L bytes of compact JSON header | payload
 *
 * where the payload is "payloadSize" bytes (0 when absent). Bytes after the payload are ignored.
 * The parser knows the members of all fourteen message types, also those only the agent receives.
 *
 * Ownership: a parsed packet owns its header document and its typed record; every text field points
 * into the document (escapes undecoded) and is never null; a payload pointer points into the
 * caller's raw bytes, which must outlive the packet. Corvalinth_Package_Clear releases it all.
 *
 * After login every packet travels sealed inside an "encrypted" packet (the envelope below): the
 * whole inner packet is the outer payload, and the inner header carries the sender's counter "cc".
 */
#ifndef CORVALINTH_PROTOCOL_H
#define CORVALINTH_PROTOCOL_H

#include "data/buf.h"
#include "data/json.h"
#include "e2e.h"
#include "xstd.h"

#define CORVALINTH_PROTO_VERSION 1
#define CORVALINTH_PROTO_PREFIX 4
#define CORVALINTH_PROTO_WRITER_SIZE 128

typedef enum {
    CORVALINTH_PKG_NONE = 0,
    CORVALINTH_PKG_CMD = 1,
    CORVALINTH_PKG_AUTH = 2,
    CORVALINTH_PKG_ROLE = 3,
    CORVALINTH_PKG_ERROR = 4,
    CORVALINTH_PKG_STATUS = 5,
    CORVALINTH_PKG_DATA = 6,
    CORVALINTH_PKG_FILE = 7,
    CORVALINTH_PKG_ENCRYPTED = 8,
    CORVALINTH_PKG_KEEPALIVE = 9,
    CORVALINTH_PKG_MANAGER = 10,
    CORVALINTH_PKG_RESIZE = 11,
    CORVALINTH_PKG_VERIFY = 12,
    CORVALINTH_PKG_WEBRTC = 13,
    CORVALINTH_PKG_ADMIN = 14
} corvalinth_pkg_type_t;

typedef struct corvalinth_pkg_header_ {
    corvalinth_pkg_type_t eType;
    const char *pType;      /* "type" as it stands in the document */
    uint32_t nProtoVersion; /* "version", never checked */
    uint32_t nSessionId;    /* "sessionId" */
    uint32_t nPacketId;     /* "cc", 0 when absent */
} corvalinth_pkg_header_t;

typedef struct corvalinth_pkg_cmd_ {
    const char *pAction;
    const char *pMode;
} corvalinth_pkg_cmd_t;

typedef struct corvalinth_pkg_auth_ {
    const char *pAction;
    const char *pMethod;
    const char *pDeviceId;
    const char *pA;
    const char *pB;
    const char *pM1;
    const char *pM2;
    const char *pSalt;
    uint32_t nSuite;
    const char *pNonce;
    const char *pStatus;
    const char *pReason;
    const char *pClientPub;
    const char *pAgentPub;
    const char *pClientEph;
    const char *pAgentEph;
    const char *pChallenge;
    const char *pAgentSig;
    const char *pClientSig;
} corvalinth_pkg_auth_t;

typedef struct corvalinth_pkg_role_ {
    const char *pRole;
    const char *pDeviceId;
    const char *pAccessToken;
} corvalinth_pkg_role_t;

typedef struct corvalinth_pkg_error_ {
    const char *pReason;
} corvalinth_pkg_error_t;

typedef struct corvalinth_pkg_status_ {
    const char *pStatus;
} corvalinth_pkg_status_t;

/* Types "data" and "encrypted", and the chunk of a "file" message. */
typedef struct corvalinth_pkg_data_ {
    const char *pPayloadType;
    const uint8_t *pPayload; /* into the caller's raw packet; null without payload */
    size_t nPayloadLength;
    xbool_t bEncrypted;
} corvalinth_pkg_data_t;

typedef struct corvalinth_pkg_transfer_ {
    const char *pTransferId;
    const char *pFileName;
    uint64_t nFileSize; /* the string member "size" as a decimal number */
    uint32_t nChunks;
    uint32_t nChunkSize;
    uint32_t nChunkIndex;
    const char *pSha256;
} corvalinth_pkg_transfer_t;

typedef struct corvalinth_pkg_file_ {
    corvalinth_pkg_transfer_t transfer;
    corvalinth_pkg_data_t data;
    const char *pAction;
} corvalinth_pkg_file_t;

typedef struct corvalinth_pkg_keepalive_ {
    const char *pAction;
} corvalinth_pkg_keepalive_t;

typedef struct corvalinth_pkg_manager_ {
    const char *pAction;
    const char *pPath;
    const char *pFileName;
    const char *pText;
    const char *pTargetPath;
    const char *pPermissions;
    const char *pTypes;
    const char *pMinSize;
    const char *pMaxSize;
    const char *pFileSize;
    const char *pLinkCount;
    xbool_t bForce;
    xbool_t bCancel;
    xbool_t bRecursive;
    xbool_t bInsensitive;
    xbool_t bSearchLines;
    xbool_t bMatchOnly;
} corvalinth_pkg_manager_t;

/* Type "resize"; "xpixel" and "ypixel" stand in for a width or height that reads 0. */
typedef struct corvalinth_pkg_size_ {
    uint32_t nRows;
    uint32_t nCols;
    uint32_t nWidth;
    uint32_t nHeight;
} corvalinth_pkg_size_t;

typedef struct corvalinth_pkg_verify_ {
    const char *pAction;
    const char *pAccessToken;
    const char *pRequestId;
    const char *pStatus;
    const char *pReason;
    uint64_t nExp; /* decimal string or number */
} corvalinth_pkg_verify_t;

/* The signalling members ("sdp", "candidate", "sdpMid") are read from the document itself. */
typedef struct corvalinth_pkg_webrtc_ {
    const char *pAction;
} corvalinth_pkg_webrtc_t;

typedef struct corvalinth_pkg_admin_ {
    const char *pAction;
    const char *pClientPub;
    const char *pStatus;
    const char *pReason;
} corvalinth_pkg_admin_t;

typedef struct corvalinth_pkg_ {
    corvalinth_pkg_header_t header;
    xjson_t jsonHeader; /* owns every text the record points to */
    void *pPackage;     /* the zeroed heap record of header.eType */
} corvalinth_pkg_t;

/* New heap object (no pool, no name, updatable) with "type" (left out when empty), "version" 1
 * and "sessionId"; freed by the caller with XJSON_FreeObject. Null on failure. */
xjson_obj_t *Corvalinth_Proto_NewHeader(const char *pType, uint32_t nSessionId);

/* Serialises one packet into pOut, replacing its content. Adds "payloadSize" to pHeader when
 * nPayload is above 0 and "encrypted": true when bEncrypted is set; the header and the payload stay
 * the caller's. A payload must be given whenever nPayload is above 0. */
xbool_t Corvalinth_Proto_Build(xbyte_buffer_t *pOut, xjson_obj_t *pHeader, const uint8_t *pPayload,
                               size_t nPayload, xbool_t bEncrypted);

/* Parses one received packet. True: the packet owns its document and record (release with
 * Corvalinth_Package_Clear). False: it holds nothing that needs releasing. */
xbool_t Corvalinth_Package_Parse(corvalinth_pkg_t *pPkg, const uint8_t *pData, size_t nSize);

/* The length of the whole packet that begins at pData: prefix, header and "payloadSize"; 0 when
 * those bytes hold no complete, parseable header. */
size_t Corvalinth_Proto_WireLength(const uint8_t *pData, size_t nSize);

/* A NUMBER member that holds an unsigned 32-bit value ("sessionId", "cc", "chunks" and the other
 * numbers of a header), read over the whole range 0 to 4294967295: XJSON_GetU32 stops at
 * 2147483647, which would make every counter above it a repeat. An absent member, or one of another
 * kind, reads as 0 and true; a number outside the range (negative, or above 32 bits) reads as 0
 * and false, for the caller to refuse. */
xbool_t Corvalinth_Proto_GetU32(xjson_obj_t *pObj, uint32_t *pValue);

/* Fills a data record from the header object and the raw packet whose header is nHdrLen bytes. */
xbool_t Corvalinth_Package_ParsePayload(corvalinth_pkg_data_t *pData, xjson_obj_t *pHdr,
                                        const uint8_t *pRawData, size_t nRawSize, size_t nHdrLen);

/* Frees the record, destroys the document and zeroes the packet; safe on a null or zeroed packet. */
void Corvalinth_Package_Clear(corvalinth_pkg_t *pPkg);

/* Internal helpers. */
void Corvalinth_Proto_WriteU32LE(uint8_t *pOut, uint32_t nValue);
uint32_t Corvalinth_Proto_ReadU32LE(const uint8_t *pData);
corvalinth_pkg_type_t Corvalinth_Proto_TypeFromStr(const char *pType);
size_t Corvalinth_Proto_PackageSize(corvalinth_pkg_type_t eType);
/* True for the packet types whose content must travel sealed once the login is done (terminal
 * data, files, manager and admin messages, resizes, WebRTC signalling); both sides refuse them plain. */
xbool_t Corvalinth_Proto_RequiresEncryption(corvalinth_pkg_type_t eType);
xbool_t Corvalinth_Package_ParsePackage(corvalinth_pkg_t *pPkg, const uint8_t *pData, size_t nSize,
                                        size_t nHdrLen);
void Corvalinth_Package_ParseCmdPkg(corvalinth_pkg_cmd_t *pCmd, xjson_obj_t *pRoot);
/* The readers returning xbool_t are false when one of their numbers is out of range. */
xbool_t Corvalinth_Package_ParseAuthPkg(corvalinth_pkg_auth_t *pAuth, xjson_obj_t *pRoot);
void Corvalinth_Package_ParseRolePkg(corvalinth_pkg_role_t *pRole, xjson_obj_t *pRoot);
void Corvalinth_Package_ParseErrorPkg(corvalinth_pkg_error_t *pError, xjson_obj_t *pRoot);
void Corvalinth_Package_ParseStatusPkg(corvalinth_pkg_status_t *pStatus, xjson_obj_t *pRoot);
xbool_t Corvalinth_Package_ParseDataPkg(corvalinth_pkg_data_t *pData, xjson_obj_t *pRoot, const uint8_t *pRaw,
                                        size_t nRawSize, size_t nHdrLen);
xbool_t Corvalinth_Package_ParseFilePkg(corvalinth_pkg_file_t *pFile, xjson_obj_t *pRoot, const uint8_t *pRaw,
                                        size_t nRawSize, size_t nHdrLen);
void Corvalinth_Package_ParseKeepalivePkg(corvalinth_pkg_keepalive_t *pKeepalive, xjson_obj_t *pRoot);
void Corvalinth_Package_ParseManagerPkg(corvalinth_pkg_manager_t *pManager, xjson_obj_t *pRoot);
xbool_t Corvalinth_Package_ParseResizePkg(corvalinth_pkg_size_t *pSize, xjson_obj_t *pRoot);
xbool_t Corvalinth_Package_ParseVerifyPkg(corvalinth_pkg_verify_t *pVerify, xjson_obj_t *pRoot);
void Corvalinth_Package_ParseWebrtcPkg(corvalinth_pkg_webrtc_t *pWebrtc, xjson_obj_t *pRoot);
void Corvalinth_Package_ParseAdminPkg(corvalinth_pkg_admin_t *pAdmin, xjson_obj_t *pRoot);

/* Message builders: each returns a new header (freed by the caller with XJSON_FreeObject) or null.
 * Text members other than the fixed action and method words are left out when null or empty. */
xjson_obj_t *Corvalinth_Proto_BuildRole(const char *pRole, const char *pDeviceId);
xjson_obj_t *Corvalinth_Proto_BuildCmd(const char *pAction, const char *pStatus, const char *pReason,
                                       const char *pMode, uint32_t nSessionId);
xjson_obj_t *Corvalinth_Proto_BuildError(const char *pReason, uint32_t nSessionId);
xjson_obj_t *Corvalinth_Proto_BuildStatus(const char *pStatus, uint32_t nSessionId);
xjson_obj_t *Corvalinth_Proto_BuildData(uint32_t nSessionId);
xjson_obj_t *Corvalinth_Proto_BuildResize(uint32_t nRows, uint32_t nCols, uint32_t nXPixel, uint32_t nYPixel,
                                          uint32_t nSessionId);
xjson_obj_t *Corvalinth_Proto_BuildAuthHello(const char *pDeviceId, const char *pA, const char *pNonce,
                                             uint32_t nSessionId);
xjson_obj_t *Corvalinth_Proto_BuildAuthProof(const char *pM1, uint32_t nSessionId);
xjson_obj_t *Corvalinth_Proto_BuildAuthChallenge(const char *pSalt, const char *pB, const char *pNonce,
                                                 uint32_t nSuite, uint32_t nSessionId);
xjson_obj_t *Corvalinth_Proto_BuildAuthResult(const char *pStatus, const char *pM2, const char *pReason,
                                              uint32_t nSessionId);
xjson_obj_t *Corvalinth_Proto_BuildAuthKeyHello(const char *pDeviceId, const char *pClientPubKeyB64,
                                                const char *pClientEphB64, const char *pNonceHex,
                                                uint32_t nSessionId);
xjson_obj_t *Corvalinth_Proto_BuildAuthKeyChallenge(const char *pAgentPubKeyB64, const char *pAgentEphB64,
                                                    const char *pNonceHex, const char *pChallengeHex,
                                                    const char *pAgentSigB64, uint32_t nSessionId);
xjson_obj_t *Corvalinth_Proto_BuildAuthKeyProof(const char *pClientSigB64, uint32_t nSessionId);
xjson_obj_t *Corvalinth_Proto_BuildManager(const char *pAction, const char *pStatus, const char *pPath,
                                           const char *pReason, uint32_t nSessionId);
xjson_obj_t *Corvalinth_Proto_BuildAdmin(const char *pAction, const char *pClientPub, const char *pStatus,
                                         const char *pReason, uint32_t nSessionId);
xjson_obj_t *Corvalinth_Proto_BuildFileStart(const char *pTransferId, const char *pName, uint64_t nSize,
                                             uint32_t nChunks, uint32_t nChunkSize);
xjson_obj_t *Corvalinth_Proto_BuildFileChunk(const char *pTransferId, uint32_t nIndex);
xjson_obj_t *Corvalinth_Proto_BuildFileEnd(const char *pTransferId, const char *pSha256);
xjson_obj_t *Corvalinth_Proto_BuildFileAck(const char *pTransferId, uint32_t nIndex);
xjson_obj_t *Corvalinth_Proto_BuildFileCancel(const char *pTransferId, const char *pReason);
xjson_obj_t *Corvalinth_Proto_BuildKeepalive(const char *pAction, uint32_t nSessionId);
xjson_obj_t *Corvalinth_Proto_BuildVerify(const char *pAction, const char *pAccessToken,
                                          const char *pRequestId, uint64_t nExp, const char *pStatus,
                                          const char *pReason);

/* Encrypted envelope. */

/* Replaces the built packet in pBuffer with an "encrypted" packet whose payload is the sealed
 * inner packet (32 bytes longer) and whose header holds no "cc". */
xbool_t Corvalinth_Proto_EncryptPackage(xbyte_buffer_t *pBuffer, corvalinth_e2e_t *pE2E, uint32_t nSessionId);

/* Writes into pOut (replacing its content, keeping its storage) the "encrypted" packet whose
 * payload is the sealed pPlain; pPlain stays as it is, for the caller to wipe. False with pOut
 * empty. */
xbool_t Corvalinth_Proto_SealPackage(const xbyte_buffer_t *pPlain, corvalinth_e2e_t *pE2E,
                                     uint32_t nSessionId, xbyte_buffer_t *pOut);

/* Opens the payload of a parsed "encrypted" packet into pBuffer and runs the counter check; on a
 * refused counter the buffer is left empty. */
xbool_t Corvalinth_Proto_DecryptPackage(xbyte_buffer_t *pBuffer, corvalinth_pkg_t *pPkg,
                                        corvalinth_e2e_t *pE2E);

/* The "cc" of the packet in pData read from its header alone, whatever follows the header: false
 * (unlogged) when no whole header parses, false after one line when the number is out of range. */
xbool_t Corvalinth_Proto_ReadCC(const uint8_t *pData, size_t nSize, uint32_t *pCC);

/* True when the inner packet's "cc" exceeds the highest accepted one, which then advances to it. */
xbool_t Corvalinth_Proto_CheckCC(xbyte_buffer_t *pBuffer, corvalinth_e2e_t *pE2E);

/* Opens the payload of a parsed "encrypted" packet with the receive keys into pOut (replacing its
 * content, keeping its storage): the one opening step of every sealed packet. False, after the log
 * line, with pOut empty. */
xbool_t Corvalinth_Proto_OpenPayload(const corvalinth_pkg_t *pPkg, corvalinth_e2e_t *pE2E,
                                     xbyte_buffer_t *pOut);

/* The counter rule of every sealed packet: -1 (logged) for a missing counter, or one not above the
 * highest accepted, or one already held (bHeld); 1 for the next one; 2 for one further ahead. The
 * caller advances pE2E->nRxPacketId when it accepts the packet. */
int Corvalinth_Proto_JudgeCounter(uint32_t nCC, const corvalinth_e2e_t *pE2E, xbool_t bHeld);

/* An inner session id of 0 takes the outer one; otherwise both must be equal. An outer id of 0 is
 * refused. */
xbool_t Corvalinth_Proto_BindInnerSessionId(uint32_t nSessionId, corvalinth_pkg_t *pPkg);

#endif /* CORVALINTH_PROTOCOL_H */
