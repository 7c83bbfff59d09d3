#include "transfer.h"

#include "check.h"
#include "data/hex.h"
#include "data/str.h"
#include "sys/xrand.h"
#include "transfer_io.h"

#include <cctype>
#include <cerrno>
#include <ctime>
#include <string.h>

static uint32_t g_nTransferCounter = 0;

static const char *Corvalinth_Transfer_Text(const char *pText) {
    return xstrused(pText) ? pText : "N/A";
}

static corvalinth_pkg_file_t *Corvalinth_Transfer_FilePkg(corvalinth_pkg_t *pPkg) {
    if (pPkg == NULL || pPkg->pPackage == NULL || pPkg->header.eType != CORVALINTH_PKG_FILE) return NULL;
    return (corvalinth_pkg_file_t *)pPkg->pPackage;
}

/* The file thread goes first: it may be inside a read or write of the file. */
static void Corvalinth_Transfer_CloseFile(corvalinth_transfer_t *pTransfer) {
    Corvalinth_TransferIO_Stop(pTransfer->pIO);
    pTransfer->pIO = NULL;
    if (pTransfer->pFile == NULL) return;
    XFile_Close(pTransfer->pFile);
    free(pTransfer->pFile);
    pTransfer->pFile = NULL;
}

/* Ends a transfer that cannot complete, either way: its file is closed, and a partial inbound
 * content goes with it, so nothing unverified is ever left behind. The one failure path. */
static XSTATUS Corvalinth_Transfer_Fail(corvalinth_transfer_t *pTransfer, const char *pWhy) {
    xstrncpy(pTransfer->sFailure, sizeof(pTransfer->sFailure), pWhy);
    Corvalinth_Transfer_CloseFile(pTransfer);
    if (xstrused(pTransfer->sTempPath) && xunlink(pTransfer->sTempPath) < 0 && errno != ENOENT)
        XLog_Display(XLOG_WARN, XTRUE, "Failed to remove partial inbound transfer file: id(%s), errno(%d)",
                     Corvalinth_Transfer_Text(pTransfer->sId), errno);
    pTransfer->sTempPath[0] = '\0';
    pTransfer->eState = XTRANSFER_STATE_ERROR;
    return XSTDERR;
}

/* A write on the file thread failed (errno holds its error); chunks after it were never written. */
static XSTATUS Corvalinth_Transfer_WriteFailed(corvalinth_transfer_t *pTransfer) {
    const int nErr = errno;
    XLog_Display(XLOG_ERROR, XTRUE,
                 "Failed to write inbound transfer chunk: id(%s), path(%s), chunk(%u/%u), errno(%d)",
                 Corvalinth_Transfer_GetId(pTransfer), Corvalinth_Transfer_GetPath(pTransfer),
                 Corvalinth_TransferIO_Done(pTransfer->pIO), pTransfer->nTotalChunks, nErr);
    return Corvalinth_Transfer_Fail(pTransfer, strerror(nErr));
}

/* A name a terminal shows as it is: valid UTF-8 (the client's text throughout) with no C0 or C1
 * control, no DEL, and no bidirectional control (U+202A to U+202E, U+2066 to U+2069) that would
 * make it read as another name. Judged by code point: the bytes 0x80 to 0x9F are also the
 * continuation bytes of most letters outside ASCII. */
static xbool_t Corvalinth_Transfer_IsShowableName(const char *pName) {
    size_t nLeft = strlen(pName);
    while (nLeft > 0) {
        uint32_t nCode = 0;
        const size_t nLen = xutf8dec(pName, nLeft, &nCode);
        if (nLen == 0 || nCode < 0x20 || (nCode >= 0x7F && nCode <= 0x9F) ||
            (nCode >= 0x202A && nCode <= 0x202E) || (nCode >= 0x2066 && nCode <= 0x2069))
            return XFALSE;
        pName += nLen;
        nLeft -= nLen;
    }
    return XTRUE;
}

/* The directory part of a path ("." for a bare name), for the sync that makes its names durable. */
static void Corvalinth_Transfer_DirOf(const char *pPath, char *pDir, size_t nSize) {
    const char *pSlash = strrchr(pPath, '/');
    if (pSlash == NULL)
        xstrncpy(pDir, nSize, ".");
    else if (pSlash == pPath)
        xstrncpy(pDir, nSize, "/");
    else
        xstrncpys(pDir, nSize, pPath, (size_t)(pSlash - pPath));
}

/* Ends a run of chunks that came while nothing was being received: the rest of a refused or
 * failed file would otherwise give a line each. */
static void Corvalinth_Transfer_EndPassing(corvalinth_transfer_t *pTransfer) {
    if (pTransfer->nPassedChunks > 1)
        XLog_Display(
            XLOG_WARN, XTRUE,
            "Passed over transfer chunks while state is not receiving: id(%s), state(%s), chunks(%u)",
            Corvalinth_Transfer_GetId(pTransfer), Corvalinth_Transfer_StateToString(pTransfer->eState),
            pTransfer->nPassedChunks);
    pTransfer->nPassedChunks = 0;
}

