/*
 * Process-level functions: one handler for a list of signals, a ready-made handler that ends the
 * process on the usual exit signals, a formatted fatal exit and detaching from the terminal.
 */
#ifndef NUVREK_SIG_H
#define NUVREK_SIG_H

#include "xstd.h"

#include <csignal>

typedef void (*xsig_cb_t)(int nSig);

/* Installs callback for each of the nCount signals, in order. The handler stays installed after it
 * runs, and interrupted system calls other than waits (poll) restart. Returns 0, or -1 when the
 * system refused one of the signals (the others are still installed). */
int XSig_Register(int *pSignals, size_t nCount, xsig_cb_t callback);
/* As XSig_Register, but a blocking call the signal interrupts fails with EINTR instead of going
 * on, so a program can stop a connect, a handshake or a prompt read when the user asks it to. */
int XSig_RegisterInterrupting(int *pSignals, size_t nCount, xsig_cb_t callback);
/* Installs XSig_Callback for SIGINT, SIGILL, SIGSEGV and SIGTERM; 0 or -1 as XSig_Register. */
int XSig_RegExitSigs(void);
/* For SIGINT and SIGTERM writes "Received interrupt/termination signal" as an info line (through
 * the logger's signal-safe path) and ends the process with status 1; a fault signal (SIGILL,
 * SIGSEGV, SIGBUS, SIGFPE, SIGABRT, SIGTRAP, SIGSYS) gets its default action, so the process dies
 * of it; any other signal ends the process with status 1. Uses only async-signal-safe calls. */
void XSig_Callback(int nSig);

/* Logs the formatted message (cut to 4097 characters) at error level when pFmt is given, then ends
 * the process with status 1. */
[[noreturn]] void Nuvrek_ErrExit(const char *pFmt, ...) __attribute__((format(printf, 1, 2)));
/* Does nothing on this platform. */
void Nuvrek_Backtrace(void);
/* Detaches from the terminal: the calling process ends with status 0 and its detached copy, in a
 * new session, returns 0. The working directory becomes "/" unless bNoChdir, and standard input,
 * output and error are put on /dev/null unless bNoClose. -1 when the copy cannot be started. */
int Nuvrek_Daemonize(int bNoChdir, int bNoClose);

/* The calling thread's signal mask, saved by XSig_BlockExitSignals. */
typedef struct XSigMask {
    sigset_t mask;
    xbool_t bSaved;
} xsig_mask_t;

/* Blocks SIGINT and SIGTERM in the calling thread, saving its mask. Threads started meanwhile
 * inherit the blocked mask, so the two signals always reach a thread that waits for them (the
 * event thread's poll) instead of a library's worker. */
void XSig_BlockExitSignals(xsig_mask_t *pSaved);
/* Puts back the mask saved by XSig_BlockExitSignals. */
void XSig_RestoreMask(const xsig_mask_t *pSaved);

#endif /* NUVREK_SIG_H */
