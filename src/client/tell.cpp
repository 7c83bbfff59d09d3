#include "tell.h"

#include "check.h"
#include "sys/conio.h"

#include <stdarg.h>
#include <string.h>

#include <atomic>

/* Set while a told line passes through the logger, so that its screen copy is dropped. */
static std::atomic<bool> g_bTelling{false};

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

    g_bTelling = true;
    XLog_Display(XLOG_NOTE, XTRUE, "%s", sSafe);
    g_bTelling = false;
}

int Corvalinth_Client_LogSink(const char *pLine, size_t nLength, xlog_flag_t eFlag, void *pCtx) {
    (void)pLine;
    (void)nLength;
    (void)eFlag;
    (void)pCtx;
    return g_bTelling ? 0 : 1;
}

void Corvalinth_Client_TellGap(uint32_t nFrom, uint32_t nTo, void *pCtx) {
    uint32_t nCount = nTo - nFrom + 1;
    Corvalinth_Client_Tell((corvalinth_ctx_t *)pCtx,
                           "Packets never arrived, passing over them: %u %s (%u to %u); part of the "
                           "output may be missing",
                           nCount, nCount == 1 ? "packet" : "packets", nFrom, nTo);
}
