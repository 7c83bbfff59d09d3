/*
 * URL links: a URL taken apart into fixed-size, always terminated text fields that the socket and
 * HTTP code use directly, with the scheme's well-known port filled in when the text names none.
 * "unix:" followed by a socket path describes a local-domain endpoint. The XAddr_ functions ask for
 * the machine's own addresses.
 */
#ifndef NUVREK_ADDR_H
#define NUVREK_ADDR_H

#include "xstd.h"

#define XLINK_URI_MAX 2048
#define XLINK_NAME_MAX 256
#define XLINK_FILE_MAX 1024

typedef struct XLink {
    int nPort;
    char sUri[XLINK_URI_MAX];
    char sHost[XLINK_NAME_MAX];
    char sAddr[XLINK_NAME_MAX];
    char sUser[XLINK_NAME_MAX];
    char sPass[XLINK_NAME_MAX];
    char sFile[XLINK_FILE_MAX];
    char sProtocol[XLINK_NAME_MAX];
} xlink_t;

/* One row of the default-port table; nRange is the name's length plus its terminator. */
typedef struct XProtocolPorts {
    const char *pProtocol;
    uint16_t nPort;
    size_t nRange;
} xprotocol_ports_t;

/* Port 0 and every text empty. */
void XLink_Init(xlink_t *pLink);
/* Fills the link from a URL. -1 (with the assertion line) for a null link or an empty text; any
 * other text yields some link and 1. Texts that begin with "unix:" in any case go to XLink_ParseUnix. */
int XLink_Parse(xlink_t *pLink, const char *pInput);
/* "unix:" or "unix://", the socket path, then an optional "?", "#" or ":/" and the path of the link.
 * -1 when nothing usable follows the prefix. */
int XLink_ParseUnix(xlink_t *pLink, const char *pInput);

/* The scheme's well-known port, -1 for an empty text or a scheme not in the table. A scheme that is a
 * leading part of a name in the table matches it (the first such row wins). */
int XAddr_GetDefaultPort(const char *pProtocol);
/* The local IPv4 address used to reach pDNS (dotted text): 16, or -1 when it cannot be found. */
int XAddr_GetIP(const char *pDNS, char *pAddr, int nSize);
/* Interface queries are not available on this platform: they write zero addresses and return the
 * length written. */
int XAddr_GetIFCIP(const char *pIFace, char *pAddr, int nSize);
int XAddr_GetIFCMac(const char *pIFace, char *pAddr, int nSize);
int XAddr_GetMAC(char *pAddr, int nSize);

#endif /* NUVREK_ADDR_H */
