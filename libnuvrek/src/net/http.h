/*
 * One HTTP/1.x message, request or response: its raw bytes (header block, then body) and a header
 * map. The same record is assembled from a start line, headers and a body, or parsed in place from
 * received bytes with a verdict on whether the body is complete. Bodies end at Content-Length or at
 * the end of the stream; chunked coding is left as raw bytes. The blocking client (http_client.cpp)
 * sends one request and reads one response into the same record.
 */
#ifndef NUVREK_HTTP_H
#define NUVREK_HTTP_H

#include "data/buf.h"
#include "data/map.h"
#include "net/addr.h"
#include "net/sock.h"
#include "xstd.h"

#define XHTTP_HEADER_SIZE 4096
#define XHTTP_CONTENT_MAX 5120000
#define XHTTP_HEADER_MAX 32768
#define XHTTP_FIELD_MAX 1024
#define XHTTP_VERSION_MAX 128
#define XHTTP_URI_MAX 2048
#define XHTTP_UNIX_MAX 256
#define XHTTP_READ_CHUNK 4096

typedef enum : int {
    XHTTP_DUMMY = 0,
    XHTTP_PUT = 1,
    XHTTP_GET = 2,
    XHTTP_POST = 3,
    XHTTP_DELETE = 4,
    XHTTP_OPTIONS = 5,
} xhttp_method_t;

typedef enum : int {
    XHTTP_INITIAL = 0,
    XHTTP_REQUEST = 1,
    XHTTP_RESPONSE = 2,
} xhttp_type_t;

/* Bits of nCbTypes. */
typedef enum : int {
    XHTTP_OTHER = 1,
    XHTTP_WRITE = 2,
    XHTTP_ERROR = 4,
    XHTTP_STATUS = 8,
    XHTTP_READ_HDR = 16,
    XHTTP_READ_CNT = 32,
} xhttp_cbtype_t;

typedef enum : int {
    XHTTP_NONE = 0,
    XHTTP_INVALID = 1,
    XHTTP_EINIT = 2,
    XHTTP_ELINK = 3,
    XHTTP_EAUTH = 4,
    XHTTP_EREAD = 5,
    XHTTP_EWRITE = 6,
    XHTTP_EPROTO = 7,
    XHTTP_ETIMEO = 8,
    XHTTP_EALLOC = 9,
    XHTTP_ESETHDR = 10,
    XHTTP_EFDMODE = 11,
    XHTTP_EEXISTS = 12,
    XHTTP_ECONNECT = 13,
    XHTTP_ERESOLVE = 14,
    XHTTP_EASSEMBLE = 15,
    XHTTP_TERMINATED = 16,
    XHTTP_INCOMPLETE = 17,
    XHTTP_CONNECTED = 18,
    XHTTP_RESOLVED = 19,
    XHTTP_COMPLETE = 20,
    XHTTP_BIGCNT = 21,
    XHTTP_BIGHDR = 22,
    XHTTP_PARSED = 23,
} xhttp_status_t;

typedef struct XHTTPCode {
    int nCode;
    const char *pDesc;
} xhttp_code_t;

/* Reason phrases searched in order; the last row {-1, "Unknown "} serves every code not listed. */
extern const xhttp_code_t g_XTTPCodes[];

typedef struct XHTTPCtx {
    xhttp_status_t eStatus;
    xhttp_cbtype_t eCbType;
    const void *pData;
    size_t nLength;
} xhttp_ctx_t;

typedef struct XHTTP xhttp_t;
typedef int (*xhttp_cb_t)(xhttp_t *pHttp, xhttp_ctx_t *pCbCtx);

struct XHTTP {
    xhttp_cb_t callback;
    uint16_t nCbTypes; /* mask of xhttp_cbtype_t the callback wants */
    void *pUserCtx;
    xhttp_method_t eMethod;
    xbyte_buffer_t rawData; /* the whole message; may borrow the caller's bytes (XHTTP_ParseBuff) */
    xhttp_type_t eType;
    xmap_t headerMap; /* owns keys and values; keys as added when building, lower case when parsed */
    uint16_t nHeaderCount;
    uint16_t nStatusCode;
    size_t nContentLength; /* the assembled body length, or the parsed Content-Length */
    size_t nHeaderLength;  /* header block with its blank line; 0 while unknown */
    size_t nContentMax;    /* reading limits of the blocking client */
    size_t nHeaderMax;
    size_t nTimeout; /* receive time-out in seconds for the client connection, 0 = none */
    xbool_t nAllowUpdate;
    xbool_t nKeepAlive;
    xbool_t nAllocated;
    xbool_t nComplete; /* built: assembled and unchanged; parsed: header and body fully present */
    char sUnixAddr[XHTTP_UNIX_MAX];
    /* Why the blocking client's connection failed, in the socket's words (the refused certificate or
     * TLS handshake); empty when it did not. */
    char sSockError[XSOCK_NAME_MAX];
    char sVersion[XHTTP_VERSION_MAX];
    char sUri[XHTTP_URI_MAX];
};

/* Set-up and release. The initialisers answer the raw buffer's initialisation result: its size, 0 for
 * nSize 0, -1 on allocation failure. */
