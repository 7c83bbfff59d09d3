/*
 * Common functions of the client. The private-object work goes through the platform layer of
 * xpriv (mode 0700 directories, exclusive 0600 files, rename); this file keeps the order of the
 * steps and their messages.
 */
#include "common.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cctype>
#include <cerrno>

#include "check.h"
#include "data/str.h"
#include "net/addr.h"
#include "sys/log.h"
#include "sys/xfs.h"
#include "sys/xpriv.h"

static size_t Corvalinth_TrimSlashes(char *pPath) {
    size_t nLength = strlen(pPath);
    while (nLength > 1 && pPath[nLength - 1] == '/') pPath[--nLength] = '\0';
    return nLength;
}

/* True when the directory's own parent is the configuration base folder. */
static xbool_t Corvalinth_IsBelowConfigBase(const char *pDir) {
    char sBase[CORVALINTH_PATH_MAX], sParent[CORVALINTH_PATH_MAX];
    if (XPriv_GetConfigBase(sBase, sizeof(sBase)) == 0) return XFALSE;
    xstrncpy(sParent, sizeof(sParent), pDir);
    Corvalinth_TrimSlashes(sParent);
    char *pSlash = strrchr(sParent, '/');
    if (pSlash == NULL || pSlash == sParent) return XFALSE;
    *pSlash = '\0';
    Corvalinth_TrimSlashes(sParent);
    Corvalinth_TrimSlashes(sBase);
    return xstrcmp(sParent, sBase);
}

xbool_t Corvalinth_EnsurePrivateFileParent(const char *pPath) {
    CORVALINTH_CHECK(xstrused(pPath), XFALSE);

    char sDir[CORVALINTH_PATH_MAX];
    /* A cut copy would end at some other separator and make a directory nobody asked for. */
    if (strnlen(pPath, sizeof(sDir)) >= sizeof(sDir)) return XFALSE;
    xstrncpy(sDir, sizeof(sDir), pPath);
    char *pSlash = strrchr(sDir, '/');
    char *pBack = strrchr(sDir, '\\');
    char *pSep = (pBack != NULL && (pSlash == NULL || pBack > pSlash)) ? pBack : pSlash;

    if (pSep == NULL || pSep == sDir) return XTRUE;
    *pSep = '\0';
    size_t nLength = strlen(sDir);
    if (nLength == 0 || xstrcmp(sDir, ".") || (nLength == 2 && sDir[1] == ':')) return XTRUE;

    XSTATUS nValid = XDir_Valid(sDir);
    if (nValid >= 0) return nValid > 0 ? XTRUE : XFALSE;

    /* Only the last level is made, but below the per-user configuration folder, which a fresh
     * home may lack: that one the platform makes first. */
    if (Corvalinth_IsBelowConfigBase(sDir)) XPriv_MakeConfigBase();
    if (XPriv_MakeDir(sDir) >= 0) return XTRUE;
    XLog_Display(XLOG_ERROR, XTRUE, "Failed to create private directory: dir(%s), error(%lu)", sDir,
                 (unsigned long)errno);
    return XFALSE;
}

/* Opens a new temporary file beside the target; the descriptor, or -1 when no name could be had. */
static int Corvalinth_OpenPrivateTemp(const char *pPath, char *pTemp, size_t nSize) {
    for (int i = 0; i < CORVALINTH_TMP_ATTEMPTS; i++) {
        uint8_t rnd[6];
        if (RAND_bytes(rnd, sizeof(rnd)) != 1) return -1;

        int nLength = snprintf(pTemp, nSize, "%s.tmp.%02x%02x%02x%02x%02x%02x", pPath, rnd[0], rnd[1], rnd[2],
                               rnd[3], rnd[4], rnd[5]);
        if (nLength < 0 || (size_t)nLength >= nSize) return -1;

        int nFD = -1;
        XSTATUS nStatus = XPriv_CreateFile(pTemp, &nFD);
        if (nStatus > 0) return nFD;
        if (nStatus < 0) return -1;
        /* A stale file of the same name: draw another. */
    }
    return -1;
}

xbool_t Corvalinth_WritePrivateFile(const char *pPath, const uint8_t *pData, size_t nLength) {
    CORVALINTH_CHECK(xstrused(pPath) && pData != NULL && nLength > 0, XFALSE);

    /* Never write through a link: the file it points to may belong to anyone. */
    if (XPriv_IsLink(pPath)) return XFALSE;
    if (!Corvalinth_EnsurePrivateFileParent(pPath)) return XFALSE;

    char sTemp[CORVALINTH_PATH_MAX];
    int nFD = Corvalinth_OpenPrivateTemp(pPath, sTemp, sizeof(sTemp));
    if (nFD < 0) return XFALSE;

    if (XPriv_WriteAll(nFD, pData, nLength) < 0 || XPriv_Sync(nFD) < 0) {
        XPriv_Close(nFD);
        XPriv_Remove(sTemp);
        return XFALSE;
    }
    if (XPriv_Close(nFD) < 0 || XPriv_Replace(sTemp, pPath) < 0) {
        XPriv_Remove(sTemp);
        return XFALSE;
    }
    return XTRUE;
}

void Corvalinth_PathToSlash(char *pPath) {
    CORVALINTH_CHECK_VOID(pPath != NULL);
    for (char *p = pPath; *p; p++)
        if (*p == '\\') *p = '/';
}

