#include "tell.h"

#include "check.h"
#include "data/str.h"
#include "sys/conio.h"

#include <stdarg.h>
#include <string.h>

#include <atomic>
#include <thread>

/* Set while a told line passes through the logger, so that its screen copy is dropped. */
static std::atomic<bool> g_bTelling{false};
/* The event loop's thread, the only one that knows where the terminal's cursor is. */
static std::thread::id g_loopThread;
/* Set while the event thread hands an inbound file message to the engine (loop thread only). */
static bool g_bTransferQuiet = false;

void Corvalinth_Client_Tell(corvalinth_ctx_t *pCtx, const char *pFmt, ...) {
    CORVALINTH_CHECK_VOID(pFmt != NULL);
    char sText[CORVALINTH_TELL_MAX];
    va_list args;
    va_start(args, pFmt);
    vsnprintf(sText, sizeof(sText), pFmt, args);
    va_end(args);
    char sSafe[XLOG_PEER_TEXT_SIZE];
    XLog_PeerText(sSafe, sizeof(sSafe), sText, strlen(sText));

    /* Output taken before the event belongs above the line that tells of it. */
    xbool_t bRaw = XFALSE, bMidLine = XFALSE;
    if (pCtx != NULL) {
        Corvalinth_Client_FlushTerminal(pCtx, SIZE_MAX);
        bRaw = pCtx->io.bRaw;
        bMidLine = pCtx->bTermMidLine;
    }
    const char *pEnd = bRaw ? "\r\n" : "\n";
    char sLine[XLOG_PEER_TEXT_SIZE + 8];
    int nLength = snprintf(sLine, sizeof(sLine), "%s%s%s",
                           bMidLine && XConIO_IsTerminal(CORVALINTH_STDERR_FD) ? pEnd : "", sSafe, pEnd);
    if (nLength > 0)
        Corvalinth_Client_WriteFd(CORVALINTH_STDERR_FD, (const uint8_t *)sLine,
                                  XSTD_MIN((size_t)nLength, sizeof(sLine) - 1));
    if (pCtx != NULL) pCtx->bTermMidLine = XFALSE;

    Corvalinth_Client_LogQuiet(XLOG_NOTE, sSafe);
}

void Corvalinth_Client_LogQuiet(xlog_flag_t eFlag, const char *pText) {
    g_bTelling = true;
    XLog_Display(eFlag, XTRUE, "%s", pText);
    g_bTelling = false;
}

int Corvalinth_Client_LogSink(const char *pLine, size_t nLength, xlog_flag_t eFlag, void *pCtx) {
    if (g_bTelling) return 0;
    corvalinth_ctx_t *pClient = (corvalinth_ctx_t *)pCtx;
    /* The engine's warnings and errors about an incoming file precede the one line that tells
     * the user of it; below the info verbosity they go to the log file only. */
    if (g_bTransferQuiet && (eFlag & (XLOG_WARN | XLOG_ERROR)) && pClient != NULL && pClient->pCfg != NULL &&
        !(pClient->pCfg->log.nFlags & XLOG_INFO) && std::this_thread::get_id() == g_loopThread)
        return 0;
    if (pClient == NULL || !pClient->io.bRaw || pClient->bLogMuted || pClient->pCfg == NULL ||
        !pClient->pCfg->log.bToScreen || pLine == NULL)
        return 1;

    /* The line as the logger would print it, on standard error (standard output carries only the
     * remote terminal's bytes), with its line feed made CR LF. A line from another thread (the
     * direct path's) cannot know where the terminal's output stands. */
    const bool bLoop = std::this_thread::get_id() == g_loopThread;
    size_t nText = nLength > 0 && pLine[nLength - 1] == '\n' ? nLength - 1 : nLength;
    if (bLoop && pClient->bTermMidLine && XConIO_IsTerminal(CORVALINTH_STDERR_FD))
        Corvalinth_Client_WriteFd(CORVALINTH_STDERR_FD, (const uint8_t *)"\r\n", 2);
    Corvalinth_Client_WriteFd(CORVALINTH_STDERR_FD, (const uint8_t *)pLine, nText);
    Corvalinth_Client_WriteFd(CORVALINTH_STDERR_FD, (const uint8_t *)"\r\n", 2);
    if (bLoop) pClient->bTermMidLine = XFALSE;
    return 0;
}

