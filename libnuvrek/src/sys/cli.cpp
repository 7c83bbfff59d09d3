/*
 * Console functions over termios, TIOCGWINSZ and byte-wise read(2) on descriptor 0 (or, for a
 * password while descriptor 0 is no terminal, the controlling terminal).
 *
 * Console-mode words and termios: standard input's word maps processed input to ISIG, line input
 * to ICANON and echo to ECHO; a word without line input (the client's raw mode) also switches off
 * flow control, CR translation and extended input processing and makes reads return every byte.
 * Those extra flags cannot be carried in the word, so XCLI_GetConsoleMode keeps the input flags it
 * saw and a later word with line input sets them back. Standard output's word maps processed output
 * to OPOST; wrapping and escape interpretation are what a terminal always does, so they are always
 * reported and never changed. Each side changes only its own flags: standard input and output are
 * usually one terminal, and writing back a whole saved record for one side would undo the other.
 */
#include "sys/cli.h"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "data/str.h"
#include "data/str_tools.h"
#include "sys/xtime.h"

/* How long a read of the terminal waits before it looks for an interrupt again. */
#define XCLI_INTERRUPT_LOOK_MS 200

static std::mutex g_inputFlagsLock;
static struct termios g_savedInput;
static bool g_bSavedInput = false;
/* The descriptor XCLI_KeepConsole gave for standard input; -1 until then. */
static int g_nKeptInput = -1;

static bool XCLI_IsInput(int nFD) {
    return nFD == STDIN_FILENO || (g_nKeptInput >= 0 && nFD == g_nKeptInput);
}
static xbool_t (*g_interruptCheck)(void) = NULL;
static xbool_t g_bInputEnded = XFALSE;
static xbool_t g_bPassEchoOff = XFALSE;
static xbool_t g_bReadTerminal = XFALSE;

void XCLI_SetInterruptCheck(xbool_t (*check)(void)) {
    g_interruptCheck = check;
}

/* Reads up to nSize - 1 bytes of one line from nFD, keeping the "\n" when it fits. Byte by byte,
 * so nothing after the line is taken from the descriptor. Returns the bytes stored, or -1 when the
 * input ended or failed before anything was read. */
static int XCLI_ReadLine(int nFD, char *pDst, size_t nSize) {
    size_t nUsed = 0;
    pDst[0] = '\0';
    g_bInputEnded = XFALSE;

    while (nUsed + 1 < nSize) {
        /* An interrupt that lands between two reads has no read to cut short, and the terminal
         * drops what was typed with it: so it is looked for before each read, and a wait for
         * input wakes now and then to look again. */
        if (g_interruptCheck != NULL && g_interruptCheck()) {
            memset(pDst, 0, nUsed + 1); /* the user asked to stop: nothing typed so far counts */
            return -1;
        }
        struct pollfd input = {nFD, POLLIN, 0};
        int nReady = poll(&input, 1, XCLI_INTERRUPT_LOOK_MS);
        if (nReady == 0 || (nReady < 0 && errno == EINTR)) continue;
        char c = 0;
        ssize_t nRead = read(nFD, &c, 1);
        if (nRead < 0 && errno == EINTR) continue;
        if (nRead <= 0) {
            g_bInputEnded = XTRUE;
            if (nUsed == 0) return -1;
            break;
        }
        pDst[nUsed++] = c;
        if (c == '\n') break;
    }

    pDst[nUsed] = '\0';
    return (int)nUsed;
}

xbool_t XCLI_InputEnded(void) {
    return g_bInputEnded;
}

xbool_t XCLI_PassLineEnded(void) {
    return g_bPassEchoOff;
}

/* Prompts go to standard error: standard output carries the program's data, which a redirection
 * must get without them. */
static void XCLI_Prompt(const char *pText) {
    if (pText == NULL) return;
    fputs(pText, stderr);
    fflush(stderr);
}

static void XCLI_WriteText(int nFD, const char *pText) {
    size_t nLeft = strlen(pText);
    while (nLeft > 0) {
        ssize_t nDone = write(nFD, pText, nLeft);
        if (nDone < 0 && errno == EINTR) continue;
        if (nDone <= 0) return;
        pText += nDone;
        nLeft -= (size_t)nDone;
    }
}

