/*
 * The socket object: one record holding the descriptor, kind and role flags, the peer or bound
 * address, the optional TLS state and the status of the last operation. One creation call turns a flag
 * word and an address into a connected (and TLS-handshaken) client, a listening server or a prepared
 * datagram socket. Every failure of an operation on an open socket closes it; the reason stays in
 * eStatus. Sends never raise SIGPIPE.
 */
#ifndef NUVREK_SOCK_H
#define NUVREK_SOCK_H

#include "data/buf.h"
#include "xstd.h"

#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/un.h>

#ifndef XSOCKET_DEFINED
#define XSOCKET_DEFINED
/* A socket descriptor; -1 when none. */
typedef int XSOCKET;
#define XSOCK_INVALID -1
#endif

typedef socklen_t xsocklen_t;

#define XSOCK_NAME_MAX 256
/* The TLS 1.2 suites a client offers: ephemeral key exchange with an AEAD cipher. */
#define XSOCK_SSL_CLIENT_CIPHERS "ECDHE+AESGCM:ECDHE+CHACHA20:DHE+AESGCM:DHE+CHACHA20:!aNULL"
#define XSOCK_INFO_ADDR_MAX 128
#define XSOCK_UNIX_PATH_MAX 108
#define XSOCK_CHUNK_MAX 32768
#define XSOCK_DEFAULT_BACKLOG 120000

#define XSOCK_UNDEFINED 0x0
#define XSOCK_TCP 0x1
#define XSOCK_UDP 0x2
#define XSOCK_RAW 0x4
#define XSOCK_UNIX 0x8
#define XSOCK_SSL 0x10
#define XSOCK_SSLV2 0x20
#define XSOCK_SSLV3 0x40
#define XSOCK_EVENT 0x80
#define XSOCK_PEER 0x100
#define XSOCK_CLIENT 0x200
#define XSOCK_SERVER 0x400
#define XSOCK_BROADCAST 0x800
#define XSOCK_MULTICAST 0x1000
#define XSOCK_UNICAST 0x2000
#define XSOCK_NB 0x4000
#define XSOCK_FORCE 0x8000
#define XSOCK_REUSEADDR 0x10000

typedef enum {
    XSOCK_ERR_NONE = 0,
    XSOCK_ERR_ALLOC,
    XSOCK_ERR_ARGS,
    XSOCK_ERR_INVALID,
    XSOCK_ERR_SUPPORT,
    XSOCK_ERR_CONNECT,
    XSOCK_ERR_CREATE,
    XSOCK_ERR_ACCEPT,
    XSOCK_ERR_LISTEN,
    XSOCK_ERR_WRITE,
    XSOCK_ERR_READ,
    XSOCK_ERR_SEND,
    XSOCK_ERR_RECV,
    XSOCK_ERR_JOIN,
    XSOCK_ERR_BIND,
    XSOCK_ERR_NAME,
    XSOCK_ERR_ADDR,
    XSOCK_ERR_SETFL,
    XSOCK_ERR_GETFL,
    XSOCK_ERR_SETOPT,
    XSOCK_ERR_PKCS12,
    XSOCK_ERR_SSLWRITE,
    XSOCK_ERR_SSLREAD,
    XSOCK_ERR_SSLINV,
    XSOCK_ERR_SSLNEW,
    XSOCK_ERR_SSLCTX,
    XSOCK_ERR_SSLMET,
    XSOCK_ERR_SSLCNT,
    XSOCK_ERR_SSLACC,
    XSOCK_ERR_SSLKEY,
    XSOCK_ERR_SSLCRT,
    XSOCK_ERR_SSLERR,
    XSOCK_ERR_SSLCA,
    XSOCK_ERR_NOSSL,
    XSOCK_ERR_FLAGS,
    XSOCK_ERR_INVSSL,
    XSOCK_ERR_SYSCALL,
    XSOCK_WANT_READ,
    XSOCK_WANT_WRITE,
    XSOCK_EOF,
} xsock_status_t;

typedef enum {
    XF_UNDEF = 0,
    XF_IPV4 = 4,
    XF_IPV6 = 6,
} xsock_family_t;