void Corvalinth_Client_InstallLogSink(corvalinth_ctx_t *pCtx) {
    g_loopThread = std::this_thread::get_id();
    XLog_CallbackSet(Corvalinth_Client_LogSink, pCtx);
}

/* A name as a told line shows it: the line is cut at XLOG_PEER_TEXT_MAX bytes, and the reason
 * after the name must show. */
static const char *Corvalinth_Client_ShortName(const char *pName, char *pOut, size_t nSize) {
    Corvalinth_Transfer_ShortName(pOut, nSize, pName, CORVALINTH_TELL_NAME_MAX, CORVALINTH_TELL_NAME_TAIL);
    return pOut;
}

void Corvalinth_Client_QuietTransferLines(xbool_t bQuiet) {
    g_bTransferQuiet = bQuiet;
}

void Corvalinth_Client_TellTransfer(corvalinth_ctx_t *pCtx, corvalinth_transfer_state_t eBefore,
                                    xbool_t bStartRefused) {
    CORVALINTH_CHECK_VOID(pCtx != NULL);
    corvalinth_transfer_t *pTransfer = &pCtx->transfer;
    char sName[CORVALINTH_TELL_NAME_SIZE];
    if (xstrused(pTransfer->sReplaced)) {
        Corvalinth_Client_Tell(
            pCtx, "The file %s was not saved: the agent started another file before it was complete",
            Corvalinth_Client_ShortName(pTransfer->sReplaced, sName, sizeof(sName)));
        pTransfer->sReplaced[0] = '\0';
    }
    Corvalinth_Client_ShortName(Corvalinth_Transfer_GetName(pTransfer), sName, sizeof(sName));
    if (bStartRefused) {
        /* Only a refusal with a reason (the file could not be opened) has a name that was taken;
         * the others refused the name or the size itself. */
        if (xstrused(pTransfer->sFailure))
            Corvalinth_Client_Tell(pCtx, "The file %s was not saved: %s", sName, pTransfer->sFailure);
        else
            Corvalinth_Client_Tell(
                pCtx, "A file the agent announced was not saved: its name or size cannot be used");
        return;
    }
    if (eBefore != XTRANSFER_STATE_RECEIVING) return;
    if (pTransfer->eState == XTRANSFER_STATE_DONE && xstrused(pTransfer->sSavedAs)) {
        const char *pSlash = strrchr(pTransfer->sSavedAs, '/');
        Corvalinth_Client_Tell(
            pCtx, "The file %s was saved as %s (%llu bytes): its own name could not be given (%s)", sName,
            pSlash != NULL ? pSlash + 1 : pTransfer->sSavedAs, (unsigned long long)pTransfer->nBytesXferred,
            pTransfer->sFailure);
    } else if (pTransfer->eState == XTRANSFER_STATE_DONE)
        Corvalinth_Client_Tell(pCtx, "Received the file %s (%llu bytes)", sName,
                               (unsigned long long)pTransfer->nBytesXferred);
    else if (pTransfer->eState == XTRANSFER_STATE_ERROR || pTransfer->eState == XTRANSFER_STATE_CANCELLED)
        Corvalinth_Client_Tell(pCtx, "The file %s was not saved: %s", sName,
                               xstrused(pTransfer->sFailure) ? pTransfer->sFailure : "the transfer failed");
}

void Corvalinth_Client_EndTransfer(corvalinth_ctx_t *pCtx) {
    CORVALINTH_CHECK_VOID(pCtx != NULL);
    const bool bArriving = pCtx->transfer.eState == XTRANSFER_STATE_RECEIVING;
    char sName[CORVALINTH_TELL_NAME_SIZE];
    Corvalinth_Client_ShortName(Corvalinth_Transfer_GetName(&pCtx->transfer), sName, sizeof(sName));
    Corvalinth_Transfer_Destroy(&pCtx->transfer);
    if (bArriving)
        Corvalinth_Client_Tell(pCtx, "The file %s was not saved: the connection ended before it was complete",
                               sName);
}

void Corvalinth_Client_TellGap(uint32_t nFrom, uint32_t nTo, void *pCtx) {
    uint32_t nCount = nTo - nFrom + 1;
    Corvalinth_Client_Tell((corvalinth_ctx_t *)pCtx,
                           "Packets never arrived, passing over them: %u %s (%u to %u); part of the "
                           "output may be missing",
                           nCount, nCount == 1 ? "packet" : "packets", nFrom, nTo);
}