XSTATUS XCLI_GetPass(const char *pText, char *pPass, size_t nSize) {
    if (pPass == NULL || nSize == 0) return XSTDERR;
    pPass[0] = '\0';

    /* The password is asked for and read at the controlling terminal, as ssh and sudo do: standard
     * input that is no terminal carries data (a script's commands), and standard error may be a
     * file nobody reads. Without a terminal, standard input is read as it is. */
    int nFD = STDIN_FILENO;
    int nTty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (nTty >= 0) nFD = nTty;
    if (nTty >= 0) {
        if (pText != NULL) XCLI_WriteText(nTty, pText);
    } else {
        XCLI_Prompt(pText);
    }

    struct termios attrs;
    xbool_t bEchoOff = XFALSE;
    tcflag_t nEchoFlags = 0;

    if (isatty(nFD) && tcgetattr(nFD, &attrs) == 0) {
        nEchoFlags = attrs.c_lflag & (ECHO | ECHONL);
        attrs.c_lflag &= ~(tcflag_t)(ECHO | ECHONL);
        bEchoOff = tcsetattr(nFD, TCSANOW, &attrs) == 0;
    }

    int nLength = XCLI_ReadLine(nFD, pPass, nSize);
    g_bPassEchoOff = bEchoOff;

    if (bEchoOff) {
        /* Read the record again: only the echo bits are ours to put back. */
        if (tcgetattr(nFD, &attrs) == 0) {
            attrs.c_lflag = (attrs.c_lflag & ~(tcflag_t)(ECHO | ECHONL)) | nEchoFlags;
            tcsetattr(nFD, TCSANOW, &attrs);
        }
        if (nTty >= 0) {
            XCLI_WriteText(nTty, "\n");
        } else {
            fputs("\n", stderr);
            fflush(stderr);
        }
    }
    if (nTty >= 0) close(nTty);

    if (nLength <= 0) {
        pPass[0] = '\0';
        return 0;
    }

    if (pPass[nLength - 1] == '\n') pPass[--nLength] = '\0';
    return nLength;
}

/* One prompted line from nFD, the prompt written to nPromptFD (-1: standard error). */
static XSTATUS XCLI_GetInputFrom(int nFD, int nPromptFD, const char *pText, char *pInput, size_t nSize,
                                 xbool_t bCutNewLine) {
    XASSERT(pInput != NULL, XSTDINV);
    if (nSize == 0) return XSTDNON;
    pInput[0] = '\0';
    if (nPromptFD < 0)
        XCLI_Prompt(pText);
    else if (pText != NULL)
        XCLI_WriteText(nPromptFD, pText);

    int nLength = XCLI_ReadLine(nFD, pInput, nSize);
    if (nLength < 0) return XSTDERR;
    if (nLength == 0) return XSTDNON;

    if (bCutNewLine && pInput[nLength - 1] == '\n') pInput[nLength - 1] = '\0';
    return XSTDOK;
}

XSTATUS XCLI_GetInput(const char *pText, char *pInput, size_t nSize, xbool_t bCutNewLine) {
    g_bReadTerminal = XFALSE;
    return XCLI_GetInputFrom(STDIN_FILENO, -1, pText, pInput, nSize, bCutNewLine);
}

XSTATUS XCLI_GetTermInput(const char *pText, char *pInput, size_t nSize, xbool_t bCutNewLine) {
    g_bReadTerminal = XFALSE;
    if (isatty(STDIN_FILENO)) return XCLI_GetInput(pText, pInput, nSize, bCutNewLine);
    int nTty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (nTty < 0) return XCLI_GetInput(pText, pInput, nSize, bCutNewLine);
    g_bReadTerminal = XTRUE;
    XSTATUS nStatus = XCLI_GetInputFrom(nTty, nTty, pText, pInput, nSize, bCutNewLine);
    close(nTty);
    return nStatus;
}

xbool_t XCLI_ReadTerminal(void) {
    return g_bReadTerminal;
}

static size_t XCLI_EnvCount(const char *pName, size_t nDefault) {
    const char *pValue = getenv(pName);
    if (!xstrused(pValue)) return nDefault;
    long nValue = strtol(pValue, NULL, 10);
    return nValue > 0 ? (size_t)nValue : 0;
}

