#include "devices.h"

#include <openssl/rand.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "check.h"
#include "common.h"
#include "data/str.h"
#include "sys/log.h"
#include "sys/xpriv.h"

#define CORVALINTH_DEVICES_TMP_ATTEMPTS 16

void Corvalinth_ClearDevicePair(xmap_pair_t *pPair) {
    if (pPair == NULL) return;
    free(pPair->pKey);
    free(pPair->pData);
    pPair->pKey = NULL;
    pPair->pData = NULL;
}

static const char *Corvalinth_Devices_FieldRefusal(const char *pField) {
    if (!xstrused(pField)) return "it is empty";
    size_t nLength = 0;
    for (const char *p = pField; *p; p++, nLength++)
        if (isspace((unsigned char)*p))
            return "it holds white space, which separates a line's name from its id";
    return nLength >= CORVALINTH_DEVICE_FIELD_MAX ? "it is 256 bytes or longer" : NULL;
}

const char *Corvalinth_Devices_Refusal(const char *pName, const char *pDeviceID) {
    static thread_local char sReason[128];
    const char *pWhy = Corvalinth_Devices_FieldRefusal(pName);
    const char *pWhat = "name";
    if (pWhy == NULL) {
        pWhy = Corvalinth_Devices_FieldRefusal(pDeviceID);
        pWhat = "id";
    }
    if (pWhy == NULL) return NULL;
    xstrncpyf(sReason, sizeof(sReason), "the device %s cannot be kept in the list: %s", pWhat, pWhy);
    return sReason;
}

xbool_t Corvalinth_Devices_Add(xmap_t *pDevices, const char *pName, const char *pDeviceID, xbool_t bReplace) {
    CORVALINTH_CHECK(pDevices != NULL, XFALSE);
    if (!xstrused(pName) || !xstrused(pDeviceID)) return XFALSE;
    /* Stored, such a pair would be read back as another one: "My box  dev-1" as "My" for "box". */
    const char *pRefusal = Corvalinth_Devices_Refusal(pName, pDeviceID);
    if (pRefusal != NULL) {
        XLog_Display(XLOG_ERROR, XTRUE, "Device not added: %s", pRefusal);
        return XFALSE;
    }

    if (XMap_GetPair(pDevices, pName) != NULL) {
        if (!bReplace) {
            XLog_Display(XLOG_ERROR, XTRUE, "Duplicate device name in list: %s", pName);
            return XFALSE;
        }
        XMap_Remove(pDevices, pName);
    }

    char *pKey = xstrdup(pName);
    char *pValue = xstrdup(pDeviceID);
    if (pKey == NULL || pValue == NULL) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to duplicate device entry: %s  %s", pName, pDeviceID);
        free(pKey);
        free(pValue);
        return XFALSE;
    }

    if (XMap_Put(pDevices, pKey, pValue) != XMAP_OK) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to add device to map: %s  %s", pName, pDeviceID);
        free(pKey);
        free(pValue);
        return XFALSE;
    }
    return XTRUE;
}

typedef enum {
    CORVALINTH_LINE_PAIR = 0, /* a name and an id */
    CORVALINTH_LINE_SKIP,     /* blank, one field, or a field too long: dropped */
    CORVALINTH_LINE_FOREIGN,  /* more than two fields: no pair of ours, kept as it is */
} corvalinth_line_t;

/* Splits one line into its two fields in place. */
static corvalinth_line_t Corvalinth_Devices_ParseLine(char *pLine, char **ppName, char **ppID) {
    char *pName = Corvalinth_JumpWiteSpace(pLine);
    if (!*pName) return CORVALINTH_LINE_SKIP;

    char *pEnd = Corvalinth_SkipToken(pName);
    if ((size_t)(pEnd - pName) >= CORVALINTH_DEVICE_FIELD_MAX || !*pEnd) return CORVALINTH_LINE_SKIP;
    *pEnd = '\0';

    char *pID = Corvalinth_JumpWiteSpace(pEnd + 1);
    if (!*pID) return CORVALINTH_LINE_SKIP;
    pEnd = Corvalinth_SkipToken(pID);
    if ((size_t)(pEnd - pID) >= CORVALINTH_DEVICE_FIELD_MAX) return CORVALINTH_LINE_SKIP;
    /* A third field: the line is someone's name with blanks, and its first two words are no pair. */
    if (*pEnd && *Corvalinth_JumpWiteSpace(pEnd + 1)) return CORVALINTH_LINE_FOREIGN;
    *pEnd = '\0';

    Corvalinth_TrimStringRight(pName);
    Corvalinth_TrimStringRight(pID);
    *ppName = pName;
    *ppID = pID;
    return CORVALINTH_LINE_PAIR;
}

xbool_t Corvalinth_Devices_Load(xmap_t *pDevices, const char *pPath) {
    CORVALINTH_CHECK(pDevices != NULL, XFALSE);
    if (!xstrused(pPath) || !XPath_Exists(pPath)) return XFALSE;

    xfile_t file;
    if (XFile_Open(&file, pPath, "r", NULL) < 0) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to open device list: %s (%s)", pPath, strerror(errno));
        return XFALSE;
    }

    char sLine[CORVALINTH_DEVICE_LINE_MAX];
    unsigned nLine = 0;
    while (XFile_GetLine(&file, sLine, sizeof(sLine)) > 0) {
        nLine++;
        char *pName = NULL, *pID = NULL;
        corvalinth_line_t eLine = Corvalinth_Devices_ParseLine(sLine, &pName, &pID);
        if (eLine == CORVALINTH_LINE_FOREIGN)
            XLog_Display(XLOG_WARN, XTRUE,
                         "Device list %s, line %u: more than a name and an id; the line is left out and kept",
                         pPath, nLine);
        if (eLine != CORVALINTH_LINE_PAIR) continue;
        if (!Corvalinth_Devices_Add(pDevices, pName, pID, XTRUE))
            XLog_Display(XLOG_ERROR, XTRUE, "Failed to add device from list: %s  %s", pName, pID);
    }

    XFile_Close(&file);
    return XMap_UsedSize(pDevices) > 0 ? XTRUE : XFALSE;
}

