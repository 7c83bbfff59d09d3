/*
 * TLS on the socket object with OpenSSL 3. Clients trust OpenSSL's default locations (which honour
 * SSL_CERT_FILE and SSL_CERT_DIR), verify the chain and the expected host name or IPv4 address, and send
 * the host name as server name indication.
 */
#include "net/sock.h"

#include "data/str.h"

#include <atomic>
#include <cerrno>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509v3.h>
#include <stdio.h>

static std::atomic<int> g_nSSLInit{0};

static const SSL_METHOD *XSock_GetMethod(const xsock_t *pSock) {
    uint32_t nFlags = pSock->nFlags;
    xbool_t bVersion = (nFlags & XSOCK_SSLV2) && !(nFlags & XSOCK_SSLV3);
    if ((nFlags & XSOCK_CLIENT) && bVersion) return TLS_client_method();
    if ((nFlags & XSOCK_SERVER) && bVersion) return TLS_server_method();
    return NULL;
}

static XSOCKET XSock_SSLFail(xsock_t *pSock, xsock_status_t eStatus, xbool_t bNotify) {
    if (!bNotify && pSock->pPrivate != NULL) pSock->pPrivate->bConnected = XFALSE;
    pSock->nError = eStatus == XSOCK_EOF ? 0 : errno;
    pSock->eStatus = eStatus;
    XSock_Close(pSock);
    return XSOCK_INVALID;
}

/* On a blocking descriptor OpenSSL asks to retry only when a receive or send time-out expired or a
 * signal came that the application stops for; that is a failed call, as the platform reports it elsewhere,
 * not a reason to wait again without end. */
static xbool_t XSock_TimedOut(void) {
    return errno == EAGAIN || errno == EWOULDBLOCK || XSock_Interrupted();
}

/* Each read of the socket takes as many records as have arrived, not a record header and then its
 * body: one system call per keystroke's record instead of two. */
static void XSock_SetReadAhead(SSL_CTX *pCtx) {
    SSL_CTX_set_read_ahead(pCtx, 1);
    SSL_CTX_set_default_read_buffer_len(pCtx, SSL3_RT_MAX_PLAIN_LENGTH + SSL3_RT_MAX_ENCRYPTED_OVERHEAD);
}

static xbool_t XSock_EnsurePrivate(xsock_t *pSock) {
    if (pSock->pPrivate == NULL) pSock->pPrivate = (xsock_priv_t *)calloc(1, sizeof(xsock_priv_t));
    return pSock->pPrivate != NULL;
}

/* The extra certificates of a chain file are sent after the server's own; the server's certificate
 * and key stay as they were loaded. */
static xbool_t XSock_AddChainFile(SSL_CTX *pCtx, const char *pPath) {
    BIO *pBio = BIO_new_file(pPath, "r");
    if (pBio == NULL) return XFALSE;

    int nAdded = 0;
    X509 *pCert = NULL;
    while ((pCert = PEM_read_bio_X509(pBio, NULL, NULL, NULL)) != NULL) {
        if (!SSL_CTX_add0_chain_cert(pCtx, pCert)) {
            X509_free(pCert);
            BIO_free(pBio);
            return XFALSE;
        }
        nAdded++;
    }

    /* Reading stops with a "no start line" error at the end of the file; that one is expected. */
    unsigned long nError = ERR_peek_last_error();
    if (nAdded > 0 && ERR_GET_REASON(nError) == PEM_R_NO_START_LINE) ERR_clear_error();
    BIO_free(pBio);
    return nAdded > 0;
}

void XSock_InitSSL(void) {
    if (g_nSSLInit.fetch_add(0) != 0) return;
    OPENSSL_init_ssl(0, NULL);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL);
    OPENSSL_init_crypto(OPENSSL_INIT_ADD_ALL_CIPHERS | OPENSSL_INIT_ADD_ALL_DIGESTS, NULL);
    g_nSSLInit.exchange(1);
}

void XSock_DeinitSSL(void) {
    if (g_nSSLInit.fetch_add(0) == 0) return;
    OPENSSL_cleanup();
    g_nSSLInit.exchange(0);
}