static xbool_t Corvalinth_Transfer_IsSafeId(const char *pId) {
    size_t nLen = strnlen(pId, CORVALINTH_TRANSFER_ID_SIZE);
    if (nLen == 0 || nLen >= CORVALINTH_TRANSFER_ID_SIZE) return XFALSE;
    for (size_t i = 0; i < nLen; i++)
        if (!isalnum((unsigned char)pId[i]) && pId[i] != '-' && pId[i] != '_') return XFALSE;
    return XTRUE;
}

/* A fresh private name in the target's directory: ".corvpart-" and 16 random hex digits. */
static xbool_t Corvalinth_Transfer_TempPath(const char *pPath, char *pOut, size_t nSize) {
    uint8_t aRandom[8];
    if (XRand_Bytes(aRandom, sizeof(aRandom)) < 0) return XFALSE;
    const char *pSlash = strrchr(pPath, '/');
    int nDir = pSlash != NULL ? (int)(pSlash - pPath) + 1 : 0;
    char sHex[2 * sizeof(aRandom) + 1];
    XHex_Encode(sHex, aRandom, sizeof(aRandom), XHEX_LOWER);
    return (size_t)nDir + strlen(".corvpart-") + strlen(sHex) < nSize &&
           xstrncpyf(pOut, nSize, "%.*s.corvpart-%s", nDir, pPath, sHex) > 0;
}

static void Corvalinth_Transfer_Reset(corvalinth_transfer_t *pTransfer) {
    memset(pTransfer, 0, sizeof(*pTransfer));
    pTransfer->nChunkSize = CORVALINTH_TRANSFER_CHUNK_SIZE;
}

static int Corvalinth_Transfer_Emit(corvalinth_file_send_fn fnSend, xjson_obj_t *pHeader,
                                    const uint8_t *pPayload, size_t nLength, void *pCtx) {
    int nStatus = fnSend(pHeader, pPayload, nLength, pCtx);
    XJSON_FreeObject(pHeader);
    return nStatus;
}

const char *Corvalinth_Transfer_StateToString(corvalinth_transfer_state_t eState) {
    switch (eState) {
        case XTRANSFER_STATE_IDLE:
            return "idle";
        case XTRANSFER_STATE_SENDING:
            return "sending";
        case XTRANSFER_STATE_RECEIVING:
            return "receiving";
        case XTRANSFER_STATE_DONE:
            return "done";
        case XTRANSFER_STATE_ERROR:
            return "error";
        case XTRANSFER_STATE_CANCELLED:
            return "cancelled";
        default:
            return "unknown";
    }
}

const char *Corvalinth_Transfer_GetId(const corvalinth_transfer_t *pTransfer) {
    return pTransfer != NULL ? Corvalinth_Transfer_Text(pTransfer->sId) : "N/A";
}

const char *Corvalinth_Transfer_GetPath(const corvalinth_transfer_t *pTransfer) {
    return pTransfer != NULL ? Corvalinth_Transfer_Text(pTransfer->sPath) : "N/A";
}

const char *Corvalinth_Transfer_GetName(const corvalinth_transfer_t *pTransfer) {
    return pTransfer != NULL ? Corvalinth_Transfer_Text(pTransfer->sName) : "N/A";
}

void Corvalinth_Transfer_GenerateId(char *pId, size_t nSize) {
    if (pId == NULL || nSize == 0) return;
    uint32_t nCounter = ++g_nTransferCounter;
    xstrncpyf(pId, nSize, "%08x%04x%04x", (unsigned)((uint64_t)time(NULL) & 0xffffffffu),
              (unsigned)(rand() & 0xffff), (unsigned)(nCounter & 0xffff));
}

void Corvalinth_Transfer_SHA256ToHex(const uint8_t *pDigest, char *pHex, size_t nSize) {
    if (pDigest == NULL || pHex == NULL || nSize < CORVALINTH_TRANSFER_HEX_SIZE) return;
    XHex_Encode(pHex, pDigest, XSHA256_DIGEST_SIZE, XHEX_LOWER);
}

xbool_t Corvalinth_Transfer_IsSHA256Hex(const char *pHex) {
    if (pHex == NULL || strnlen(pHex, 2 * XSHA256_DIGEST_SIZE + 1) != 2 * XSHA256_DIGEST_SIZE) return XFALSE;
    for (size_t i = 0; i < 2 * XSHA256_DIGEST_SIZE; i++)
        if (!isxdigit((unsigned char)pHex[i])) return XFALSE;
    return XTRUE;
}

void Corvalinth_Transfer_ShortName(char *pOut, size_t nSize, const char *pName, size_t nMax, size_t nTail) {
    if (pOut == NULL || nSize == 0) return;
    const size_t nLength = pName != NULL ? strlen(pName) : 0;
    if (nMax >= nSize) nMax = nSize - 1;
    if (nLength <= nMax || nMax < nTail + strlen("\u2026")) {
        xstrncpy(pOut, nSize, pName != NULL ? pName : "");
        return;
    }
    /* A valid UTF-8 name: a cut before a byte that continues no character falls between two. */
    size_t nHead = nMax - nTail - strlen("\u2026"), nFrom = nLength - nTail;
    while (nHead > 0 && ((uint8_t)pName[nHead] & 0xC0) == 0x80) nHead--;
    while (nFrom < nLength && ((uint8_t)pName[nFrom] & 0xC0) == 0x80) nFrom++;
    xstrncpyf(pOut, nSize, "%.*s\u2026%s", (int)nHead, pName, pName + nFrom);
}