xbool_t Corvalinth_Devices_Search(xmap_t *pDevices, const char *pName, char *pDeviceID, size_t nSize) {
    CORVALINTH_CHECK(pDevices != NULL && pDeviceID != NULL && nSize > 0, XFALSE);
    if (!xstrused(pName)) return XFALSE;

    const char *pID = (const char *)XMap_Get(pDevices, pName);
    if (pID == NULL) return XFALSE;
    if (!xstrused(pID)) {
        XLog_Display(XLOG_ERROR, XTRUE, "Invalid device ID for device '%s'", pName);
        return XFALSE;
    }

    xstrncpy(pDeviceID, nSize, pID);
    return XTRUE;
}

int Corvalinth_Devices_WriteIt(xmap_pair_t *pPair, void *pCtx) {
    xfile_t *pFile = (xfile_t *)pCtx;
    CORVALINTH_CHECK(pPair != NULL && pFile != NULL, XSTDERR);

    char sLine[CORVALINTH_DEVICE_LINE_MAX];
    size_t nLength = xstrncpyf(sLine, sizeof(sLine), "%s  %s\n", pPair->pKey ? pPair->pKey : "",
                               pPair->pData ? (const char *)pPair->pData : "");
    if (!nLength) return XSTDERR;

    /* One write per line; a short one is as bad as a failed one. */
    return XFile_Write(pFile, sLine, nLength) == (int)nLength ? XSTDOK : XSTDERR;
}

/* Opens a new temporary file beside the list; false when no name could be had. */
static xbool_t Corvalinth_Devices_OpenTemp(xfile_t *pFile, const char *pPath, char *pTemp, size_t nSize) {
    for (int i = 0; i < CORVALINTH_DEVICES_TMP_ATTEMPTS; i++) {
        uint8_t rnd[6];
        if (RAND_bytes(rnd, sizeof(rnd)) != 1) return XFALSE;
        int nLength = snprintf(pTemp, nSize, "%s.tmp.%02x%02x%02x%02x%02x%02x", pPath, rnd[0], rnd[1], rnd[2],
                               rnd[3], rnd[4], rnd[5]);
        if (nLength < 0 || (size_t)nLength >= nSize) return XFALSE;
        if (XFile_Open(pFile, pTemp, "cwe", NULL) >= 0) return XTRUE;
        if (errno != EEXIST) return XFALSE;
    }
    return XFALSE;
}

/* Copies the lines of the old list that Load left out as no pair of ours into the new one, so that
 * no save turns them into another entry or loses them. */
static xbool_t Corvalinth_Devices_KeepForeign(const char *pPath, xfile_t *pOut) {
    if (!XPath_Exists(pPath)) return XTRUE;
    xfile_t file;
    if (XFile_Open(&file, pPath, "r", NULL) < 0) return XFALSE;
    xbool_t bOk = XTRUE;
    char sLine[CORVALINTH_DEVICE_LINE_MAX], sCopy[CORVALINTH_DEVICE_LINE_MAX];
    int nLength;
    while (bOk && (nLength = XFile_GetLine(&file, sLine, sizeof(sLine))) > 0) {
        memcpy(sCopy, sLine, (size_t)nLength + 1);
        char *pName = NULL, *pID = NULL;
        if (Corvalinth_Devices_ParseLine(sCopy, &pName, &pID) != CORVALINTH_LINE_FOREIGN) continue;
        bOk = XFile_Write(pOut, sLine, (size_t)nLength) == nLength;
        if (bOk && sLine[nLength - 1] != '\n') bOk = XFile_Write(pOut, "\n", 1) == 1;
    }
    XFile_Close(&file);
    return bOk;
}

xbool_t Corvalinth_Devices_Write(xmap_t *pDevices, const char *pPath) {
    CORVALINTH_CHECK(pDevices != NULL, XFALSE);
    if (!xstrused(pPath) || XMap_UsedSize(pDevices) <= 0) return XFALSE;

    /* The list is written beside itself and renamed over the old one: truncating it first would
     * lose every device when a write stops early. */
    xfile_t file;
    char sTemp[CORVALINTH_PATH_MAX];
    /* On a fresh machine the private directory of the list does not exist yet. */
    if (!Corvalinth_EnsurePrivateFileParent(pPath)) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to create the device list's directory: %s (%s)", pPath,
                     strerror(errno));
        return XFALSE;
    }
    if (!Corvalinth_Devices_OpenTemp(&file, pPath, sTemp, sizeof(sTemp))) {
        CORVALINTH_FAIL();
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to open device list for writing: %s (%s)", pPath,
                     strerror(errno));
        return XFALSE;
    }

    xbool_t bWritten = Corvalinth_Devices_KeepForeign(pPath, &file) &&
                       XMap_Iterate(pDevices, Corvalinth_Devices_WriteIt, &file) == XMAP_OK;
    if (bWritten && XPriv_Sync(file.nFD) < 0) bWritten = XFALSE;
    int nFD = file.nFD;
    file.nFD = -1; /* closed here, where a late write error still shows */
    if (XPriv_Close(nFD) < 0) bWritten = XFALSE;

    if (!bWritten || XPriv_Replace(sTemp, pPath) < 0) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to write device list: %s (%s)", pPath, strerror(errno));
        XPriv_Remove(sTemp);
        return XFALSE;
    }
    return XTRUE;
}