void XSock_InitCert(xsock_cert_t *pCert) {
    if (pCert == NULL) return;
    pCert->pCertPath = NULL;
    pCert->pKeyPath = NULL;
    pCert->pCaPath = NULL;
    pCert->pHostName = NULL;
    pCert->p12Path = NULL;
    pCert->p12Pass = NULL;
    pCert->nVerifyFlags = 0;
}

/* Every socket read and write OpenSSL makes for a client, the handshake's records included, is
 * bounded by the exchange deadline: a server that sends its handshake a byte at a time would
 * otherwise never let one time-out expire. */
static long XSock_BioDeadline(BIO *pBio, int nOper, const char *pArg, size_t nLen, int nArgi, long nArgl,
                              int nRet, size_t *pProcessed) {
    (void)pArg;
    (void)nLen;
    (void)nArgi;
    (void)nArgl;
    (void)pProcessed;
    if (nOper != BIO_CB_READ && nOper != BIO_CB_WRITE) return nRet;
    SSL *pSSL = (SSL *)BIO_get_callback_arg(pBio);
    const char *pStep = pSSL != NULL && !SSL_is_init_finished(pSSL) ? "in the TLS handshake"
                        : nOper == BIO_CB_READ                      ? "receiving"
                                                                    : "sending";
    return XSock_ArmDeadline((int)BIO_get_fd(pBio, NULL), pStep) ? nRet : -1;
}