XSTATUS XCLI_GetWindowSize(xcli_size_t *pSize) {
    if (pSize == NULL) return XSTDINV;
    pSize->nColumns = 0;
    pSize->nRows = 0;

    struct winsize ws;
    memset(&ws, 0, sizeof(ws));
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
        pSize->nColumns = ws.ws_col;
        pSize->nRows = ws.ws_row;
    }

    if (pSize->nColumns == 0) pSize->nColumns = XCLI_EnvCount("COLUMNS", 80);
    if (pSize->nRows == 0) pSize->nRows = XCLI_EnvCount("LINES", 24);
    return (pSize->nColumns && pSize->nRows) ? XSTDOK : XSTDERR;
}

XSTATUS XCLI_SetInputMode(void *pAttributes) {
    (void)pAttributes;
    return XSTDNON;
}

XSTATUS XCLI_RestoreAttributes(void *pAttributes) {
    (void)pAttributes;
    return XSTDNON;
}

XSTATUS XCLI_GetChar(char *pChar, xbool_t bAsync) {
    (void)pChar;
    (void)bAsync;
    return XSTDNON;
}

XSTATUS XCLI_ReadStdin(char *pBuffer, size_t nSize, xbool_t bAsync) {
    (void)bAsync;
    if (pBuffer == NULL || nSize == 0) return XSTDINV;
    pBuffer[0] = '\0';
    return XSTDNON;
}

XSTATUS XCLI_GetConsoleMode(int nFD, uint32_t *pMode) {
    XASSERT(pMode != NULL, XSTDINV);
    *pMode = 0;

    struct termios attrs;
    if (!isatty(nFD) || tcgetattr(nFD, &attrs) != 0) return XSTDERR;

    if (XCLI_IsInput(nFD)) {
        if (attrs.c_lflag & ISIG) *pMode |= XCLI_IN_PROCESSED;
        if (attrs.c_lflag & ICANON) *pMode |= XCLI_IN_LINE;
        if (attrs.c_lflag & ECHO) *pMode |= XCLI_IN_ECHO;
        if (!(attrs.c_lflag & ICANON)) *pMode |= XCLI_IN_VT;

        /* A word with line input only restores what it can name; keep the rest for it. */
        if (attrs.c_lflag & ICANON) {
            std::lock_guard<std::mutex> guard(g_inputFlagsLock);
            g_savedInput = attrs;
            g_bSavedInput = true;
        }
        return XSTDOK;
    }

    if (attrs.c_oflag & OPOST) *pMode |= XCLI_OUT_PROCESSED;
    *pMode |= XCLI_OUT_WRAP | XCLI_OUT_VT;
    return XSTDOK;
}

XSTATUS XCLI_SetConsoleMode(int nFD, uint32_t nMode) {
    struct termios attrs;
    if (!isatty(nFD) || tcgetattr(nFD, &attrs) != 0) return XSTDERR;

    if (XCLI_IsInput(nFD)) {
        const tcflag_t nLocal = ISIG | ICANON | ECHO;
        attrs.c_lflag &= ~nLocal;
        if (nMode & XCLI_IN_PROCESSED) attrs.c_lflag |= ISIG;
        if (nMode & XCLI_IN_LINE) attrs.c_lflag |= ICANON;
        if (nMode & XCLI_IN_ECHO) attrs.c_lflag |= ECHO;

        const tcflag_t nInExtra = IXON | ICRNL | INLCR | IGNCR;
        if (nMode & XCLI_IN_LINE) {
            std::lock_guard<std::mutex> guard(g_inputFlagsLock);
            if (g_bSavedInput) {
                attrs.c_iflag = (attrs.c_iflag & ~nInExtra) | (g_savedInput.c_iflag & nInExtra);
                attrs.c_lflag = (attrs.c_lflag & ~(tcflag_t)IEXTEN) | (g_savedInput.c_lflag & IEXTEN);
                attrs.c_cc[VMIN] = g_savedInput.c_cc[VMIN];
                attrs.c_cc[VTIME] = g_savedInput.c_cc[VTIME];
            } else {
                attrs.c_iflag |= ICRNL | IXON;
                attrs.c_lflag |= IEXTEN;
            }
        } else {
            attrs.c_iflag &= ~nInExtra;
            attrs.c_lflag &= ~(tcflag_t)IEXTEN;
            attrs.c_cc[VMIN] = 1;
            attrs.c_cc[VTIME] = 0;
        }
    } else {
        attrs.c_oflag &= ~(tcflag_t)OPOST;
        if (nMode & XCLI_OUT_PROCESSED) attrs.c_oflag |= OPOST;
    }

    return tcsetattr(nFD, TCSANOW, &attrs) == 0 ? XSTDOK : XSTDERR;
}