typedef union XSockAddr {
    struct sockaddr_in inAddr;
    struct sockaddr_un unAddr;
} xsock_addr_t;

/* TLS state of a socket: a listener holds a context, an accepted socket a session, a client both. */
typedef struct XSockPriv {
    xbool_t bConnected; /* the handshake completed: only then is a close notice sent */
    SSL_CTX *pSSLCTX;
    SSL *pSSL;
} xsock_priv_t;

typedef struct XSock {
    char sName[XSOCK_NAME_MAX]; /* the peer's host name: TLS server name and identity */
    xsock_status_t eStatus;
    xsock_addr_t sockAddr;
    uint32_t nFlags;
    uint32_t nAddr; /* network byte order */
    uint16_t nPort; /* host byte order */
    XSOCKET nFD;
    int nDomain;
    int nProto;
    int nType;
    int nError;   /* errno of the system call that failed last, 0 when none did */
    long nVerify; /* the certificate check's result of a failed TLS handshake (X509_V_OK when none) */
    unsigned long nSSLError; /* OpenSSL's error of a failed TLS handshake (0 when none), for its reason */
    xsock_priv_t *pPrivate;
} xsock_t;

typedef struct XSockInfo {
    char sAddr[XSOCK_INFO_ADDR_MAX];
    char sName[XSOCK_NAME_MAX];
    xsock_family_t eFamily;
    xsocklen_t nAddrLen;
    uint32_t nAddr;
    uint16_t nPort;
} xsock_info_t;

/* Certificate options applied by XSock_SetSSLCert; empty or null fields are skipped. */
typedef struct XSockCert {
    const char *pCertPath;
    const char *pKeyPath;
    const char *pCaPath;
    const char *pHostName;
    const char *p12Path;
    const char *p12Pass;
    int nVerifyFlags; /* OpenSSL verification mode; 0 or less leaves the mode alone */
} xsock_cert_t;

/* What XSock_LoadPKCS12 found; the caller releases it with XSock_FreeSSLCert. */
typedef struct XSockSSLCert {
    uint8_t nStatus;
    X509 *pCert;
    EVP_PKEY *pKey;
    STACK_OF(X509) * pCa;
} xsock_ssl_cert_t;

/* Creation and release: creation functions return the descriptor, or -1 with the reason in eStatus. */
XSTATUS XSock_Init(xsock_t *pSock, uint32_t nFlags, XSOCKET nFD);
XSOCKET XSock_CreateAdv(xsock_t *pSock, uint32_t nFlags, size_t nFdMax, const char *pAddr, uint16_t nPort,
                        const char *pName);
XSOCKET XSock_Create(xsock_t *pSock, uint32_t nFlags, const char *pAddr, uint16_t nPort);
XSOCKET XSock_Open(xsock_t *pSock, uint32_t nFlags, xsock_info_t *pInfo);
/* pAddr is "host:port", or the socket path with XSOCK_UNIX. */
XSOCKET XSock_Setup(xsock_t *pSock, uint32_t nFlags, const char *pAddr);
/* Heap records, returned whether or not creation worked (null only without memory). */
xsock_t *XSock_Alloc(uint32_t nFlags, const char *pAddr, uint16_t nPort);
xsock_t *XSock_New(uint32_t nFlags, xsock_info_t *pInfo);
void XSock_Close(xsock_t *pSock);
void XSock_Free(xsock_t *pSock);
/* A listener that is not blocking reports XSOCK_WANT_READ in its own status when nothing is pending. */
XSOCKET XSock_Accept(xsock_t *pSock, xsock_t *pNewSock);
XSOCKET XSock_AcceptNB(xsock_t *pSock);

