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
/* A file's name in a told line: whole up to 64 bytes, else its head and its last 20 bytes around
 * an ellipsis. */
#define CORVALINTH_TELL_NAME_MAX 64
#define CORVALINTH_TELL_NAME_TAIL 20
#define CORVALINTH_TELL_NAME_SIZE (CORVALINTH_TELL_NAME_MAX + 1)

/* Writes one line for the user (pending terminal output first); the text is our own, with peer
 * text already made safe by the caller; it is passed through XLog_PeerText all the same. pCtx may
 * be null before a session exists. */
void Corvalinth_Client_Tell(corvalinth_ctx_t *pCtx, const char *pFmt, ...)
    __attribute__((format(printf, 2, 3)));

/* Logs a line to the log file only: for what the user is told anyway, in the closing line or a
 * told line, so that the screen says it once. */
void Corvalinth_Client_LogQuiet(xlog_flag_t eFlag, const char *pText);

/* The logger callback of the client (context: the client record): keeps told and quiet lines off
 * the screen, and while the terminal is raw writes each screen line itself, on a line of its own
 * and ending with CR LF, since the terminal no longer turns a line feed into both. */
int Corvalinth_Client_LogSink(const char *pLine, size_t nLength, xlog_flag_t eFlag, void *pCtx);
/* Installs the callback above for the client record, from the thread that runs the event loop. */
void Corvalinth_Client_InstallLogSink(corvalinth_ctx_t *pCtx);

/* Holds the engine's warnings and errors off the screen (below the info verbosity) while the event
 * thread hands it an inbound file message; TellTransfer then says what became of the file. */
void Corvalinth_Client_QuietTransferLines(xbool_t bQuiet);
/* Tells how an incoming file ended, when the message just handled ended it (eBefore: the state
 * before it; bStartRefused: it was a file's start, refused at once): saved, saved under another
 * name and why, or not saved and why; and first a file still arriving that a new start ended,
 * whose name it clears from the record once told. Names are shortened so that the reason shows. */
void Corvalinth_Client_TellTransfer(corvalinth_ctx_t *pCtx, corvalinth_transfer_state_t eBefore,
                                    xbool_t bStartRefused);
/* Ends the transfer record at the end of a connection; a file still arriving is told as not saved. */
void Corvalinth_Client_EndTransfer(corvalinth_ctx_t *pCtx);

/* The reorder record's gap callback (context: the client record). */
void Corvalinth_Client_TellGap(uint32_t nFrom, uint32_t nTo, void *pCtx);

#endif /* CORVALINTH_TELL_H */