int XCLI_KeepConsole(int nFD) {
    if (!isatty(nFD)) return XSTDERR;
    int nKept = fcntl(nFD, F_DUPFD_CLOEXEC, 3);
    if (nKept < 0) return XSTDERR;
    if (nFD == STDIN_FILENO) g_nKeptInput = nKept;
    return nKept;
}

/* Text window. */

static void XCLIWin_ClearLine(xarray_data_t *pItem) {
    if (pItem != NULL && pItem->pData != NULL) free(pItem->pData);
}

void XCLIWin_Init(xcli_win_t *pWin, xbool_t bAscii) {
    if (pWin == NULL) return;
    XArray_Init(&pWin->lines, NULL, 0, 0);
    pWin->lines.clearCb = XCLIWin_ClearLine;
    pWin->eType = XCLI_RENDER_FRAME;
    pWin->frame.nColumns = 0;
    pWin->frame.nRows = 0;
    pWin->bAscii = bAscii;
}

/* Takes ownership of a heap text of nLength bytes; frees it when it cannot be stored. */
static XSTATUS XCLIWin_StoreLine(xcli_win_t *pWin, char *pText, size_t nLength) {
    xarray_data_t *pItem = XArray_NewData(&pWin->lines, NULL, 0, 0);
    if (pItem == NULL || XArray_Add(&pWin->lines, pItem) < 0) {
        XArray_FreeData(pItem);
        free(pText);
        XArray_Clear(&pWin->lines);
        return XSTDERR;
    }
    pItem->pData = pText;
    pItem->nSize = nLength + 1;
    return XSTDOK;
}

static XSTATUS XCLIWin_CheckRoom(xcli_win_t *pWin) {
    if (XCLI_GetWindowSize(&pWin->frame) < 0) return XSTDERR;
    if (XArray_Used(&pWin->lines) >= pWin->frame.nRows) return XSTDNON;
    return XSTDOK;
}

XSTATUS XCLIWin_AddLine(xcli_win_t *pWin, char *pLine, size_t nLength) {
    XASSERT(pWin != NULL && pLine != NULL, XSTDERR);
    XSTATUS nStatus = XCLIWin_CheckRoom(pWin);
    if (nStatus <= 0) return nStatus;

    char *pCopy = (char *)malloc(nLength + 1);
    if (pCopy == NULL) {
        XArray_Clear(&pWin->lines);
        return XSTDERR;
    }
    memcpy(pCopy, pLine, nLength);
    pCopy[nLength] = '\0';
    return XCLIWin_StoreLine(pWin, pCopy, nLength);
}

XSTATUS XCLIWin_AddLineFmt(xcli_win_t *pWin, const char *pFmt, ...) {
    XASSERT(pWin != NULL && pFmt != NULL, XSTDERR);
    XSTATUS nStatus = XCLIWin_CheckRoom(pWin);
    if (nStatus <= 0) return nStatus;

    size_t nLength = 0;
    va_list args;
    va_start(args, pFmt);
    char *pLine = xstracpyargs(pFmt, args, &nLength);
    va_end(args);

    if (pLine == NULL) {
        XArray_Clear(&pWin->lines);
        return XSTDERR;
    }
    return XCLIWin_StoreLine(pWin, pLine, nLength);
}

XSTATUS XCLIWin_AddEmptyLine(xcli_win_t *pWin) {
    XASSERT(pWin != NULL, XSTDERR);
    if (XCLI_GetWindowSize(&pWin->frame) < 0) return XSTDERR;

    char sLine[XCLI_LINE_MAX];
    size_t nLength = XSTD_MIN(pWin->frame.nColumns, sizeof(sLine) - 1);
    memset(sLine, ' ', nLength);
    sLine[nLength] = '\0';
    return XCLIWin_AddLine(pWin, sLine, nLength);
}

