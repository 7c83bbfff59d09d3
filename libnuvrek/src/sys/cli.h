/*
 * Console functions: prompted line and password input from standard input, the console window
 * size, a text window that collects lines and paints them as one screen, and a one-line progress
 * bar. Input is read from descriptor 0 one byte at a time, never through stdio's buffer, so that a
 * cut line leaves its rest in the descriptor for whoever reads it next (the client's event loop
 * reads the descriptor directly) and no copy of a password stays behind in a stdio buffer.
 *
 * The console-mode words are the 32-bit mode words of the console interface the client was
 * written for; XCLI_GetConsoleMode and XCLI_SetConsoleMode translate them to and from the
 * terminal's termios flags (see cli.cpp).
 */
#ifndef NUVREK_CLI_H
#define NUVREK_CLI_H

#include "xstd.h"

#include "data/array.h"
#include "data/buf.h"

#define XCLI_BUF_SIZE 256
#define XCLI_LINE_MAX 2048

/* Console-mode bits of standard input. */
#define XCLI_IN_PROCESSED 0x0001 /* Ctrl+C raises the interrupt signal */
#define XCLI_IN_LINE 0x0002      /* line editing: reads return whole lines */
#define XCLI_IN_ECHO 0x0004      /* typed characters are echoed */
#define XCLI_IN_VT 0x0200        /* keys arrive as terminal byte sequences */
/* Console-mode bits of standard output. */
#define XCLI_OUT_PROCESSED 0x0001 /* output post-processing ("\n" becomes "\r\n") */
#define XCLI_OUT_WRAP 0x0002      /* wrap at the end of a line */
#define XCLI_OUT_VT 0x0004        /* escape sequences are interpreted */

typedef struct XCLISize {
    size_t nColumns;
    size_t nRows;
} xcli_size_t;

typedef enum { XCLI_FLUSH_SCREEN = 0, XCLI_RENDER_FRAME = 1, XCLI_LINE_BY_LINE = 2 } xcli_disp_type_t;

typedef struct XCLIWindow {
    xcli_disp_type_t eType;
    xcli_size_t frame; /* refreshed from the console on every add and render */
    xarray_t lines;    /* one heap text per line, owned by the window */
    xbool_t bAscii;    /* clear the screen with escape sequences instead of the system command */
} xcli_win_t;

typedef struct XCLIBar {
    xcli_size_t frame;
    size_t nBarLength;
    size_t nBarUsed;
    uint32_t nIntervalU; /* minimum microseconds between two moves of the indeterminate bar */
    uint32_t nLastTime;  /* sub-second microseconds of the last move */
    xbool_t bInPercent;
    xbool_t bInSuffix;
    xbool_t bKeepBar;
    xbool_t bReverse;
    double fPercent; /* negative: indeterminate */
    int nPosition;
    char cBackCursor;
    char cCursor;
    char cLoader;
    char cEmpty;
    char cStart;
    char cEnd;
    char sPercent[XCLI_BUF_SIZE];
    char sPrefix[XCLI_BUF_SIZE];
    char sSuffix[XCLI_BUF_SIZE];
} xcli_bar_t;

/* Input. */

/* A prompt read that a signal cuts short ends as at the end of input when check returns true
 * (null: reads always go on). Process-wide; set before the first prompt. */
void XCLI_SetInterruptCheck(xbool_t (*check)(void));

/* Prompts with pText (when given) and reads one line of at most nSize - 1 bytes at the controlling
 * terminal ("/dev/tty") with its echo off (restored right after, then "\n" is written there), and
 * drops a final "\n"; standard input is then left untouched. Without a controlling terminal the
 * prompt goes to standard error and standard input is read unchanged. Returns the stored length
 * (0 at end of input), or -1 for a null buffer or size 0. */
XSTATUS XCLI_GetPass(const char *pText, char *pPass, size_t nSize);
/* Prints pText (on standard error) and reads one line of at most nSize - 1 bytes. Returns 1 when a line was
 * read (the final "\n" dropped with bCutNewLine), 0 when nothing was stored, -1 at end of input or on a read
 * error, -2 for a null buffer (with the argument-check line). */
XSTATUS XCLI_GetInput(const char *pText, char *pInput, size_t nSize, xbool_t bCutNewLine);
/* The same at the controlling terminal ("/dev/tty", prompted and echoed there) when standard input
 * is no terminal and there is one, so that an answer is never taken from data on standard input;
 * otherwise XCLI_GetInput. */
XSTATUS XCLI_GetTermInput(const char *pText, char *pInput, size_t nSize, xbool_t bCutNewLine);
/* True when the last XCLI_GetTermInput read the controlling terminal (which echoed the line end). */
xbool_t XCLI_ReadTerminal(void);
/* True when the last line read by the two above met the end of standard input (or a failing read)
 * before a line end: the caller can tell an input that ended from an empty answer. */