XSTATUS Corvalinth_Transfer_OpenDestination(corvalinth_transfer_t *pTransfer, const char *pPath) {
    if (pTransfer == NULL || !xstrused(pPath)) {
        errno = EINVAL;
        return XSTDERR;
    }

    xfile_t *pFile = (xfile_t *)malloc(sizeof(xfile_t));
    if (pFile == NULL) return XSTDERR;

    /* Create-exclusive never opens what is already there: no file is overwritten or truncated and
     * no symbolic link (dangling or not) is followed. Owner read and write only. */
    if (XFile_OpenM(pFile, pPath, "cew", S_IRUSR | S_IWUSR) < 0) {
        int nErrno = errno;
        free(pFile);
        errno = nErrno;
        return XSTDERR;
    }

    pTransfer->pFile = pFile;
    return XSTDOK;
}

void Corvalinth_Transfer_Init(corvalinth_transfer_t *pTransfer) {
    if (pTransfer == NULL) return;
    Corvalinth_Transfer_Reset(pTransfer);
}

void Corvalinth_Transfer_Destroy(corvalinth_transfer_t *pTransfer) {
    if (pTransfer == NULL) return;
    Corvalinth_Transfer_EndPassing(pTransfer);
    corvalinth_transfer_state_t eState = pTransfer->eState;
    if (eState == XTRANSFER_STATE_RECEIVING)
        Corvalinth_Transfer_Fail(pTransfer, "the session ended before it was complete");
    else
        Corvalinth_Transfer_CloseFile(pTransfer);
    Corvalinth_Transfer_Reset(pTransfer);
}

xbool_t Corvalinth_Transfer_IsActive(const corvalinth_transfer_t *pTransfer) {
    if (pTransfer == NULL) return XFALSE;
    return pTransfer->eState == XTRANSFER_STATE_SENDING || pTransfer->eState == XTRANSFER_STATE_RECEIVING;
}

xbool_t Corvalinth_Transfer_IsDone(const corvalinth_transfer_t *pTransfer) {
    if (pTransfer == NULL) return XFALSE;
    return pTransfer->eState == XTRANSFER_STATE_DONE || pTransfer->eState == XTRANSFER_STATE_ERROR ||
           pTransfer->eState == XTRANSFER_STATE_CANCELLED;
}

XSTATUS Corvalinth_Transfer_HandleStart(corvalinth_transfer_t *pTransfer, corvalinth_pkg_t *pPkg,
                                        const char *pDir) {
    corvalinth_pkg_file_t *pFilePkg = Corvalinth_Transfer_FilePkg(pPkg);
    CORVALINTH_CHECK(pTransfer != NULL && pFilePkg != NULL, XSTDERR);
    /* Whatever failed before is not this file's reason. */
    pTransfer->sFailure[0] = '\0';
    Corvalinth_Transfer_EndPassing(pTransfer);

    /* Only a bare name may come from the peer: anything else could land outside the directory. */
    const char *pName = pFilePkg->transfer.pFileName;
    xbool_t bBare = xstrused(pName) && strcmp(pName, ".") != 0 && strcmp(pName, "..") != 0 &&
                    strchr(pName, '/') == NULL && strchr(pName, '\\') == NULL;
    CORVALINTH_CHECK(bBare, XSTDERR);

    const char *pBase = xstrused(pDir) ? pDir : ".";
    char sPath[CORVALINTH_TRANSFER_PATH_SIZE];
    /* A path cut at the bound would name another file than the one announced. */
    CORVALINTH_CHECK(strlen(pBase) + 1 + strlen(pName) < sizeof(sPath), XSTDERR);
    xstrncpyf(sPath, sizeof(sPath), "%s/%s", pBase, pName);

    return Corvalinth_Transfer_HandleStartPath(pTransfer, pPkg, sPath);
}

