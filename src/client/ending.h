/*
 * How a run of corvcli ended: the first reason recorded wins, gives the exit status and, printed
 * on standard error once the terminal is restored, the one line that tells the user why. Reasons
 * may be recorded from the event thread only; a signal handler records its signal through
 * Corvalinth_End_NoteSignal, which is async-signal-safe.
 */
#ifndef CORVALINTH_ENDING_H
#define CORVALINTH_ENDING_H

#include "xstd.h"

#define CORVALINTH_END_TEXT_MAX 512

/* Each reason with its exit status. */
typedef enum {
    CORVALINTH_END_NONE = 0,    /* nothing recorded: the input ended or the option did its job (0) */
    CORVALINTH_END_DONE,        /* the session ended normally (0) */
    CORVALINTH_END_CONFIG,      /* bad option, URL or configuration (1) */
    CORVALINTH_END_CONNECT,     /* the relay could not be reached, refused the session or was lost (2) */
    CORVALINTH_END_AUTH,        /* the login failed (3) */
    CORVALINTH_END_INTERRUPTED, /* a signal or a local ^C/^D before the login (128 + signal) */
    CORVALINTH_END_INPUT,       /* standard input ended before what it held could be sent (4) */
} corvalinth_end_t;

#define CORVALINTH_EXIT_OK 0
#define CORVALINTH_EXIT_CONFIG 1
#define CORVALINTH_EXIT_CONNECT 2
#define CORVALINTH_EXIT_AUTH 3
#define CORVALINTH_EXIT_INPUT 4
#define CORVALINTH_EXIT_SIGNAL_BASE 128

/* Records the reason and its line (printf format; null for no line) unless one is recorded. */
void Corvalinth_End_Set(corvalinth_end_t eEnd, const char *pFmt, ...) __attribute__((format(printf, 2, 3)));
/* The same for a failure: the text also goes to the log file as an error, but not to the screen,
 * where the closing line says it (once). A signal noted before it is the ending instead. */
void Corvalinth_End_Fail(corvalinth_end_t eEnd, const char *pFmt, ...) __attribute__((format(printf, 2, 3)));
/* The client refused a packet (one that does not open, a replayed counter, plain content after the
 * login, a packet it cannot handle): the one place that records such an end, whichever path
 * carried it (pTransport names the path, pReason why; both our own texts). It counts as a lost
 * connection (status 2), and the closing line says which packet was refused and why. */
void Corvalinth_End_Refused(const char *pTransport, const char *pReason);
/* From a signal handler: keeps the first signal number for Corvalinth_End_TakeSignal. */
void Corvalinth_End_NoteSignal(int nSig);
/* True when a signal was noted; for the blocking steps that stop on it. */
xbool_t Corvalinth_End_Signalled(void);
/* Turns a noted signal into the ending (when none is recorded yet). */
void Corvalinth_End_TakeSignal(void);
corvalinth_end_t Corvalinth_End_Get(void);
/* The exit status of the recorded ending. */
int Corvalinth_End_Status(void);
/* Writes the line (when there is one) to standard error, once. */
void Corvalinth_End_Report(void);
/* The same, after a line feed when bMidLine (the terminal's output left the cursor inside a line),
 * so that the closing line starts on a line of its own. */
void Corvalinth_End_ReportOnOwnLine(xbool_t bMidLine);
/* Forgets the ending; for tests. */
void Corvalinth_End_Reset(void);

#endif /* CORVALINTH_ENDING_H */
