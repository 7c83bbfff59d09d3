/*
 * URL links and the machine's own addresses.
 */
#include "net/addr.h"

#include "data/hex.h"
#include "data/str.h"

#include <arpa/inet.h>
#include <cctype>
#include <climits>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// Row order matters because XAddr_GetDefaultPort takes the first row that fits. With "https" ahead
// of "http", the text "http" would match the first four bytes of "https" and get port 443 instead
// of 80.
static const xprotocol_ports_t g_defaultPorts[] = {
    {"ftp", 21, 4},    {"ssh", 22, 4},     {"smtp", 25, 5},     {"snmp", 161, 5}, {"http", 80, 5},
    {"https", 443, 6}, {"redis", 6379, 6}, {"rediss", 6379, 7}, {"ws", 80, 3},    {"wss", 443, 4},
};

/* Rewrites %XX in place; a decoded zero byte ends the text. */
static void XLink_DecodeInPlace(char *pText) {
    // Writing in place works because three source bytes become one, so pDst never passes pSrc. A
    // decoded byte is not looked at again: "%2541" becomes "%41", not "A".
    char *pDst = pText;
    for (const char *pSrc = pText; *pSrc;) {
        int nHigh = -1, nLow = -1;
        if (pSrc[0] == '%' && (nHigh = XHex_Value(pSrc[1])) >= 0 && (nLow = XHex_Value(pSrc[2])) >= 0) {
            *pDst = (char)(nHigh * 16 + nLow);
            if (*pDst == '\0') return;
            pDst++;
            pSrc += 3;
            continue;
        }
        *pDst++ = *pSrc++;
    }
    *pDst = '\0';
}

/* The last non-empty element of the path, empty when the path ends with '/'. */
static void XLink_SetFile(xlink_t *pLink) {
    // An empty path becomes "/" before the length is taken, since the next test reads the byte at
    // nLength - 1.
    if (!xstrused(pLink->sUri)) xstrncpy(pLink->sUri, sizeof(pLink->sUri), "/");
    size_t nLength = strlen(pLink->sUri);
    if (pLink->sUri[nLength - 1] == '/') return;
    const char *pLast = strrchr(pLink->sUri, '/');
    // A link from XLink_ParseUnix may start with '?' or '#' and hold no slash; then the whole text
    // is the file name.
    xstrncpy(pLink->sFile, sizeof(pLink->sFile), pLast != NULL ? pLast + 1 : pLink->sUri);
}

// Cuts each text at its first byte and leaves the bytes behind it as they were. Both parsers call
// it first, so a reused link keeps no field of the URL before.
void XLink_Init(xlink_t *pLink) {
    if (pLink == NULL) return;
    pLink->nPort = 0;
    pLink->sUri[0] = '\0';
    pLink->sHost[0] = '\0';
    pLink->sAddr[0] = '\0';
    pLink->sUser[0] = '\0';
    pLink->sPass[0] = '\0';
    pLink->sFile[0] = '\0';
    pLink->sProtocol[0] = '\0';
}

int XLink_Parse(xlink_t *pLink, const char *pInput) {
    XASSERT(pLink != NULL, XSTDERR);
    XLink_Init(pLink);
    XASSERT(xstrused(pInput), XSTDERR);
    if (xstrncasecmp(pInput, "unix:", 5)) return XLink_ParseUnix(pLink, pInput);

    const char *pPos = pInput;
    xbool_t bScheme = XFALSE;
    const char *pSep = strstr(pInput, "://");
    if (pSep != NULL && pSep > pInput) {
        xstrncpys(pLink->sProtocol, sizeof(pLink->sProtocol), pInput, (size_t)(pSep - pInput));
        // The port table is compared case-sensitively, so "HTTP" has to become "http" before the
        // lookup below.
        xstrcase(pLink->sProtocol, XSTR_LOWER);
        pPos = pSep + 3;
        bScheme = XTRUE;
    }

    /* The authority ends at the first '/' (or the end); only an at sign inside it marks a user part. */
    const char *pSlash = strchr(pPos, '/');
    size_t nAuthLen = pSlash != NULL ? (size_t)(pSlash - pPos) : strlen(pPos);
    const char *pAt = nAuthLen > 0 ? (const char *)memchr(pPos, '@', nAuthLen) : NULL;

    if (pAt != NULL && pAt > pPos) {
        char sUserPart[XLINK_NAME_MAX];
        xstrncpys(sUserPart, sizeof(sUserPart), pPos, (size_t)(pAt - pPos));
        char *pColon = strchr(sUserPart, ':');
        if (pColon != NULL) {
            // The split comes before the decoding, so an encoded separator stays part of its
            // field: "bob%3Ax:pw" gives the user "bob:x" and the password "pw".
            xstrncpy(pLink->sPass, sizeof(pLink->sPass), pColon + 1);
            *pColon = '\0';
        }
        xstrncpy(pLink->sUser, sizeof(pLink->sUser), sUserPart);
        XLink_DecodeInPlace(pLink->sUser);
        XLink_DecodeInPlace(pLink->sPass);
        pPos = pAt + 1;
    } else if (!bScheme && *pPos == '/') {
        pPos++;
    }

    // Searched again because pPos may have moved past the user part or a leading slash; for
    // "/host/x" the earlier result is the slash just skipped.
    pSlash = strchr(pPos, '/');
    if (pSlash != NULL && pSlash > pPos) {
        xstrncpys(pLink->sHost, sizeof(pLink->sHost), pPos, (size_t)(pSlash - pPos));
        xstrncpy(pLink->sUri, sizeof(pLink->sUri), pSlash);
    } else {
        xstrncpy(pLink->sHost, sizeof(pLink->sHost), pPos);
    }

    /* A colon in first place is part of the host, not a port separator. */
    size_t nAddrLen = strlen(pLink->sHost);
    char *pColon = pLink->sHost[0] ? strchr(pLink->sHost + 1, ':') : NULL;
    if (pColon != NULL) {
        nAddrLen = (size_t)(pColon - pLink->sHost);
        int nPort = 0;
        for (const char *pDigit = pColon + 1; isdigit((unsigned char)*pDigit); pDigit++) {
            // Stops taking digits before the int can overflow: the largest value let through is
            // 214748363, and ten times that plus 9 is 2147483639, still within INT_MAX.
            if (nPort > (INT_MAX - 9) / 10) break;
            nPort = nPort * 10 + (*pDigit - '0');
        }
        pLink->nPort = nPort;
    }
    xstrncpys(pLink->sAddr, sizeof(pLink->sAddr), pLink->sHost, nAddrLen);

    if (pLink->nPort == 0 && xstrused(pLink->sProtocol)) {
        int nDefault = XAddr_GetDefaultPort(pLink->sProtocol);
        if (nDefault > 0) {
            pLink->nPort = nDefault;
            xstrncat(pLink->sHost, sizeof(pLink->sHost), ":%d", nDefault);
        }
    }

    XLink_SetFile(pLink);
    return XSTDOK;
}