XSTATUS Corvalinth_Transfer_HandleStartPath(corvalinth_transfer_t *pTransfer, corvalinth_pkg_t *pPkg,
                                            const char *pPath) {
    corvalinth_pkg_file_t *pFilePkg = Corvalinth_Transfer_FilePkg(pPkg);
    CORVALINTH_CHECK(pTransfer != NULL && pFilePkg != NULL, XSTDERR);
    CORVALINTH_CHECK(xstrused(pPath), XSTDERR);
    pTransfer->sFailure[0] = '\0';
    Corvalinth_Transfer_EndPassing(pTransfer);

    const corvalinth_pkg_transfer_t *pInfo = &pFilePkg->transfer;
    if (!xstrused(pInfo->pTransferId) || !xstrused(pInfo->pFileName)) {
        XLog_Display(XLOG_ERROR, XTRUE,
                     "Inbound transfer start is missing transfer id or file name: path(%s)", pPath);
        return XSTDERR;
    }

    if (!Corvalinth_Transfer_IsSafeId(pInfo->pTransferId) ||
        !Corvalinth_Transfer_IsShowableName(pInfo->pFileName)) {
        XLog_Display(XLOG_ERROR, XTRUE, "Inbound transfer start has an unusable transfer id or file name");
        return XSTDERR;
    }

    if (pInfo->nChunks == 0 && pInfo->nFileSize != 0) {
        XLog_Display(XLOG_ERROR, XTRUE,
                     "Inbound transfer start has invalid zero-chunk payload: id(%s), path(%s), bytes(%llu)",
                     pInfo->pTransferId, pPath, (unsigned long long)pInfo->nFileSize);
        return XSTDERR;
    }

    /* The announced size must fit the announced chunks, so both bound what is written. */
    if (pInfo->nChunkSize > CORVALINTH_TRANSFER_CHUNK_SIZE ||
        pInfo->nFileSize > (uint64_t)pInfo->nChunks * CORVALINTH_TRANSFER_CHUNK_SIZE) {
        XLog_Display(
            XLOG_ERROR, XTRUE,
            "Inbound transfer start announces more than its chunks hold: id(%s), chunks(%u), bytes(%llu)",
            pInfo->pTransferId, pInfo->nChunks, (unsigned long long)pInfo->nFileSize);
        return XSTDERR;
    }

    /* The file under way is lost to this one: its name stays for the line that tells so. */
    char sReplaced[CORVALINTH_TRANSFER_NAME_SIZE] = "";
    if (pTransfer->eState == XTRANSFER_STATE_RECEIVING)
        xstrncpy(sReplaced, sizeof(sReplaced), pTransfer->sName);
    Corvalinth_Transfer_Destroy(pTransfer);
    xstrncpy(pTransfer->sReplaced, sizeof(pTransfer->sReplaced), sReplaced);

    xstrncpy(pTransfer->sId, sizeof(pTransfer->sId), pInfo->pTransferId);
    /* A name longer than the record holds cannot be created anyway: what it keeps is for the
     * lines that tell of its refusal. */
    Corvalinth_Transfer_ShortName(pTransfer->sName, sizeof(pTransfer->sName), pInfo->pFileName,
                                  CORVALINTH_TRANSFER_NAME_SIZE - 1, CORVALINTH_TRANSFER_NAME_TAIL);
    xstrncpy(pTransfer->sPath, sizeof(pTransfer->sPath), pPath);
    pTransfer->nChunkSize = pInfo->nChunkSize ? pInfo->nChunkSize : CORVALINTH_TRANSFER_CHUNK_SIZE;
    pTransfer->nTotalChunks = pInfo->nChunks;
    pTransfer->nSize = pInfo->nFileSize;
    XSHA256_Init(&pTransfer->sha256Ctx);

    /* The target must be free now, and stays so until the verified end claims it. A name the
     * file system cannot hold (longer than it allows) is refused here, before any byte comes. */
    xstat_t target;
    const int nTaken = xlstat(pTransfer->sPath, &target) == 0 ? EEXIST : errno == ENOENT ? 0 : errno;
    if (nTaken != 0 ||
        !Corvalinth_Transfer_TempPath(pTransfer->sPath, pTransfer->sTempPath, sizeof(pTransfer->sTempPath)) ||
        Corvalinth_Transfer_OpenDestination(pTransfer, pTransfer->sTempPath) < 0) {
        const int nErr = nTaken != 0 ? nTaken : errno;
        XLog_Display(XLOG_ERROR, XTRUE,
                     "Failed to open transfer destination for writing: id(%s), path(%s), errno(%d)",
                     pTransfer->sId, pTransfer->sPath, nErr);
        pTransfer->sTempPath[0] = '\0';
        return Corvalinth_Transfer_Fail(pTransfer, nErr == EEXIST ? "a file of that name is already there"
                                                                  : strerror(nErr));
    }

    pTransfer->pIO = Corvalinth_TransferIO_StartWriter(pTransfer->pFile, &pTransfer->sha256Ctx,
                                                       CORVALINTH_TRANSFER_CHUNK_SIZE);
    if (pTransfer->pIO == NULL) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to start writing the transfer destination: id(%s), path(%s)",
                     pTransfer->sId, pTransfer->sPath);
        return Corvalinth_Transfer_Fail(pTransfer, "it could not be written");
    }

    XLog_Display(XLOG_INFO, XTRUE,
                 "Starting inbound file transfer: id(%s), name(%s), path(%s), chunks(%u), bytes(%llu)",
                 pTransfer->sId, pTransfer->sName, pTransfer->sPath, pTransfer->nTotalChunks,
                 (unsigned long long)pTransfer->nSize);
    pTransfer->eState = XTRANSFER_STATE_RECEIVING;
    return XSTDOK;
}