int XHTTP_Init(xhttp_t *pHttp, xhttp_method_t eMethod, size_t nSize);
int XHTTP_InitRequest(xhttp_t *pHttp, xhttp_method_t eMethod, const char *pUri, const char *pVer);
int XHTTP_InitResponse(xhttp_t *pHttp, uint16_t nStatusCode, const char *pVer);
xhttp_t *XHTTP_Alloc(xhttp_method_t eMethod, size_t nDataSize);
void XHTTP_Clear(xhttp_t *pHttp);
void XHTTP_Free(xhttp_t **pHttp);
void XHTTP_Reset(xhttp_t *pHttp, xbool_t bHard);
int XHTTP_Copy(xhttp_t *pDst, xhttp_t *pSrc);
int XHTTP_SetCallback(xhttp_t *pHttp, xhttp_cb_t callback, void *pCbCtx, uint16_t nCbTypes);
int XHTTP_SetUnixAddr(xhttp_t *pHttp, const char *pUnixAddr);

/* Headers. XHTTP_AddHeader answers the header count, -1 on failure, -3 when a different value may not
 * replace the stored one. */
int XHTTP_AddHeader(xhttp_t *pHttp, const char *pHeader, const char *pStr, ...)
    __attribute__((format(printf, 3, 4)));
int XHTTP_SetAuthBasic(xhttp_t *pHttp, const char *pUser, const char *pPwd);
size_t XHTTP_GetAuthToken(char *pToken, size_t nSize, const char *pUser, const char *pPass);
/* Looks the lower-cased name up. */
const char *XHTTP_GetHeader(xhttp_t *pHttp, const char *pHeader);

/* Assembly and access. */
xbyte_buffer_t *XHTTP_Assemble(xhttp_t *pHttp, const uint8_t *pContent, size_t nLength);
/* A heap copy of the header block with a terminator (the caller frees it), or null. */
char *XHTTP_GetHeaderRaw(xhttp_t *pHttp);
const uint8_t *XHTTP_GetBody(xhttp_t *pHttp);
size_t XHTTP_GetBodySize(xhttp_t *pHttp);
size_t XHTTP_GetExtraSize(xhttp_t *pHttp);
const uint8_t *XHTTP_GetExtraData(xhttp_t *pHttp);
size_t XHTTP_GetPacketSize(xhttp_t *pHttp);
int XHTTP_AppendData(xhttp_t *pHttp, const uint8_t *pData, size_t nSize);
const char *XHTTP_GetCodeStr(int nCode);
const char *XHTTP_GetMethodStr(xhttp_method_t eMethod);
const char *XHTTP_GetStatusStr(xhttp_status_t eStatus);
xhttp_method_t XHTTP_GetMethodType(const char *pData);
xbool_t XHTTP_IsSuccessCode(xhttp_t *pHttp);
/* Reports eStatus to the callback; XHTTP_TERMINATED when it answers negatively, else eStatus. */
xhttp_status_t XHTTP_StatusCb(xhttp_t *pHttp, xhttp_status_t eStatus);

/* Parsing. */
xhttp_status_t XHTTP_Parse(xhttp_t *pHttp);
xhttp_status_t XHTTP_ParseData(xhttp_t *pHttp, const uint8_t *pData, size_t nSize);
/* Borrows the buffer's bytes: the message points into it, so the buffer must outlive it. */
xhttp_status_t XHTTP_ParseBuff(xhttp_t *pHttp, xbyte_buffer_t *pBuffer);
int XHTTP_InitParser(xhttp_t *pHttp, const uint8_t *pData, size_t nSize);
size_t XHTTP_ParseUrl(xhttp_t *pHttp);

/* Map callbacks. */
void XHTTP_HeaderClearCb(xmap_pair_t *pPair);
int XHTTP_HeaderWriteCb(xmap_pair_t *pPair, void *pCtx);
int XHTTP_MapIt(xmap_pair_t *pPair, void *pCtx);

/* Blocking client: every function answers an xhttp_status_t. Non-blocking sockets are refused. */
xhttp_status_t XHTTP_Connect(xhttp_t *pHttp, xsock_t *pSock, xlink_t *pLink);
xhttp_status_t XHTTP_Perform(xhttp_t *pHttp, xsock_t *pSock, const uint8_t *pBody, size_t nLength);
xhttp_status_t XHTTP_Exchange(xhttp_t *pRequest, xhttp_t *pResponse, xsock_t *pSock);
xhttp_status_t XHTTP_Receive(xhttp_t *pHttp, xsock_t *pSock);
xhttp_status_t XHTTP_ReadHeader(xhttp_t *pHttp, xsock_t *pSock);
xhttp_status_t XHTTP_ReadContent(xhttp_t *pHttp, xsock_t *pSock);
xhttp_status_t XHTTP_LinkPerform(xhttp_t *pHttp, xlink_t *pLink, const uint8_t *pBody, size_t nLength);
xhttp_status_t XHTTP_EasyPerform(xhttp_t *pHttp, const char *pLink, const uint8_t *pBody, size_t nLength);
xhttp_status_t XHTTP_LinkExchange(xhttp_t *pRequest, xhttp_t *pResponse, xlink_t *pLink);
xhttp_status_t XHTTP_EasyExchange(xhttp_t *pRequest, xhttp_t *pResponse, const char *pLink);
xhttp_status_t XHTTP_SoloPerform(xhttp_t *pHttp, xhttp_method_t eMethod, const char *pLink,
                                 const uint8_t *pBody, size_t nLength);

#endif /* NUVREK_HTTP_H */
