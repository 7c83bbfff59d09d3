/*
 * Signals on sigaction, the fatal exit and detaching on daemon(3).
 */
#include "sys/sig.h"

#include "data/str.h"
#include "sys/log.h"

#include <cerrno>
#include <pthread.h>
#include <unistd.h>

#define XSIG_ERREXIT_MAX 4098

static xbool_t XSig_IsFault(int nSig) {
    return (nSig == SIGILL || nSig == SIGSEGV || nSig == SIGBUS || nSig == SIGFPE || nSig == SIGABRT ||
            nSig == SIGTRAP || nSig == SIGSYS)
               ? XTRUE
               : XFALSE;
}

static int XSig_Install(int *pSignals, size_t nCount, xsig_cb_t callback, int nFlags) {
    if (pSignals == NULL || nCount == 0) return 0;
    int nStatus = 0;
    for (size_t i = 0; i < nCount; i++) {
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = callback;
        sigemptyset(&action.sa_mask);
        action.sa_flags = nFlags;
        if (sigaction(pSignals[i], &action, NULL) != 0) nStatus = XSTDERR;
    }
    return nStatus;
}

int XSig_Register(int *pSignals, size_t nCount, xsig_cb_t callback) {
    return XSig_Install(pSignals, nCount, callback, SA_RESTART);
}

int XSig_RegisterInterrupting(int *pSignals, size_t nCount, xsig_cb_t callback) {
    return XSig_Install(pSignals, nCount, callback, 0);
}

int XSig_RegExitSigs(void) {
    int signals[] = {SIGINT, SIGILL, SIGSEGV, SIGTERM};
    return XSig_Register(signals, sizeof(signals) / sizeof(signals[0]), XSig_Callback);
}

void XSig_Callback(int nSig) {
    /* Runs inside a signal handler: no allocation, no stdio but the logger's unlocked flush, no
     * blocking lock, no exit() with its atexit handlers; anything else may deadlock on state the
     * interrupted code holds. */
    if (XSig_IsFault(nSig)) {
        /* Let the fault end the process as it would have: with its signal and a core dump. */
        struct sigaction action;
        memset(&action, 0, sizeof(action));
        action.sa_handler = SIG_DFL;
        sigemptyset(&action.sa_mask);
        sigaction(nSig, &action, NULL);
        raise(nSig);
        return;
    }

    /* _exit drops stdio buffers: the lines logged before the signal go out first, in order. */
    XLog_SignalFlush();
    if (nSig == SIGINT || nSig == SIGTERM)
        XLog_SignalWrite(XLOG_INFO, "Received interrupt/termination signal");
    _exit(1);
}

void Nuvrek_ErrExit(const char *pFmt, ...) {
    if (pFmt != NULL) {
        char sMessage[XSIG_ERREXIT_MAX];
        va_list args;
        va_start(args, pFmt);
        xstrncpyarg(sMessage, sizeof(sMessage), pFmt, args);
        va_end(args);
        XLog_Display(XLOG_ERROR, XTRUE, "%s", sMessage);
    }
    exit(1);
}

void Nuvrek_Backtrace(void) {}

int Nuvrek_Daemonize(int bNoChdir, int bNoClose) {
    return daemon(bNoChdir ? 1 : 0, bNoClose ? 1 : 0) == 0 ? 0 : XSTDERR;
}

void XSig_BlockExitSignals(xsig_mask_t *pSaved) {
    if (pSaved == NULL) return;
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    pSaved->bSaved = pthread_sigmask(SIG_BLOCK, &block, &pSaved->mask) == 0 ? XTRUE : XFALSE;
}

void XSig_RestoreMask(const xsig_mask_t *pSaved) {
    if (pSaved == NULL || !pSaved->bSaved) return;
    pthread_sigmask(SIG_SETMASK, &pSaved->mask, NULL);
}