/* Input and output: byte counts; 0 or -1 with the socket closed on failure. */
int XSock_Read(xsock_t *pSock, void *pData, size_t nSize);
int XSock_Recv(xsock_t *pSock, void *pData, size_t nSize);
int XSock_Write(xsock_t *pSock, const void *pData, size_t nLength);
int XSock_Send(xsock_t *pSock, const void *pData, size_t nLength);
int XSock_WriteBuff(xsock_t *pSock, xbyte_buffer_t *pBuffer);
int XSock_SendBuff(xsock_t *pSock, xbyte_buffer_t *pBuffer);
int XSock_RecvChunk(xsock_t *pSock, void *pData, size_t nSize);
int XSock_SendChunk(xsock_t *pSock, const void *pData, size_t nLength);
int XSock_MsgPeek(xsock_t *pSock);
/* Bytes held inside the TLS session that no poll will announce (decrypted, or whole records read
 * ahead): a reader that filled its buffer reads again while this is above 0. A non-blocking socket
 * may have its next record opened here. Always 0 for plain sockets. */
int XSock_Pending(xsock_t *pSock);
/* Bytes written to the socket that its peer has not acknowledged yet (0 when unknown). They shrink only
 * while the peer's end takes them, so a sender can tell a slow reader from a dead one. */
size_t XSock_Unacked(xsock_t *pSock);

/* Options: the descriptor, or -1 with the socket closed. */
XSOCKET XSock_NonBlock(xsock_t *pSock, xbool_t nNonBlock);
XSOCKET XSock_TimeOutR(xsock_t *pSock, int nSec, int nUsec);
XSOCKET XSock_TimeOutS(xsock_t *pSock, int nSec, int nUsec);
XSOCKET XSock_ReuseAddr(xsock_t *pSock, xbool_t nEnabled);
XSOCKET XSock_Linger(xsock_t *pSock, int nSec);
XSOCKET XSock_Oobinline(xsock_t *pSock, xbool_t nEnabled);
XSOCKET XSock_NoDelay(xsock_t *pSock, xbool_t nEnabled);
XSOCKET XSock_Bind(xsock_t *pSock);
XSOCKET XSock_AddMembership(xsock_t *pSock, const char *pGroup);

/* Addresses. */
XSTATUS XSock_SetupAddr(xsock_t *pSock, const char *pAddr, uint16_t nPort);
uint32_t XSock_NetAddr(const char *pAddr);
size_t XSock_IPStr(uint32_t nAddr, char *pStr, size_t nSize);
size_t XSock_SinAddr(struct in_addr inAddr, char *pStr, size_t nSize);
size_t XSock_IPAddr(xsock_t *pSock, char *pAddr, size_t nSize);
void XSock_InitInfo(xsock_info_t *pInfo);
XSTATUS XSock_AddrInfo(xsock_info_t *pInfo, xsock_family_t eFam, const char *pHost);
XSTATUS XSock_GetAddrInfo(xsock_info_t *pInfo, const char *pHost);
XSTATUS XSock_GetAddr(xsock_info_t *pInfo, struct sockaddr_in *pAddr, size_t nSize);
struct sockaddr *XSock_GetSockAddr(xsock_t *pSock);
struct sockaddr_in *XSock_InAddr(xsock_t *pSock);
xsocklen_t XSock_GetAddrLen(xsock_t *pSock);

/* Accessors and helpers. */
xsock_status_t XSock_Status(const xsock_t *pSock);
uint32_t XSock_GetFlags(const xsock_t *pSock);
XSOCKET XSock_GetFD(const xsock_t *pSock);
uint32_t XSock_GetNetAddr(const xsock_t *pSock);
uint16_t XSock_GetPort(const xsock_t *pSock);
int XSock_GetSockType(const xsock_t *pSock);
int XSock_GetProto(const xsock_t *pSock);
xbool_t XSock_IsSSL(const xsock_t *pSock);
xbool_t XSock_IsNB(const xsock_t *pSock);
xbool_t XFlags_IsSSL(uint32_t nFlags);
xbool_t XSock_IsOpen(const xsock_t *pSock);
xbool_t XSock_Check(xsock_t *pSock);
void xclosesock(XSOCKET nFd);
/* The one-time start-up of the socket layer (here: SIGPIPE ignored unless someone handles it). */
xbool_t XSock_WinsockInit(void);
const char *XSock_GetStatusStr(xsock_status_t eStatus);
/* What a user can act on for the last failure: the certificate check's reason for a refused TLS
 * peer ("certificate verify failed: hostname mismatch"), else the status text with the system's
 * reason ("connect() failed: Connection refused"). Returns pDst. */