xbool_t XCLI_InputEnded(void);
/* True when the last XCLI_GetPass read a terminal with its echo off and so ended the prompt's line
 * itself; a caller ends it after a read that echoed nothing. */
xbool_t XCLI_PassLineEnded(void);
/* Size of standard output's terminal; COLUMNS and LINES (or 80 and 24) when it has none. Returns 1,
 * -1 when a count is still 0, -2 for null. */
XSTATUS XCLI_GetWindowSize(xcli_size_t *pSize);

/* Fixed stubs kept for callers of the portable interface: they do nothing and return 0. */
XSTATUS XCLI_SetInputMode(void *pAttributes);
XSTATUS XCLI_RestoreAttributes(void *pAttributes);
XSTATUS XCLI_GetChar(char *pChar, xbool_t bAsync);
/* -2 for a null buffer or size 0; otherwise stores an empty string and returns 0. */
XSTATUS XCLI_ReadStdin(char *pBuffer, size_t nSize, xbool_t bAsync);

/* Console-mode words of standard input (nFD 0) or output (nFD 1 or 2). Get returns 1, or -1 when
 * the descriptor is no terminal. Set changes only the termios flags that belong to that side and
 * keeps every other flag as it is now (both sides usually share one terminal); returns 1 or -1. */
XSTATUS XCLI_GetConsoleMode(int nFD, uint32_t *pMode);
XSTATUS XCLI_SetConsoleMode(int nFD, uint32_t nMode);
/* A descriptor of its own (close-on-exec, above 2) on the terminal of standard input (nFD 0) or
 * output, for the two calls above: it stays the terminal when descriptor 0 or 1 is closed or
 * reused, so a mode set through it can always be put back. A kept input descriptor counts as
 * standard input there. Returns the descriptor, or -1 when nFD is no terminal. */
int XCLI_KeepConsole(int nFD);

/* Text window. */
void XCLIWin_Init(xcli_win_t *pWin, xbool_t bAscii);
/* 1 stored, 0 the window is full (as many lines as rows), -1 the size is unknown or the copy
 * failed (then every line is dropped). */
XSTATUS XCLIWin_AddLine(xcli_win_t *pWin, char *pLine, size_t nLength);
XSTATUS XCLIWin_AddLineFmt(xcli_win_t *pWin, const char *pFmt, ...) __attribute__((format(printf, 2, 3)));
/* A line of blanks as wide as the window (at most 2047). */
XSTATUS XCLIWin_AddEmptyLine(xcli_win_t *pWin);
/* nAlign 0 centre, 1 right, 2 left, other values no padding; pFmt is an optional escape prefix. */
XSTATUS XCLIWin_AddAligned(xcli_win_t *pWin, const char *pInput, const char *pFmt, uint8_t nAlign);
/* With bAscii prints "\033[H\033[J" and returns 0; else runs "clear" and returns its result. */
XSTATUS XCLIWin_ClearScreen(xbool_t bAscii);
/* Pads the item's text to the window width, cuts it there (escape sequences do not count) and
 * ends it with the reset sequence; the item then owns the rendered text. 1, or -1. */
XSTATUS XCLIWin_RenderLine(xcli_win_t *pWin, xbyte_buffer_t *pLine, xarray_data_t *pArrData);
/* Renders the first min(rows, lines) lines into pFrameBuff; 1, or -1 (buffer and lines dropped). */
XSTATUS XCLIWin_GetFrame(xcli_win_t *pWin, xbyte_buffer_t *pFrameBuff);
XSTATUS XCLIWin_Display(xcli_win_t *pWin);
/* Displays, then removes every line; the display result. */
XSTATUS XCLIWin_Flush(xcli_win_t *pWin);
void XCLIWin_Destroy(xcli_win_t *pWin);

/* Progress bar. */
XSTATUS XProgBar_GetDefaults(xcli_bar_t *pCtx);
XSTATUS XProgBar_UpdateWindowSize(xcli_bar_t *pCtx);
/* Clamps the percentage, formats sPercent and sizes the bar; true when the percentage is hidden
 * (inside the bar together with a non-empty suffix). */
xbool_t XProgBar_CalculateBounds(xcli_bar_t *pCtx);
/* The bar line in pDst; pProgress, when given, is the bar's body. Returns the length written. */
size_t XProgBar_GetOutputAdv(xcli_bar_t *pCtx, char *pDst, size_t nSize, char *pProgress, xbool_t bHidePct);
size_t XProgBar_GetOutput(xcli_bar_t *pCtx, char *pDst, size_t nSize);
void XProgBar_MakeMove(xcli_bar_t *pCtx);
void XProgBar_Update(xcli_bar_t *pCtx);
void XProgBar_Finish(xcli_bar_t *pCtx);

#endif /* NUVREK_CLI_H */