int XLink_ParseUnix(xlink_t *pLink, const char *pInput) {
    XASSERT(pLink != NULL, XSTDERR);
    XLink_Init(pLink);
    if (pInput == NULL) return XSTDERR;
    xstrncpy(pLink->sProtocol, sizeof(pLink->sProtocol), "unix");

    const char *pPath = pInput;
    if (xstrncmp(pPath, "unix://", 7))
        pPath += 7;
    else if (xstrncmp(pPath, "unix:", 5))
        pPath += 5;
    if (!xstrused(pPath)) return XSTDERR;

    size_t nPathLen = 0;
    const char *pRest = NULL;
    for (; pPath[nPathLen]; nPathLen++) {
        char c = pPath[nPathLen];
        if (c == '?' || c == '#') {
            pRest = pPath + nPathLen;
            break;
        }
        // A colon splits only when a slash follows, and the colon itself is dropped:
        // "unix:/run/a.sock:/v1/info" gives the host "/run/a.sock", the link path "/v1/info" and
        // the file "info".
        if (c == ':' && pPath[nPathLen + 1] == '/') {
            pRest = pPath + nPathLen + 1;
            break;
        }
    }
    if (nPathLen == 0) return XSTDERR;

    xstrncpys(pLink->sHost, sizeof(pLink->sHost), pPath, nPathLen);
    xstrncpy(pLink->sAddr, sizeof(pLink->sAddr), pLink->sHost);
    if (pRest != NULL) xstrncpy(pLink->sUri, sizeof(pLink->sUri), pRest);
    XLink_SetFile(pLink);
    return XSTDOK;
}

int XAddr_GetDefaultPort(const char *pProtocol) {
    if (!xstrused(pProtocol)) return XSTDERR;
    size_t nLength = strlen(pProtocol);
    for (const xprotocol_ports_t &row : g_defaultPorts) {
        // nRange includes the terminator, so a longer scheme fails on a shorter name: "https"
        // against "http" compares five bytes and differs at the fifth.
        size_t nCmp = XSTD_MIN(nLength, row.nRange);
        if (strncmp(pProtocol, row.pProtocol, nCmp) == 0) return row.nPort;
    }
    return XSTDERR;
}

int XAddr_GetIP(const char *pDNS, char *pAddr, int nSize) {
    if (!xstrused(pDNS) || pAddr == NULL || nSize <= 0) return XSTDERR;
    struct sockaddr_in dnsAddr;
    memset(&dnsAddr, 0, sizeof(dnsAddr));
    dnsAddr.sin_family = AF_INET;
    dnsAddr.sin_port = htons(53);
    // Accepts dotted IPv4 text and nothing else; a host name fails here, as no lookup is made.
    if (inet_pton(AF_INET, pDNS, &dnsAddr.sin_addr) != 1) return XSTDERR;

    /* Connecting a datagram socket sends nothing; it only makes the kernel pick the route. */
    int nFD = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (nFD < 0) return XSTDERR;

    struct sockaddr_in localAddr;
    socklen_t nLen = sizeof(localAddr);
    char sText[INET_ADDRSTRLEN];
    // The connect has to come first, since an unconnected socket has no chosen local address to
    // report.
    if (connect(nFD, (struct sockaddr *)&dnsAddr, sizeof(dnsAddr)) < 0 ||
        getsockname(nFD, (struct sockaddr *)&localAddr, &nLen) < 0 ||
        inet_ntop(AF_INET, &localAddr.sin_addr, sText, sizeof(sText)) == NULL) {
        close(nFD);
        return XSTDERR;
    }

    close(nFD);
    xstrncpy(pAddr, (size_t)nSize, sText);
    // A fixed success value, the size of INET_ADDRSTRLEN, and not the length of the stored text.
    return 16;
}

int XAddr_GetIFCIP(const char *pIFace, char *pAddr, int nSize) {
    (void)pIFace;
    if (pAddr == NULL || nSize <= 0) return 0;
    return (int)xstrncpy(pAddr, (size_t)nSize, "0.0.0.0");
}

int XAddr_GetIFCMac(const char *pIFace, char *pAddr, int nSize) {
    (void)pIFace;
    return XAddr_GetMAC(pAddr, nSize);
}

int XAddr_GetMAC(char *pAddr, int nSize) {
    if (pAddr == NULL || nSize <= 0) return 0;
    return (int)xstrncpy(pAddr, (size_t)nSize, "0:0:0:0:0:0");
}