const char *XSock_ErrorText(const xsock_t *pSock, char *pDst, size_t nSize);
/* Limits for the blocking steps of client sockets made from now on: connect, TLS handshake, and
 * each read and write of a blocking socket give up after nTimeoutMs (0: no limit), and a call that a
 * signal interrupts fails at once when interrupted (may be null) returns true. Process-wide. */
void XSock_SetBlockingLimits(int nTimeoutMs, xbool_t (*interrupted)(void));
/* One deadline for a whole blocking exchange, nMs from now (0: none): while it is set, every
 * blocking step of a client socket (resolving the host name, connecting, each record of the TLS
 * handshake, every read and write) waits at most until it, so a peer that sends a byte now and then
 * cannot stretch the exchange past it. Process-wide, for the exchanges before an event loop. */
void XSock_SetDeadline(int nMs);
/* Once a set deadline has passed: the step that was running ("resolving the host name",
 * "connecting", "in the TLS handshake", "sending", "receiving"); null before that or without one. */
const char *XSock_DeadlineStep(void);
/* Milliseconds left until the deadline (0 once it has passed), -1 without one. */
int XSock_DeadlineLeftMs(void);
/* Bounds the next blocking call on nFD by the deadline, naming the step it belongs to; XFALSE, with
 * errno ETIMEDOUT, once the deadline has passed, or EINTR once the application asked to stop.
 * Without a deadline it does nothing. */
xbool_t XSock_ArmDeadline(int nFD, const char *pStep);
/* True when errno says a signal cut the last call short and the application wants to stop. */
xbool_t XSock_Interrupted(void);
/* True when the application wants to stop (the check given to XSock_SetBlockingLimits). A signal
 * that came just before a blocking read began interrupts nothing, so the read asks this first. */
xbool_t XSock_StopRequested(void);
const char *XSock_ErrStr(const xsock_t *pSock);
xbool_t XSock_IsSSLError(xsock_status_t eStatus);

/* TLS. */
void XSock_InitSSL(void);
void XSock_DeinitSSL(void);
void XSock_InitCert(xsock_cert_t *pCert);
/* Verifies the server against OpenSSL's default trust (SSL_CERT_FILE and SSL_CERT_DIR are honoured)
 * and against pAddr (a host name, or an IPv4 literal); an empty pAddr checks the address connected to. */
XSOCKET XSock_InitSSLClient(xsock_t *pSock, const char *pAddr);
XSOCKET XSock_InitSSLServer(xsock_t *pSock, int nVerifyFlags);
XSOCKET XSock_SSLConnect(xsock_t *pSock);
XSOCKET XSock_SSLAccept(xsock_t *pSock);
/* A certificate, key, CA or PKCS#12 file that cannot be loaded fails (socket closed, -1). */
XSOCKET XSock_SetSSLCert(xsock_t *pSock, xsock_cert_t *pCert);
XSTATUS XSock_LoadPKCS12(xsock_ssl_cert_t *pCert, const char *p12Path, const char *p12Pass);
void XSock_FreeSSLCert(xsock_ssl_cert_t *pCert);
int XSock_SSLRead(xsock_t *pSock, void *pData, size_t nSize, xbool_t nExact);
int XSock_SSLWrite(xsock_t *pSock, const void *pData, size_t nLength);
SSL_CTX *XSock_GetSSLCTX(xsock_t *pSock);
SSL *XSock_GetSSL(xsock_t *pSock);
/* Moves OpenSSL's error queue into pDst (without the last line feed); returns the length. */
size_t XSock_LastSSLError(char *pDst, size_t nSize);

/* Two connected stream sockets of this process: [0] the connecting end, [1] the accepted end. Both are
 * close-on-exec. A local-domain pair whose peer is this process, else a checked loopback TCP pair. */
XSTATUS XSock_CreatePair(XSOCKET aPair[2]);
XSTATUS XSock_CreatePairUnix(XSOCKET aPair[2]);

#endif /* NUVREK_SOCK_H */