XSTATUS Corvalinth_Transfer_HandleChunk(corvalinth_transfer_t *pTransfer, corvalinth_pkg_t *pPkg) {
    corvalinth_pkg_file_t *pFilePkg = Corvalinth_Transfer_FilePkg(pPkg);
    CORVALINTH_CHECK(pTransfer != NULL && pFilePkg != NULL, XSTDERR);

    uint32_t nIndex = pFilePkg->transfer.nChunkIndex;
    if (pTransfer->eState != XTRANSFER_STATE_RECEIVING) {
        /* The rest of a refused or failed file keeps coming until its end: the first chunk of the
         * run gets its line, the others one line together when the run ends. */
        if (pTransfer->nPassedChunks == 0)
            XLog_Display(
                XLOG_WARN, XTRUE,
                "Received transfer chunk while state is not receiving: id(%s), state(%s), chunk(%u/%u)",
                Corvalinth_Transfer_GetId(pTransfer), Corvalinth_Transfer_StateToString(pTransfer->eState),
                nIndex, pTransfer->nTotalChunks);
        if (pTransfer->nPassedChunks < UINT32_MAX) pTransfer->nPassedChunks++;
        return XSTDERR;
    }

    const corvalinth_pkg_data_t *pData = &pFilePkg->data;
    if (pData->pPayload == NULL || pData->nPayloadLength == 0) {
        XLog_Display(XLOG_ERROR, XTRUE, "Inbound transfer chunk is missing payload: id(%s), chunk(%u/%u)",
                     Corvalinth_Transfer_GetId(pTransfer), nIndex, pTransfer->nTotalChunks);
        return XSTDERR;
    }

    if (nIndex != pTransfer->nCurrentChunk) {
        XLog_Display(XLOG_ERROR, XTRUE,
                     "Inbound transfer chunk index mismatch: id(%s), expected(%u), got(%u)",
                     Corvalinth_Transfer_GetId(pTransfer), pTransfer->nCurrentChunk, nIndex);
        return Corvalinth_Transfer_Fail(pTransfer, "its pieces came out of order");
    }

    /* Nothing beyond what the start announced: a peer must not fill the disk under its cover. */
    if (nIndex >= pTransfer->nTotalChunks || pData->nPayloadLength > CORVALINTH_TRANSFER_CHUNK_SIZE ||
        pData->nPayloadLength > pTransfer->nSize - pTransfer->nBytesXferred) {
        XLog_Display(XLOG_ERROR, XTRUE,
                     "Inbound transfer chunk exceeds the announced file: id(%s), chunk(%u/%u), bytes(%zu)",
                     Corvalinth_Transfer_GetId(pTransfer), nIndex, pTransfer->nTotalChunks,
                     pData->nPayloadLength);
        return Corvalinth_Transfer_Fail(pTransfer, "more came than was announced");
    }

    if (Corvalinth_TransferIO_Put(pTransfer->pIO, pData->pPayload, pData->nPayloadLength) < 0)
        return Corvalinth_Transfer_WriteFailed(pTransfer);

    pTransfer->nBytesXferred += pData->nPayloadLength;
    pTransfer->nCurrentChunk++;

    XLog_Display(XLOG_DEBUG, XTRUE,
                 "Received transfer chunk: id(%s), chunk(%u/%u), bytes(%zu), total(%llu/%llu)",
                 Corvalinth_Transfer_GetId(pTransfer), pTransfer->nCurrentChunk, pTransfer->nTotalChunks,
                 pData->nPayloadLength, (unsigned long long)pTransfer->nBytesXferred,
                 (unsigned long long)pTransfer->nSize);
    return XSTDOK;
}

/* Gives the verified file its name without replacing anything: a second name where the file system
 * has them, else a rename that refuses a taken name (FAT and exFAT have no second names). When
 * neither can, the file keeps its private name, which goes to sSavedAs with the reason in
 * sFailure: the content is verified, and deleting it would lose the only copy the user has. */
static void Corvalinth_Transfer_Name(corvalinth_transfer_t *pTransfer) {
    if (xlink(pTransfer->sTempPath, pTransfer->sPath) == 0) {
        if (xunlink(pTransfer->sTempPath) < 0)
            XLog_Display(
                XLOG_WARN, XTRUE,
                "Failed to remove the private name of inbound transfer file: id(%s), path(%s), errno(%d)",
                Corvalinth_Transfer_GetId(pTransfer), pTransfer->sTempPath, errno);
        pTransfer->sTempPath[0] = '\0';
        return;
    }
    int nErr = errno;
    if (nErr != EEXIST) {
        if (xrename_noreplace(pTransfer->sTempPath, pTransfer->sPath) == 0) {
            pTransfer->sTempPath[0] = '\0';
            return;
        }
        /* The second name's reason says more, unless the name was taken meanwhile. */
        if (errno == EEXIST) nErr = EEXIST;
    }
    XLog_Display(XLOG_WARN, XTRUE,
                 "Inbound transfer file kept under its private name: id(%s), path(%s), kept(%s), errno(%d)",
                 Corvalinth_Transfer_GetId(pTransfer), Corvalinth_Transfer_GetPath(pTransfer),
                 pTransfer->sTempPath, nErr);
    xstrncpy(pTransfer->sFailure, sizeof(pTransfer->sFailure),
             nErr == EEXIST ? "a file of that name is already there" : strerror(nErr));
    xstrncpy(pTransfer->sSavedAs, sizeof(pTransfer->sSavedAs), pTransfer->sTempPath);
    pTransfer->sTempPath[0] = '\0';
}