XSTATUS XCLIWin_AddAligned(xcli_win_t *pWin, const char *pInput, const char *pFmt, uint8_t nAlign) {
    XASSERT(pWin != NULL, XSTDERR);
    if (!xstrused(pInput)) return XSTDERR;
    if (XCLI_GetWindowSize(&pWin->frame) < 0) return XSTDERR;

    size_t nColumns = pWin->frame.nColumns;
    size_t nLength = strlen(pInput);
    size_t nSpace = nColumns > nLength ? nColumns - nLength : 0;
    size_t nBefore = 0, nAfter = 0;

    if (nAlign == 0) {
        nBefore = nSpace / 2;
        nAfter = nSpace / 2 + nColumns % 2;
    } else if (nAlign == 1) {
        nBefore = nSpace;
    } else if (nAlign == 2) {
        nAfter = nSpace;
    }

    /* The degree sign takes two bytes but one column. */
    if (strstr(pInput, "\xC2\xB0") != NULL) nAfter++;

    char sBefore[XCLI_LINE_MAX], sAfter[XCLI_LINE_MAX];
    xstrnfill(sBefore, sizeof(sBefore), nBefore, ' ');
    xstrnfill(sAfter, sizeof(sAfter), nAfter, ' ');

    if (pFmt != NULL) return XCLIWin_AddLineFmt(pWin, "%s%s%s%s%s", pFmt, sBefore, pInput, sAfter, "\033[0m");
    return XCLIWin_AddLineFmt(pWin, "%s%s%s", sBefore, pInput, sAfter);
}

XSTATUS XCLIWin_ClearScreen(xbool_t bAscii) {
    if (bAscii) {
        printf("\033[H\033[J");
        fflush(stdout);
        return XSTDNON;
    }
    /* The command of the platform's shell that does what "cls" does elsewhere. */
    return system("clear");
}

XSTATUS XCLIWin_RenderLine(xcli_win_t *pWin, xbyte_buffer_t *pLine, xarray_data_t *pArrData) {
    XASSERT(pWin != NULL && pLine != NULL && pArrData != NULL, XSTDERR);
    const char *pText = pArrData->pData != NULL ? (const char *)pArrData->pData : "";
    size_t nLength = strlen(pText);
    size_t nColumns = pWin->frame.nColumns;

    XByteBuffer_Init(pLine, 0, 0);
    if (nLength > 0 && XByteBuffer_Add(pLine, (const uint8_t *)pText, nLength) < 0) {
        XByteBuffer_Clear(pLine);
        return XSTDERR;
    }

    size_t nChars = 0, nPosit = 0;
    xstrextra(pText, nLength, 0, &nChars, &nPosit);
    for (size_t i = nChars; i < nColumns; i++) {
        if (XByteBuffer_AddByte(pLine, ' ') < 0) {
            XByteBuffer_Clear(pLine);
            return XSTDERR;
        }
    }

    /* Cut after the last visible column, keeping the sequences that come before it. */
    const char *pData = (const char *)pLine->pData;
    size_t nCut = pLine->nUsed;
    if (pData != NULL) xstrextra(pData, pLine->nUsed, nColumns, &nChars, &nCut);
    if (nCut < pLine->nUsed) XByteBuffer_Terminate(pLine, nCut);

    if (XByteBuffer_Add(pLine, (const uint8_t *)"\033[0m", 4) < 0) {
        XByteBuffer_Clear(pLine);
        return XSTDERR;
    }

    /* The item takes the rendered text; the buffer forgets it. */
    XCLIWin_ClearLine(pArrData);
    pArrData->pData = pLine->pData;
    pArrData->nSize = pLine->nSize;
    pLine->pData = NULL;
    pLine->nSize = 0;
    pLine->nUsed = 0;
    return XSTDOK;
}