size_t Corvalinth_GetHomeDir(char *pHome, size_t nSize) {
    CORVALINTH_CHECK(pHome != NULL && nSize > 0, 0);
    pHome[0] = '\0';

    const char *pProfile = getenv("USERPROFILE");
    const char *pDrive = getenv("HOMEDRIVE");
    const char *pHomePath = getenv("HOMEPATH");
    const char *pHomeEnv = getenv("HOME");
    size_t nLength = 0;

    if (xstrused(pProfile)) nLength = xstrncpy(pHome, nSize, pProfile);
    if (!nLength && xstrused(pDrive) && xstrused(pHomePath))
        nLength = xstrncpyf(pHome, nSize, "%s%s", pDrive, pHomePath);
    /* This platform's own variable, when neither of the others is set. */
    if (!nLength && xstrused(pHomeEnv)) nLength = xstrncpy(pHome, nSize, pHomeEnv);

    Corvalinth_PathToSlash(pHome);
    return nLength;
}

size_t Corvalinth_GetUserName(char *pName, size_t nSize) {
    CORVALINTH_CHECK(pName != NULL && nSize > 0, 0);
    pName[0] = '\0';

    char sUser[256];
    if (XPriv_GetUserName(sUser, sizeof(sUser)) > 0) return xstrncpy(pName, nSize, sUser);

    const char *pEnv = getenv("USERNAME");
    if (!xstrused(pEnv)) return 0;
    return xstrncpy(pName, nSize, pEnv);
}

char *Corvalinth_JumpWiteSpace(char *pText) {
    CORVALINTH_CHECK(pText != NULL, pText);
    while (*pText && isspace((unsigned char)*pText)) pText++;
    return pText;
}

char *Corvalinth_SkipToken(char *pText) {
    CORVALINTH_CHECK(pText != NULL, pText);
    while (*pText && !isspace((unsigned char)*pText)) pText++;
    return pText;
}

void Corvalinth_TrimStringRight(char *pText) {
    CORVALINTH_CHECK_VOID(pText != NULL);
    size_t nLength = strlen(pText);
    while (nLength > 0 && isspace((unsigned char)pText[nLength - 1])) pText[--nLength] = '\0';
}

int Corvalinth_RemoveNewLine(char *pText, size_t *pLength) {
    CORVALINTH_CHECK(pText != NULL && pLength != NULL, -1);
    if (*pLength == 0) return -1;

    size_t nLength = *pLength;
    if (pText[nLength - 1] == '\n') {
        pText[--nLength] = '\0';
        if (nLength > 0 && pText[nLength - 1] == '\r') pText[--nLength] = '\0';
    } else if (pText[nLength - 1] == '\r') {
        pText[--nLength] = '\0';
    }

    *pLength = nLength;
    return (int)nLength;
}

int Corvalinth_FindCRLF(const uint8_t *pData, size_t nLength, size_t *pOffset) {
    CORVALINTH_CHECK(pData != NULL, 0);
    if (nLength < 2) return 0;
    for (size_t i = 0; i + 1 < nLength; i++) {
        if (pData[i] == '\r' && pData[i + 1] == '\n') {
            if (pOffset != NULL) *pOffset = i;
            return 1;
        }
    }
    return 0;
}

int Corvalinth_ParseI64(const char *pData, size_t nLength, int64_t *pValue) {
    CORVALINTH_CHECK(pData != NULL && pValue != NULL, 0);
    if (nLength == 0 || nLength > 63) return 0;

    char sNumber[64];
    memcpy(sNumber, pData, nLength);
    sNumber[nLength] = '\0';

    char *pEnd = NULL;
    errno = 0;
    long long nValue = strtoll(sNumber, &pEnd, 10);
    if (errno == ERANGE || pEnd == sNumber || *pEnd != '\0') return 0;

    *pValue = (int64_t)nValue;
    return 1;
}

size_t Corvalinth_GetQueryValue(const char *pUri, const char *pKey, char *pValue, size_t nSize) {
    CORVALINTH_CHECK(pValue != NULL && nSize > 0, 0);
    pValue[0] = '\0';
    if (!xstrused(pUri) || !xstrused(pKey)) return 0;

    const char *pQuery = strchr(pUri, '?');
    if (pQuery == NULL || !*++pQuery) return 0;
    size_t nKey = strlen(pKey);

    const char *p = pQuery;
    while (*p) {
        while (*p == '&') p++;
        if (!*p) break;
        const char *pEnd = strchr(p, '&');
        size_t nParam = pEnd != NULL ? (size_t)(pEnd - p) : strlen(p);

        if (nParam > nKey + 1 && !strncmp(p, pKey, nKey) && p[nKey] == '=')
            return xstrncpys(pValue, nSize, p + nKey + 1, nParam - nKey - 1);
        p += nParam;
    }
    return 0;
}

xbool_t Corvalinth_IsAPIEndpointAllowed(const char *pUrl) {
    if (!xstrused(pUrl)) return XFALSE;

    xlink_t link;
    if (XLink_Parse(&link, pUrl) < 0) return XFALSE;
    /* The host field of "https://" is ":443" (the default port appended to nothing); only the
     * address part shows whether a host was named. */
    if (!xstrused(link.sHost) || !xstrused(link.sAddr) || link.nPort == 0) return XFALSE;

    char sScheme[XLINK_NAME_MAX];
    xstrncase(sScheme, sizeof(sScheme), XSTR_LOWER, link.sProtocol);
    return xstrcmp(sScheme, "https");
}
