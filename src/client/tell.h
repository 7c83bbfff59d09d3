/*
 * What the user must learn whatever the verbosity and however busy the terminal is: packets passed
 * over, a file not saved, how the session ended. The screen log is muted while the agent's output
 * flows and filtered by the verbosity, so these lines go to standard error instead, after the
 * terminal output already taken and on a line of their own, and into the log file as notes.
 */
#ifndef CORVALINTH_TELL_H
#define CORVALINTH_TELL_H

#include "client.h"
#include "sys/log.h"

#define CORVALINTH_TELL_MAX 1024

/* Writes one line for the user (pending terminal output first); the text is our own, with peer
 * text already made safe by the caller; it is passed through XLog_PeerText all the same. pCtx may
 * be null before a session exists. */
void Corvalinth_Client_Tell(corvalinth_ctx_t *pCtx, const char *pFmt, ...)
    __attribute__((format(printf, 2, 3)));

/* The logger callback of the client (context: the client record): keeps told lines off the screen,
 * where they were already written, while they still reach the log file. */
int Corvalinth_Client_LogSink(const char *pLine, size_t nLength, xlog_flag_t eFlag, void *pCtx);

/* The reorder record's gap callback (context: the client record). */
void Corvalinth_Client_TellGap(uint32_t nFrom, uint32_t nTo, void *pCtx);

#endif /* CORVALINTH_TELL_H */