XSTATUS Corvalinth_Transfer_HandleEnd(corvalinth_transfer_t *pTransfer, corvalinth_pkg_t *pPkg,
                                      corvalinth_file_send_fn fnSend, void *pCtx) {
    corvalinth_pkg_file_t *pFilePkg = Corvalinth_Transfer_FilePkg(pPkg);
    CORVALINTH_CHECK(pTransfer != NULL && pFilePkg != NULL, XSTDERR);
    Corvalinth_Transfer_EndPassing(pTransfer);

    if (pTransfer->eState != XTRANSFER_STATE_RECEIVING) {
        XLog_Display(
            XLOG_WARN, XTRUE, "Received transfer end while state is not receiving: id(%s), state(%s)",
            Corvalinth_Transfer_GetId(pTransfer), Corvalinth_Transfer_StateToString(pTransfer->eState));
        return XSTDERR;
    }

    if (Corvalinth_TransferIO_Flush(pTransfer->pIO) < 0) return Corvalinth_Transfer_WriteFailed(pTransfer);
    /* The writer's hash is complete once it stopped; the file stays open for its sync. */
    Corvalinth_TransferIO_Stop(pTransfer->pIO);
    pTransfer->pIO = NULL;
    XSHA256_Final(&pTransfer->sha256Ctx, pTransfer->sha256);

    char sComputed[CORVALINTH_TRANSFER_HEX_SIZE];
    Corvalinth_Transfer_SHA256ToHex(pTransfer->sha256, sComputed, sizeof(sComputed));

    const char *pExpected = pFilePkg->transfer.pSha256;
    if (!Corvalinth_Transfer_IsSHA256Hex(pExpected)) {
        XLog_Display(XLOG_ERROR, XTRUE, "Inbound transfer end is missing valid SHA-256: id(%s), path(%s)",
                     Corvalinth_Transfer_GetId(pTransfer), Corvalinth_Transfer_GetPath(pTransfer));
        return Corvalinth_Transfer_Fail(pTransfer, "it came without a valid checksum");
    }

    if (!xstrncasecmp(pExpected, sComputed, 2 * XSHA256_DIGEST_SIZE)) {
        XLog_Display(XLOG_ERROR, XTRUE,
                     "Inbound transfer SHA-256 mismatch: id(%s), path(%s), expected(%.16s...), got(%.16s...)",
                     Corvalinth_Transfer_GetId(pTransfer), Corvalinth_Transfer_GetPath(pTransfer), pExpected,
                     sComputed);
        return Corvalinth_Transfer_Fail(pTransfer, "its content does not match its checksum");
    }

    /* Verified. Its data reaches the device before it takes its name, so that a name never shows
     * content a crash could still take back. */
    if (XFile_Sync(pTransfer->pFile) < 0) {
        const int nErr = errno;
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to sync inbound transfer file: id(%s), path(%s), errno(%d)",
                     Corvalinth_Transfer_GetId(pTransfer), Corvalinth_Transfer_GetPath(pTransfer), nErr);
        return Corvalinth_Transfer_Fail(pTransfer, strerror(nErr));
    }
    Corvalinth_Transfer_CloseFile(pTransfer);
    Corvalinth_Transfer_Name(pTransfer);

    /* The name (or the private one the file stayed under) is durable before the peer is told. */
    char sDir[CORVALINTH_TRANSFER_PATH_SIZE];
    Corvalinth_Transfer_DirOf(pTransfer->sPath, sDir, sizeof(sDir));
    if (XDir_Sync(sDir) < 0)
        XLog_Display(XLOG_WARN, XTRUE,
                     "Failed to sync the directory of inbound transfer file: id(%s), path(%s), errno(%d)",
                     Corvalinth_Transfer_GetId(pTransfer), Corvalinth_Transfer_GetPath(pTransfer), errno);

    XLog_Display(
        XLOG_INFO, XTRUE,
        "Completed inbound file transfer: id(%s), path(%s), chunks(%u), bytes(%llu), sha256(%.16s...)",
        Corvalinth_Transfer_GetId(pTransfer), Corvalinth_Transfer_GetPath(pTransfer),
        pTransfer->nCurrentChunk, (unsigned long long)pTransfer->nBytesXferred, sComputed);

    if (fnSend != NULL) {
        xjson_obj_t *pAck = Corvalinth_Proto_BuildFileAck(pTransfer->sId, pTransfer->nCurrentChunk);
        if (pAck != NULL) Corvalinth_Transfer_Emit(fnSend, pAck, NULL, 0, pCtx);
    }

    pTransfer->eState = XTRANSFER_STATE_DONE;
    return XSTDOK;
}

XSTATUS Corvalinth_Transfer_HandleCancel(corvalinth_transfer_t *pTransfer) {
    CORVALINTH_CHECK(pTransfer != NULL, XSTDERR);
    Corvalinth_Transfer_EndPassing(pTransfer);
    corvalinth_transfer_state_t eState = pTransfer->eState;

    XLog_Display(XLOG_WARN, XTRUE,
                 "Transfer cancelled by remote peer: id(%s), path(%s), state(%s), direction(%s)",
                 Corvalinth_Transfer_GetId(pTransfer), Corvalinth_Transfer_GetPath(pTransfer),
                 Corvalinth_Transfer_StateToString(eState),
                 eState == XTRANSFER_STATE_RECEIVING ? "inbound" : "outbound");

    if (eState == XTRANSFER_STATE_RECEIVING)
        Corvalinth_Transfer_Fail(pTransfer, "the agent cancelled it");
    else
        Corvalinth_Transfer_CloseFile(pTransfer);

    pTransfer->eState = XTRANSFER_STATE_CANCELLED;
    return XSTDOK;
}