XSTATUS XCLIWin_GetFrame(xcli_win_t *pWin, xbyte_buffer_t *pFrameBuff) {
    XASSERT(pWin != NULL && pFrameBuff != NULL, XSTDERR);
    if (XCLI_GetWindowSize(&pWin->frame) < 0) return XSTDERR;

    size_t nLines = XSTD_MIN(pWin->frame.nRows, XArray_Used(&pWin->lines));
    for (size_t i = 0; i < nLines; i++) {
        xbyte_buffer_t line;
        xarray_data_t *pItem = XArray_Get(&pWin->lines, i);
        if (XCLIWin_RenderLine(pWin, &line, pItem) < 0 ||
            XByteBuffer_Add(pFrameBuff, (const uint8_t *)pItem->pData, strlen((const char *)pItem->pData)) <
                0) {
            XByteBuffer_Clear(pFrameBuff);
            XArray_Clear(&pWin->lines);
            return XSTDERR;
        }
    }
    return XSTDOK;
}

XSTATUS XCLIWin_Display(xcli_win_t *pWin) {
    XASSERT(pWin != NULL, XSTDERR);

    if (pWin->eType == XCLI_FLUSH_SCREEN) return XSTDNON;

    if (pWin->eType == XCLI_LINE_BY_LINE) {
        if (XCLI_GetWindowSize(&pWin->frame) < 0) return XSTDERR;
        XCLIWin_ClearScreen(pWin->bAscii);
        size_t nLines = XSTD_MIN(pWin->frame.nRows, XArray_Used(&pWin->lines));
        for (size_t i = 0; i < nLines; i++) {
            xbyte_buffer_t line;
            xarray_data_t *pItem = XArray_Get(&pWin->lines, i);
            if (XCLIWin_RenderLine(pWin, &line, pItem) < 0) {
                XArray_Clear(&pWin->lines);
                return XSTDERR;
            }
            printf("%s%s", (const char *)pItem->pData, i + 1 < nLines ? "\n" : "");
        }
        fflush(stdout);
        return XSTDOK;
    }

    xbyte_buffer_t frame;
    XByteBuffer_Init(&frame, 0, 0);
    if (XCLIWin_GetFrame(pWin, &frame) < 0) return XSTDERR;
    XCLIWin_ClearScreen(pWin->bAscii);
    if (frame.pData != NULL) fwrite(frame.pData, 1, frame.nUsed, stdout);
    fflush(stdout);
    XByteBuffer_Clear(&frame);
    return XSTDOK;
}

XSTATUS XCLIWin_Flush(xcli_win_t *pWin) {
    XASSERT(pWin != NULL, XSTDERR);
    XSTATUS nStatus = XCLIWin_Display(pWin);
    XArray_Clear(&pWin->lines);
    return nStatus;
}

void XCLIWin_Destroy(xcli_win_t *pWin) {
    if (pWin == NULL) return;
    XArray_Destroy(&pWin->lines);
}

/* Progress bar. */

static size_t XProgBar_Visible(const char *pText) {
    size_t nChars = 0, nPosit = 0;
    xstrextra(pText, strlen(pText), 0, &nChars, &nPosit);
    return nChars;
}

XSTATUS XProgBar_GetDefaults(xcli_bar_t *pCtx) {
    XASSERT(pCtx != NULL, XSTDINV);
    memset(pCtx, 0, sizeof(*pCtx));
    pCtx->nIntervalU = 100000;
    pCtx->cBackCursor = '<';
    pCtx->cCursor = '>';
    pCtx->cLoader = '=';
    pCtx->cEmpty = ' ';
    pCtx->cStart = '[';
    pCtx->cEnd = ']';
    return XCLI_GetWindowSize(&pCtx->frame);
}

XSTATUS XProgBar_UpdateWindowSize(xcli_bar_t *pCtx) {
    XASSERT(pCtx != NULL, XSTDINV);
    return XCLI_GetWindowSize(&pCtx->frame);
}