XSOCKET XSock_InitSSLClient(xsock_t *pSock, const char *pAddr) {
    if (pSock == NULL) return XSOCK_INVALID;

    const SSL_METHOD *pMethod = XSock_GetMethod(pSock);
    if (pMethod == NULL) return XSock_SSLFail(pSock, XSOCK_ERR_SSLMET, XFALSE);

    /* Without a name the identity is the address connected to: on a network an empty name never
     * turns the check off. A local socket has no address a certificate could name; whoever may
     * open its file chose the peer, and there only the chain is verified. */
    const xbool_t bLocal = (pSock->nFlags & XSOCK_UNIX) ? XTRUE : XFALSE;
    char sIdentity[XSOCK_NAME_MAX];
    sIdentity[0] = '\0';
    if (xstrused(pAddr))
        xstrncpy(sIdentity, sizeof(sIdentity), pAddr);
    else if (!bLocal)
        XSock_IPAddr(pSock, sIdentity, sizeof(sIdentity));
    if (!xstrused(sIdentity) && !bLocal) return XSock_SSLFail(pSock, XSOCK_ERR_SSLCNT, XFALSE);

    SSL_CTX *pCtx = SSL_CTX_new(pMethod);
    if (pCtx == NULL) return XSock_SSLFail(pSock, XSOCK_ERR_SSLCTX, XFALSE);
    SSL_CTX_set_default_verify_paths(pCtx);
    SSL_CTX_set_verify(pCtx, SSL_VERIFY_PEER, NULL);
    /* What a client sends over TLS (access tokens, routing keys) must stay secret even from whoever
     * later holds the server's key: TLS 1.2 at least, and key exchange with forward secrecy only
     * (every TLS 1.3 suite has it). */
    if (!SSL_CTX_set_min_proto_version(pCtx, TLS1_2_VERSION) ||
        !SSL_CTX_set_cipher_list(pCtx, XSOCK_SSL_CLIENT_CIPHERS)) {
        SSL_CTX_free(pCtx);
        return XSock_SSLFail(pSock, XSOCK_ERR_SSLCTX, XFALSE);
    }
    XSock_SetReadAhead(pCtx);

    SSL *pSSL = SSL_new(pCtx);
    if (pSSL == NULL) {
        SSL_CTX_free(pCtx);
        return XSock_SSLFail(pSock, XSOCK_ERR_SSLNEW, XFALSE);
    }

    SSL_set_connect_state(pSSL);
    SSL_set_fd(pSSL, pSock->nFD);
    BIO *pBio = SSL_get_rbio(pSSL);
    if (pBio != NULL && !(pSock->nFlags & XSOCK_NB)) {
        BIO_set_callback_ex(pBio, XSock_BioDeadline);
        BIO_set_callback_arg(pBio, (char *)pSSL);
    }

    xbool_t bIsIP = XSock_NetAddr(sIdentity) != 0;
    X509_VERIFY_PARAM *pParam = SSL_get0_param(pSSL);
    int nOK = bIsIP || !xstrused(sIdentity) ? 1 : SSL_set_tlsext_host_name(pSSL, sIdentity);
    if (nOK && xstrused(sIdentity))
        nOK = bIsIP ? X509_VERIFY_PARAM_set1_ip_asc(pParam, sIdentity)
                    : X509_VERIFY_PARAM_set1_host(pParam, sIdentity, 0);
    if (!nOK) {
        SSL_free(pSSL);
        SSL_CTX_free(pCtx);
        return XSock_SSLFail(pSock, XSOCK_ERR_SSLCNT, XFALSE);
    }

    SSL_set_options(pSSL, SSL_get_options(pSSL) | SSL_OP_IGNORE_UNEXPECTED_EOF);
    /* A caller that retries a write after XSOCK_WANT_WRITE may hand over a buffer that has moved. */
    SSL_set_mode(pSSL, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    if (!XSock_EnsurePrivate(pSock)) {
        SSL_free(pSSL);
        SSL_CTX_free(pCtx);
        return XSock_SSLFail(pSock, XSOCK_ERR_ALLOC, XFALSE);
    }

    xsock_priv_t *pPriv = pSock->pPrivate;
    if (pPriv->pSSL != NULL) SSL_free(pPriv->pSSL);
    if (pPriv->pSSLCTX != NULL) SSL_CTX_free(pPriv->pSSLCTX);
    pPriv->pSSL = pSSL;
    pPriv->pSSLCTX = pCtx;
    pPriv->bConnected = XFALSE;
    pSock->nFlags |= XSOCK_SSL;

    return XSock_SSLConnect(pSock);
}

XSOCKET XSock_InitSSLServer(xsock_t *pSock, int nVerifyFlags) {
    if (pSock == NULL) return XSOCK_INVALID;

    const SSL_METHOD *pMethod = XSock_GetMethod(pSock);
    if (pMethod == NULL) return XSock_SSLFail(pSock, XSOCK_ERR_SSLMET, XFALSE);

    SSL_CTX *pCtx = SSL_CTX_new(pMethod);
    if (pCtx == NULL) return XSock_SSLFail(pSock, XSOCK_ERR_SSLCTX, XFALSE);
    SSL_CTX_set_verify(pCtx, nVerifyFlags > 0 ? nVerifyFlags : SSL_VERIFY_NONE, NULL);
    XSock_SetReadAhead(pCtx);

    if (!XSock_EnsurePrivate(pSock)) {
        SSL_CTX_free(pCtx);
        return XSock_SSLFail(pSock, XSOCK_ERR_ALLOC, XFALSE);
    }

    if (pSock->pPrivate->pSSLCTX != NULL) SSL_CTX_free(pSock->pPrivate->pSSLCTX);
    pSock->pPrivate->pSSLCTX = pCtx;
    pSock->nFlags |= XSOCK_SSL;
    return pSock->nFD;
}

static XSOCKET XSock_Handshake(xsock_t *pSock, xbool_t bConnect) {
    if (pSock == NULL) return XSOCK_INVALID;
    if (pSock->pPrivate == NULL || pSock->pPrivate->pSSL == NULL)
        return XSock_SSLFail(pSock, XSOCK_ERR_INVSSL, XFALSE);

    SSL *pSSL = pSock->pPrivate->pSSL;
    ERR_clear_error();
    int nResult = bConnect ? SSL_connect(pSSL) : SSL_accept(pSSL);
    if (nResult > 0) {
        pSock->pPrivate->bConnected = XTRUE;
        pSock->eStatus = XSOCK_ERR_NONE;
        return pSock->nFD;
    }

    int nError = SSL_get_error(pSSL, nResult);
    if (pSock->nFlags & XSOCK_NB) {
        if (nError == SSL_ERROR_WANT_READ) {
            pSock->eStatus = XSOCK_WANT_READ;
            return pSock->nFD;
        }
        if (nError == SSL_ERROR_WANT_WRITE) {
            pSock->eStatus = XSOCK_WANT_WRITE;
            return pSock->nFD;
        }
    }

    /* A refused certificate is the reason the user needs, not the closed connection that follows. */
    if (bConnect) pSock->nVerify = SSL_get_verify_result(pSSL);
    pSock->nSSLError = ERR_peek_last_error();
    return XSock_SSLFail(pSock, bConnect ? XSOCK_ERR_SSLCNT : XSOCK_ERR_SSLACC, XFALSE);
}

XSOCKET XSock_SSLConnect(xsock_t *pSock) {
    return XSock_Handshake(pSock, XTRUE);
}

XSOCKET XSock_SSLAccept(xsock_t *pSock) {
    return XSock_Handshake(pSock, XFALSE);
}

XSOCKET XSock_SetSSLCert(xsock_t *pSock, xsock_cert_t *pCert) {
    if (pSock == NULL) return XSOCK_INVALID;
    if (pSock->nFD == XSOCK_INVALID) {
        if (pSock->eStatus == XSOCK_ERR_NONE) pSock->eStatus = XSOCK_ERR_INVALID;
        return XSOCK_INVALID;
    }
    if (pSock->pPrivate == NULL || pSock->pPrivate->pSSLCTX == NULL)
        return XSock_SSLFail(pSock, XSOCK_ERR_SSLINV, XTRUE);
    if (pCert == NULL) return pSock->nFD;

    SSL_CTX *pCtx = pSock->pPrivate->pSSLCTX;
    SSL *pSSL = pSock->pPrivate->pSSL;

    if (pCert->nVerifyFlags > 0) SSL_CTX_set_verify(pCtx, pCert->nVerifyFlags, NULL);

    if (pSSL != NULL && xstrused(pCert->pHostName) && !SSL_set_tlsext_host_name(pSSL, pCert->pHostName))
        return XSock_SSLFail(pSock, XSOCK_ERR_SSLCNT, XTRUE);

    if (xstrused(pCert->pCaPath)) {
        if (SSL_CTX_load_verify_locations(pCtx, pCert->pCaPath, NULL) <= 0)
            return XSock_SSLFail(pSock, XSOCK_ERR_SSLCA, XTRUE);
        STACK_OF(X509_NAME) *pNames = SSL_load_client_CA_file(pCert->pCaPath);
        if (pNames != NULL) SSL_CTX_set_client_CA_list(pCtx, pNames);
    }

    if (xstrused(pCert->p12Path)) {
        /* A file that cannot be used is an error: carrying on would leave a server without certificate. */
        xsock_ssl_cert_t p12;
        if (XSock_LoadPKCS12(&p12, pCert->p12Path, pCert->p12Pass) < 0 || p12.pCert == NULL) {
            XSock_FreeSSLCert(&p12);
            return XSock_SSLFail(pSock, XSOCK_ERR_PKCS12, XTRUE);
        }

        xsock_status_t eStatus = XSOCK_ERR_NONE;
        if (SSL_CTX_use_certificate(pCtx, p12.pCert) <= 0)
            eStatus = XSOCK_ERR_SSLCRT;
        else if (p12.pKey != NULL && SSL_CTX_use_PrivateKey(pCtx, p12.pKey) <= 0)
            eStatus = XSOCK_ERR_SSLKEY;

        XSock_FreeSSLCert(&p12);
        if (eStatus != XSOCK_ERR_NONE) return XSock_SSLFail(pSock, eStatus, XTRUE);
        return pSock->nFD;
    }

    if (xstrused(pCert->pCertPath) &&
        SSL_CTX_use_certificate_file(pCtx, pCert->pCertPath, SSL_FILETYPE_PEM) <= 0)
        return XSock_SSLFail(pSock, XSOCK_ERR_SSLCRT, XTRUE);

    if (xstrused(pCert->pKeyPath) &&
        SSL_CTX_use_PrivateKey_file(pCtx, pCert->pKeyPath, SSL_FILETYPE_PEM) <= 0)
        return XSock_SSLFail(pSock, XSOCK_ERR_SSLKEY, XTRUE);

    if (xstrused(pCert->pCaPath) && (xstrused(pCert->pCertPath) || xstrused(pCert->pKeyPath)) &&
        !XSock_AddChainFile(pCtx, pCert->pCaPath))
        return XSock_SSLFail(pSock, XSOCK_ERR_SSLCA, XTRUE);

    return pSock->nFD;
}

XSTATUS XSock_LoadPKCS12(xsock_ssl_cert_t *pCert, const char *p12Path, const char *p12Pass) {
    if (pCert == NULL) return XSTDERR;
    pCert->nStatus = 0;
    pCert->pCert = NULL;
    pCert->pKey = NULL;
    pCert->pCa = NULL;
    if (!xstrused(p12Path)) return XSTDERR;

    FILE *pFile = fopen(p12Path, "rb");
    if (pFile == NULL) return XSTDERR;
    PKCS12 *p12 = d2i_PKCS12_fp(pFile, NULL);
    fclose(pFile);
    if (p12 == NULL) return XSTDERR;

    int nParsed = PKCS12_parse(p12, p12Pass, &pCert->pKey, &pCert->pCert, &pCert->pCa);
    PKCS12_free(p12);
    if (!nParsed) {
        XSock_FreeSSLCert(pCert);
        return XSTDERR;
    }

    pCert->nStatus = 1;
    return XSTDOK;
}

void XSock_FreeSSLCert(xsock_ssl_cert_t *pCert) {
    if (pCert == NULL) return;
    X509_free(pCert->pCert);
    EVP_PKEY_free(pCert->pKey);
    sk_X509_pop_free(pCert->pCa, X509_free);
    pCert->pCert = NULL;
    pCert->pKey = NULL;
    pCert->pCa = NULL;
    pCert->nStatus = 0;
}

int XSock_SSLRead(xsock_t *pSock, void *pData, size_t nSize, xbool_t nExact) {
    if (pSock == NULL) return XSTDERR;
    if (pSock->nFD == XSOCK_INVALID) {
        if (pSock->eStatus == XSOCK_ERR_NONE) pSock->eStatus = XSOCK_ERR_INVALID;
        return XSTDERR;
    }

    pSock->eStatus = XSOCK_ERR_NONE;
    if (pData == NULL || nSize == 0) return 0;
    if (pSock->pPrivate == NULL || pSock->pPrivate->pSSL == NULL) {
        XSock_SSLFail(pSock, XSOCK_ERR_SSLINV, XTRUE);
        return XSTDERR;
    }

    SSL *pSSL = pSock->pPrivate->pSSL;
    xbool_t bNonBlock = (pSock->nFlags & XSOCK_NB) ? XTRUE : XFALSE;
    int nTotal = (int)XSTD_MIN(nSize, (size_t)INT32_MAX);
    uint8_t *pBytes = (uint8_t *)pData;
    int nCount = 0;

    /* With read-ahead the session may hold whole records that are not decrypted yet: they are taken
     * into this read too, since no poll will announce them. */
    while (nCount < nTotal) {
        if (nCount != 0 && !nExact && !SSL_has_pending(pSSL)) return nCount;

        /* A blocking read that would wait is not begun once a stop was asked for. */
        if (!bNonBlock && !SSL_has_pending(pSSL) && XSock_StopRequested()) {
            errno = EINTR;
            XSock_SSLFail(pSock, XSOCK_ERR_SSLREAD, XFALSE);
            return nCount > 0 ? nCount : XSTDERR;
        }
        ERR_clear_error();
        int nResult = SSL_read(pSSL, pBytes + nCount, nTotal - nCount);
        if (nResult > 0) {
            nCount += nResult;
            if (bNonBlock && !SSL_has_pending(pSSL)) return nCount;
            continue;
        }

        int nError = SSL_get_error(pSSL, nResult);
        if (nError == SSL_ERROR_WANT_READ && !bNonBlock && XSock_TimedOut()) nError = SSL_ERROR_SYSCALL;

        xsock_status_t eStatus;
        if (nError == SSL_ERROR_WANT_READ) {
            /* Only part of the next record was read ahead: what came before it is a complete read. */
            pSock->eStatus = nCount > 0 && bNonBlock ? XSOCK_ERR_NONE : XSOCK_WANT_READ;
            if (bNonBlock) return nCount;
            continue;
        } else if (nError == SSL_ERROR_WANT_WRITE) {
            pSock->eStatus = XSOCK_WANT_WRITE;
            return nCount;
        } else if (nError == SSL_ERROR_ZERO_RETURN || (nError == SSL_ERROR_SYSCALL && nResult == 0)) {
            XSock_SSLFail(pSock, XSOCK_EOF, XFALSE);
            return nCount;
        } else if (nError == SSL_ERROR_SSL) {
            eStatus = XSOCK_ERR_SSLERR;
        } else {
            eStatus = XSOCK_ERR_SSLREAD;
        }

        /* No close notice goes to a peer that failed at the TLS or the system level. */
        xbool_t bNotify = nError != SSL_ERROR_SSL && nError != SSL_ERROR_SYSCALL;
        XSock_SSLFail(pSock, eStatus, bNotify);
        return XSTDERR;
    }

    return nCount;
}

int XSock_SSLWrite(xsock_t *pSock, const void *pData, size_t nLength) {
    if (pSock == NULL) return XSTDERR;
    if (pSock->nFD == XSOCK_INVALID) {
        if (pSock->eStatus == XSOCK_ERR_NONE) pSock->eStatus = XSOCK_ERR_INVALID;
        return XSTDERR;
    }

    pSock->eStatus = XSOCK_ERR_NONE;
    if (pData == NULL || nLength == 0) return 0;
    if (pSock->pPrivate == NULL || pSock->pPrivate->pSSL == NULL) {
        XSock_SSLFail(pSock, XSOCK_ERR_SSLINV, XTRUE);
        return XSTDERR;
    }

    SSL *pSSL = pSock->pPrivate->pSSL;
    xbool_t bNonBlock = (pSock->nFlags & XSOCK_NB) ? XTRUE : XFALSE;
    const uint8_t *pBytes = (const uint8_t *)pData;
    size_t nWritten = 0;

    while (nWritten < nLength) {
        int nPart = (int)XSTD_MIN(nLength - nWritten, (size_t)INT32_MAX);
        ERR_clear_error();
        int nResult = SSL_write(pSSL, pBytes + nWritten, nPart);
        if (nResult > 0) {
            nWritten += (size_t)nResult;
            if (bNonBlock) return (int)nWritten;
            continue;
        }

        int nError = SSL_get_error(pSSL, nResult);
        if (nError == SSL_ERROR_WANT_WRITE && !bNonBlock && XSock_TimedOut()) nError = SSL_ERROR_SYSCALL;

        if (nError == SSL_ERROR_WANT_READ) {
            pSock->eStatus = XSOCK_WANT_READ;
            return (int)nWritten;
        }
        if (nError == SSL_ERROR_WANT_WRITE) {
            pSock->eStatus = XSOCK_WANT_WRITE;
            if (bNonBlock) return (int)nWritten;
            continue;
        }

        if (nError == SSL_ERROR_SSL || nError == SSL_ERROR_SYSCALL)
            XSock_SSLFail(pSock, XSOCK_ERR_SYSCALL, XFALSE);
        else
            XSock_SSLFail(pSock, XSOCK_ERR_SSLWRITE, XTRUE);
        return nResult;
    }

    return (int)nWritten;
}

SSL_CTX *XSock_GetSSLCTX(xsock_t *pSock) {
    if (pSock == NULL || pSock->pPrivate == NULL) return NULL;
    return pSock->pPrivate->pSSLCTX;
}

SSL *XSock_GetSSL(xsock_t *pSock) {
    if (pSock == NULL || pSock->pPrivate == NULL) return NULL;
    return pSock->pPrivate->pSSL;
}

size_t XSock_LastSSLError(char *pDst, size_t nSize) {
    if (pDst == NULL || nSize == 0) return 0;
    pDst[0] = '\0';

    BIO *pBio = BIO_new(BIO_s_mem());
    if (pBio == NULL) return 0;
    ERR_print_errors(pBio);

    char *pText = NULL;
    long nLength = BIO_get_mem_data(pBio, &pText);
    size_t nCopy = 0;
    if (nLength > 0 && pText != NULL) {
        size_t nText = (size_t)nLength;
        nCopy = nText <= nSize ? nText - 1 : nSize - 1;
        memcpy(pDst, pText, nCopy);
        pDst[nCopy] = '\0';
    }

    BIO_free(pBio);
    return nCopy;
}