XSTATUS Corvalinth_Transfer_Send(corvalinth_transfer_t *pTransfer, const char *pPath,
                                 corvalinth_file_send_fn fnSend, void *pCtx) {
    CORVALINTH_CHECK(pTransfer != NULL && pPath != NULL && fnSend != NULL, XSTDERR);

    /* One transfer per record: the previous one's file is closed (and a partial inbound file
     * deleted) before this one takes its place. */
    Corvalinth_Transfer_Destroy(pTransfer);

    xstat_t st;
    if (xstat(pPath, &st) < 0) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to stat transfer source: id(%s), path(%s), errno(%d)",
                     Corvalinth_Transfer_GetId(pTransfer), pPath, errno);
        return Corvalinth_Transfer_Fail(pTransfer, "it could not be sent");
    }

    if (!S_ISREG(st.st_mode)) {
        XLog_Display(XLOG_ERROR, XTRUE, "Transfer source is not a regular file: id(%s), path(%s)",
                     Corvalinth_Transfer_GetId(pTransfer), pPath);
        return Corvalinth_Transfer_Fail(pTransfer, "it could not be sent");
    }

    xfile_t *pFile = (xfile_t *)malloc(sizeof(xfile_t));
    if (pFile == NULL || XFile_Open(pFile, pPath, NULL, NULL) < 0) {
        int nErrno = pFile == NULL ? ENOMEM : errno;
        free(pFile);
        XLog_Display(XLOG_ERROR, XTRUE,
                     "Failed to open transfer source for reading: id(%s), path(%s), errno(%d)",
                     Corvalinth_Transfer_GetId(pTransfer), pPath, nErrno);
        return Corvalinth_Transfer_Fail(pTransfer, "it could not be sent");
    }

    uint64_t nSize = (uint64_t)st.st_size;
    uint64_t nChunks = (nSize + CORVALINTH_TRANSFER_CHUNK_SIZE - 1) / CORVALINTH_TRANSFER_CHUNK_SIZE;

    pTransfer->pFile = pFile;
    pTransfer->eState = XTRANSFER_STATE_SENDING;
    pTransfer->nCurrentChunk = 0;
    pTransfer->nBytesXferred = 0;
    pTransfer->nChunkSize = CORVALINTH_TRANSFER_CHUNK_SIZE;
    pTransfer->nSize = nSize;
    pTransfer->nTotalChunks = (uint32_t)XSTD_MIN(nChunks, (uint64_t)UINT32_MAX);
    XSHA256_Init(&pTransfer->sha256Ctx);
    Corvalinth_Transfer_GenerateId(pTransfer->sId, sizeof(pTransfer->sId));

    const char *pSlash = strrchr(pPath, '/');
    xstrncpy(pTransfer->sName, sizeof(pTransfer->sName), pSlash != NULL ? pSlash + 1 : pPath);
    xstrncpy(pTransfer->sPath, sizeof(pTransfer->sPath), pPath);

    XLog_Display(XLOG_INFO, XTRUE,
                 "Starting outbound file transfer: id(%s), name(%s), path(%s), chunks(%u), bytes(%llu)",
                 pTransfer->sId, pTransfer->sName, pTransfer->sPath, pTransfer->nTotalChunks,
                 (unsigned long long)pTransfer->nSize);

    xjson_obj_t *pHeader =
        Corvalinth_Proto_BuildFileStart(pTransfer->sId, pTransfer->sName, pTransfer->nSize,
                                        pTransfer->nTotalChunks, CORVALINTH_TRANSFER_CHUNK_SIZE);
    if (pHeader == NULL) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to build transfer start header: id(%s), path(%s)",
                     pTransfer->sId, pTransfer->sPath);
        return Corvalinth_Transfer_Fail(pTransfer, "it could not be sent");
    }

    if (Corvalinth_Transfer_Emit(fnSend, pHeader, NULL, 0, pCtx) < 0) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to send transfer start message: id(%s), path(%s)",
                     pTransfer->sId, pTransfer->sPath);
        return Corvalinth_Transfer_Fail(pTransfer, "it could not be sent");
    }
    return XSTDOK;
}

static XSTATUS Corvalinth_Transfer_SendEnd(corvalinth_transfer_t *pTransfer, corvalinth_file_send_fn fnSend,
                                           void *pCtx) {
    /* The reader's hash is complete once it stopped. */
    Corvalinth_TransferIO_Stop(pTransfer->pIO);
    pTransfer->pIO = NULL;
    XSHA256_Final(&pTransfer->sha256Ctx, pTransfer->sha256);
    char sHex[CORVALINTH_TRANSFER_HEX_SIZE];
    Corvalinth_Transfer_SHA256ToHex(pTransfer->sha256, sHex, sizeof(sHex));

    xjson_obj_t *pHeader = Corvalinth_Proto_BuildFileEnd(pTransfer->sId, sHex);
    if (pHeader == NULL) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to build transfer end header: id(%s), path(%s)",
                     pTransfer->sId, pTransfer->sPath);
        return Corvalinth_Transfer_Fail(pTransfer, "it could not be sent");
    }

    int nStatus = Corvalinth_Transfer_Emit(fnSend, pHeader, NULL, 0, pCtx);
    Corvalinth_Transfer_CloseFile(pTransfer);

    if (nStatus < 0) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to send transfer end message: id(%s), path(%s)",
                     pTransfer->sId, pTransfer->sPath);
        return Corvalinth_Transfer_Fail(pTransfer, "it could not be sent");
    }

    XLog_Display(
        XLOG_INFO, XTRUE,
        "Completed outbound file transfer: id(%s), path(%s), chunks(%u), bytes(%llu), sha256(%.16s...)",
        pTransfer->sId, pTransfer->sPath, pTransfer->nCurrentChunk,
        (unsigned long long)pTransfer->nBytesXferred, sHex);
    pTransfer->eState = XTRANSFER_STATE_DONE;
    return XSTDOK;
}