xbool_t XProgBar_CalculateBounds(xcli_bar_t *pCtx) {
    XASSERT(pCtx != NULL, XFALSE);
    if (pCtx->fPercent > 100.0) pCtx->fPercent = 100.0;
    if (pCtx->fPercent < 0.0) pCtx->fPercent = 0.0;

    if (pCtx->bInPercent)
        xstrncpyf(pCtx->sPercent, sizeof(pCtx->sPercent), "%s%.1f%%%s", "\033[2m", pCtx->fPercent, "\033[0m");
    else /* never shorter than the four characters of "0.0%" */
        xstrncpyf(pCtx->sPercent, sizeof(pCtx->sPercent), "%.1f%%", pCtx->fPercent);

    xbool_t bHidePct = pCtx->bInPercent && pCtx->bInSuffix && xstrused(pCtx->sSuffix);
    size_t nUsed = XProgBar_Visible(pCtx->sPrefix) + XProgBar_Visible(pCtx->sSuffix) + 3;
    if (!bHidePct) nUsed += XProgBar_Visible(pCtx->sPercent);

    pCtx->nBarLength = pCtx->frame.nColumns > nUsed ? pCtx->frame.nColumns - nUsed : 0;
    pCtx->nBarUsed = (size_t)floor(pCtx->fPercent) * pCtx->nBarLength / 100;
    return bHidePct;
}

size_t XProgBar_GetOutputAdv(xcli_bar_t *pCtx, char *pDst, size_t nSize, char *pProgress, xbool_t bHidePct) {
    XASSERT(pCtx != NULL && pDst != NULL && nSize > 0, 0);
    char sBody[XCLI_LINE_MAX], sEmpty[XCLI_LINE_MAX];
    size_t nBody = 0;
    sBody[0] = '\0';

    if (pProgress != NULL) {
        size_t nChars = 0, nPosit = 0;
        xstrextra(pProgress, strlen(pProgress), pCtx->nBarLength, &nChars, &nPosit);
        xstrncpys(sBody, sizeof(sBody) - 4, pProgress, nPosit);
        nBody = nChars;
    } else {
        size_t nLoader = XSTD_MIN(pCtx->nBarUsed, sizeof(sBody) - 6);
        memset(sBody, pCtx->cLoader, nLoader);
        nBody = nLoader;
        if (pCtx->fPercent > 0.0 && pCtx->fPercent < 100.0) sBody[nBody++] = pCtx->cCursor;
        sBody[nBody] = '\0';
    }
    xstrncat(sBody, sizeof(sBody), "%s", "\033[0m");

    size_t nEmpty = pCtx->nBarLength > nBody ? pCtx->nBarLength - nBody : 0;
    xstrnfill(sEmpty, sizeof(sEmpty), nEmpty, pCtx->cEmpty);

    const char *pBold = "\033[1m", *pReset = "\033[0m";
    if (bHidePct)
        return xstrncpyf(pDst, nSize, "%s%s%c%s%s%s%s%s%c%s", pCtx->sPrefix, pBold, pCtx->cStart, pReset,
                         sBody, sEmpty, pCtx->sSuffix, pBold, pCtx->cEnd, pReset);
    if (pCtx->bInPercent)
        return xstrncpyf(pDst, nSize, "%s%s%c%s%s%s%s%s%c%s%s", pCtx->sPrefix, pBold, pCtx->cStart, pReset,
                         sBody, sEmpty, pCtx->sPercent, pBold, pCtx->cEnd, pReset, pCtx->sSuffix);
    if (pCtx->bInSuffix)
        return xstrncpyf(pDst, nSize, "%s%s%c%s%s%s%s%s%c%s %s", pCtx->sPrefix, pBold, pCtx->cStart, pReset,
                         sBody, sEmpty, pCtx->sSuffix, pBold, pCtx->cEnd, pReset, pCtx->sPercent);
    return xstrncpyf(pDst, nSize, "%s%s%c%s%s%s%s%c%s %s%s", pCtx->sPrefix, pBold, pCtx->cStart, pReset,
                     sBody, sEmpty, pBold, pCtx->cEnd, pReset, pCtx->sPercent, pCtx->sSuffix);
}

size_t XProgBar_GetOutput(xcli_bar_t *pCtx, char *pDst, size_t nSize) {
    XASSERT(pCtx != NULL, 0);
    xbool_t bHidePct = XProgBar_CalculateBounds(pCtx);
    return XProgBar_GetOutputAdv(pCtx, pDst, nSize, NULL, bHidePct);
}

void XProgBar_MakeMove(xcli_bar_t *pCtx) {
    XASSERT_VOID(pCtx != NULL);
    XCLI_GetWindowSize(&pCtx->frame);
    const char *pBold = "\033[1m", *pReset = "\033[0m";

    size_t nUsed = XProgBar_Visible(pCtx->sPrefix) + XProgBar_Visible(pCtx->sSuffix) + 7;
    if (nUsed >= pCtx->frame.nColumns) {
        pCtx->nBarLength = 0;
        printf("%s%s%c%s%s%c%s N/A %s\r", pCtx->sPrefix, pBold, pCtx->cStart, pReset, pBold, pCtx->cEnd,
               pReset, pCtx->sSuffix);
        fflush(stdout);
        return;
    }

    pCtx->nBarLength = XSTD_MIN(pCtx->frame.nColumns - nUsed, (size_t)XCLI_LINE_MAX / 2);
    int nBar = (int)pCtx->nBarLength;
    int nLoader = nBar / 10;
    if (pCtx->nPosition < 0) pCtx->nPosition = 0;
    if (pCtx->nPosition > nBar) pCtx->nPosition = nBar;

    char sBody[XCLI_LINE_MAX], sEmpty[XCLI_LINE_MAX];
    size_t nBody = 0;
    for (int i = 0; i < pCtx->nPosition; i++) sBody[nBody++] = pCtx->cEmpty;
    if (pCtx->bReverse && pCtx->nPosition < nBar - nLoader) sBody[nBody++] = pCtx->cBackCursor;
    if (nBar > 9)
        for (int i = 0; i < nLoader; i++) sBody[nBody++] = pCtx->cLoader;
    if (!pCtx->bReverse && pCtx->nPosition < nBar - nLoader) sBody[nBody++] = pCtx->cCursor;
    sBody[nBody] = '\0';

    size_t nEmpty = pCtx->nBarLength > nBody ? pCtx->nBarLength - nBody : 0;
    xstrnfill(sEmpty, sizeof(sEmpty), nEmpty, pCtx->cEmpty);

    uint32_t nNow = XTime_GetUsec();
    uint32_t nPassed = nNow >= pCtx->nLastTime ? nNow - pCtx->nLastTime : nNow + 1000000 - pCtx->nLastTime;
    if (!pCtx->nIntervalU || nPassed >= pCtx->nIntervalU) {
        pCtx->nLastTime = nNow;
        if (pCtx->bReverse) {
            if (--pCtx->nPosition < 0) {
                pCtx->nPosition = 0;
                pCtx->bReverse = XFALSE;
            }
        } else if (++pCtx->nPosition > nBar - nLoader - 1) {
            pCtx->nPosition = XSTD_MAX(nBar - nLoader - 1, 0);
            pCtx->bReverse = XTRUE;
        }
    }

    printf("%s%s%c%s%s%s%s%c%s N/A %s\r", pCtx->sPrefix, pBold, pCtx->cStart, pReset, sBody, sEmpty, pBold,
           pCtx->cEnd, pReset, pCtx->sSuffix);
    fflush(stdout);
}

void XProgBar_Update(xcli_bar_t *pCtx) {
    XASSERT_VOID(pCtx != NULL);
    if (pCtx->fPercent < 0.0) {
        XProgBar_MakeMove(pCtx);
        return;
    }

    XProgBar_UpdateWindowSize(pCtx);
    char sLine[XCLI_LINE_MAX];
    XProgBar_GetOutput(pCtx, sLine, sizeof(sLine));
    printf("%s\r", sLine);
    if (pCtx->fPercent == 100.0) XProgBar_Finish(pCtx);
    fflush(stdout);
}

void XProgBar_Finish(xcli_bar_t *pCtx) {
    XASSERT_VOID(pCtx != NULL);
    if (pCtx->bKeepBar) {
        printf("\n");
        fflush(stdout);
        return;
    }

    char sBlank[XCLI_LINE_MAX], sPercent[XCLI_BUF_SIZE];
    xstrnfill(sBlank, sizeof(sBlank), pCtx->nBarLength, ' ');
    if (pCtx->fPercent < 0.0)
        xstrncpy(sPercent, sizeof(sPercent), " N/A ");
    else
        xstrncpyf(sPercent, sizeof(sPercent), "%.1f%%", pCtx->fPercent);

    printf("%s%s %s %s\r\n", pCtx->sPrefix, sBlank, sPercent, pCtx->sSuffix);
    fflush(stdout);
}