/* Sends the next chunk the reader has read and hashed. XSTDNON when the file has nothing more to
 * give. */
static XSTATUS Corvalinth_Transfer_SendChunk(corvalinth_transfer_t *pTransfer, corvalinth_file_send_fn fnSend,
                                             void *pCtx) {
    const uint8_t *pBuffer = NULL;
    int64_t nRead = Corvalinth_TransferIO_Take(pTransfer->pIO, &pBuffer);
    if (nRead < 0) {
        XLog_Display(
            XLOG_ERROR, XTRUE, "Failed to read transfer chunk: id(%s), path(%s), chunk(%u/%u), errno(%d)",
            pTransfer->sId, pTransfer->sPath, pTransfer->nCurrentChunk, pTransfer->nTotalChunks, errno);
        return Corvalinth_Transfer_Fail(pTransfer, "it could not be sent");
    }
    if (nRead == 0) return XSTDNON;

    size_t nBytes = (size_t)nRead;

    xjson_obj_t *pHeader = Corvalinth_Proto_BuildFileChunk(pTransfer->sId, pTransfer->nCurrentChunk);
    if (pHeader == NULL) {
        XLog_Display(XLOG_ERROR, XTRUE, "Failed to build transfer chunk header: id(%s), chunk(%u/%u)",
                     pTransfer->sId, pTransfer->nCurrentChunk, pTransfer->nTotalChunks);
        return Corvalinth_Transfer_Fail(pTransfer, "it could not be sent");
    }

    int nSent = Corvalinth_Transfer_Emit(fnSend, pHeader, pBuffer, nBytes, pCtx);
    Corvalinth_TransferIO_Release(pTransfer->pIO);
    if (nSent < 0) {
        XLog_Display(
            XLOG_ERROR, XTRUE, "Failed to send transfer chunk: id(%s), path(%s), chunk(%u/%u), bytes(%zu)",
            pTransfer->sId, pTransfer->sPath, pTransfer->nCurrentChunk, pTransfer->nTotalChunks, nBytes);
        return Corvalinth_Transfer_Fail(pTransfer, "it could not be sent");
    }

    pTransfer->nCurrentChunk++;
    pTransfer->nBytesXferred += nBytes;
    XLog_Display(XLOG_DEBUG, XTRUE, "Sent transfer chunk: id(%s), chunk(%u/%u), bytes(%zu), total(%llu/%llu)",
                 pTransfer->sId, pTransfer->nCurrentChunk, pTransfer->nTotalChunks, nBytes,
                 (unsigned long long)pTransfer->nBytesXferred, (unsigned long long)pTransfer->nSize);
    return XSTDOK;
}

XSTATUS Corvalinth_Transfer_SendNext(corvalinth_transfer_t *pTransfer, corvalinth_file_send_fn fnSend,
                                     void *pCtx) {
    CORVALINTH_CHECK(pTransfer != NULL && fnSend != NULL, XSTDERR);
    if (pTransfer->eState != XTRANSFER_STATE_SENDING) return XSTDNON;
    if (pTransfer->pFile == NULL) return Corvalinth_Transfer_Fail(pTransfer, "it could not be sent");

    if (pTransfer->nCurrentChunk < pTransfer->nTotalChunks) {
        /* Started by the first chunk's turn, so the reader reads the file as it is from then on. */
        if (pTransfer->pIO == NULL)
            pTransfer->pIO = Corvalinth_TransferIO_StartReader(
                pTransfer->pFile, &pTransfer->sha256Ctx, CORVALINTH_TRANSFER_CHUNK_SIZE,
                pTransfer->nTotalChunks - pTransfer->nCurrentChunk);
        if (pTransfer->pIO == NULL) {
            XLog_Display(XLOG_ERROR, XTRUE, "Failed to start reading the transfer source: id(%s), path(%s)",
                         pTransfer->sId, pTransfer->sPath);
            return Corvalinth_Transfer_Fail(pTransfer, "it could not be sent");
        }
        XSTATUS nStatus = Corvalinth_Transfer_SendChunk(pTransfer, fnSend, pCtx);
        if (nStatus != XSTDNON) return nStatus;

        /* The file shrank since Send: what was sent is all there is. */
        pTransfer->nCurrentChunk = pTransfer->nTotalChunks;
    }

    return Corvalinth_Transfer_SendEnd(pTransfer, fnSend, pCtx);
}
