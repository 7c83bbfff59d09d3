/*
 * Keeps one record of how the run ended and turns it into the exit status and a closing line on
 * standard error. The first reason set stays until the reset; later ones change neither status nor
 * line. A signal handler stores just a number in the atomic, and ordinary code later turns it into
 * an ending, since formatting text is not allowed in a handler. The other state is plain statics
 * without a lock.
 */
#include "ending.h"

#include "tell.h"

#include "data/str.h"

#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

static corvalinth_end_t g_eEnd = CORVALINTH_END_NONE;
static int g_nEndSignal = 0;
static char g_sEndLine[CORVALINTH_END_TEXT_MAX];
static xbool_t g_bReported = XFALSE;
static std::atomic<int> g_nNotedSignal{0};

static const char *Corvalinth_End_SignalName(int nSig) {
    switch (nSig) {
        case SIGINT:
            return "Interrupted (SIGINT)";
        case SIGTERM:
            return "Terminated (SIGTERM)";
        case SIGHUP:
            return "The terminal hung up (SIGHUP)";
        case SIGQUIT:
            return "Quit (SIGQUIT)";
        default:
            return "Ended by a signal";
    }
}

/* The line may carry a peer's reason: control bytes (C0, DEL, and C1 alone or UTF-8 encoded) and
 * bidirectional embeddings, overrides and isolates become "?", so nothing in it can move the
 * cursor, clear the screen, retitle the window or reorder what the line says. */
static void Corvalinth_End_Sanitise(char *pLine) {
    // Works in place: each step reads at least one byte and writes exactly one, so the output
    // never overtakes the input. Look-ahead stops at the terminator, which fails the first range
    // test.
    unsigned char *pIn = (unsigned char *)pLine, *pOut = (unsigned char *)pLine;
    unsigned char nPrev = 0;
    while (*pIn) {
        unsigned char c = *pIn++;
        if (c == 0xC2 && *pIn >= 0x80 && *pIn <= 0x9F) {
            pIn++;
            c = '?';
        } else if (c == 0xE2 && ((pIn[0] == 0x80 && pIn[1] >= 0xAA && pIn[1] <= 0xAE) ||
                                 (pIn[0] == 0x81 && pIn[1] >= 0xA6 && pIn[1] <= 0xA9))) {
            pIn += 2;
            c = '?';
        } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F && nPrev < 0x80)) {
            // A byte from 0x80 to 0x9F counts as a lone C1 only after an ASCII byte. In C3 89 the
            // 89 follows C3, so the letter survives; in 41 9B the 9B becomes "?".
            c = '?';
        }
        *pOut++ = c;
        // Holds the replaced byte, so after a "?" a stray 0x9B is still caught.
        nPrev = c;
    }
    *pOut = '\0';
}

void Corvalinth_End_Set(corvalinth_end_t eEnd, const char *pFmt, ...) {
    if (g_eEnd != CORVALINTH_END_NONE || eEnd == CORVALINTH_END_NONE) return;
    g_eEnd = eEnd;
    g_sEndLine[0] = '\0';
    if (pFmt == NULL) return;
    va_list args;
    va_start(args, pFmt);
    vsnprintf(g_sEndLine, sizeof(g_sEndLine), pFmt, args);
    va_end(args);
    Corvalinth_End_Sanitise(g_sEndLine);
}

void Corvalinth_End_Fail(corvalinth_end_t eEnd, const char *pFmt, ...) {
    char sText[CORVALINTH_END_TEXT_MAX];
    va_list args;
    va_start(args, pFmt);
    vsnprintf(sText, sizeof(sText), pFmt, args);
    va_end(args);
    /* A failure that a signal caused (an interrupted read or connect) ends as that signal. */
    Corvalinth_End_TakeSignal();
    // Does nothing when the signal was taken just above, yet the failure text is still logged
    // below. The "%s" keeps percent signs in the text from being read as formats.
    Corvalinth_End_Set(eEnd, "%s", sText);
    Corvalinth_Client_LogQuiet(XLOG_ERROR, sText);
}

void Corvalinth_End_Refused(const char *pTransport, const char *pReason) {
    Corvalinth_End_Fail(CORVALINTH_END_CONNECT, "Session ended: the client refused a packet from the %s (%s)",
                        xstrused(pTransport) ? pTransport : "transport",
                        xstrused(pReason) ? pReason : "the message could not be handled");
}

void Corvalinth_End_NoteSignal(int nSig) {
    int nNone = 0;
    // Succeeds only while the value is 0: SIGINT followed by SIGTERM leaves SIGINT.
    g_nNotedSignal.compare_exchange_strong(nNone, nSig);
}

xbool_t Corvalinth_End_Signalled(void) {
    return g_nNotedSignal.load() != 0 ? XTRUE : XFALSE;
}

void Corvalinth_End_TakeSignal(void) {
    int nSig = g_nNotedSignal.load();
    // The noted number is not cleared here, so blocking steps keep seeing the signal until the
    // reset.
    if (nSig == 0 || g_eEnd != CORVALINTH_END_NONE) return;
    Corvalinth_End_Set(CORVALINTH_END_INTERRUPTED, "%s", Corvalinth_End_SignalName(nSig));
    g_nEndSignal = nSig;
}

corvalinth_end_t Corvalinth_End_Get(void) {
    return g_eEnd;
}

int Corvalinth_End_Status(void) {
    switch (g_eEnd) {
        case CORVALINTH_END_NONE:
        case CORVALINTH_END_DONE:
            return CORVALINTH_EXIT_OK;
        case CORVALINTH_END_CONFIG:
            return CORVALINTH_EXIT_CONFIG;
        case CORVALINTH_END_CONNECT:
            return CORVALINTH_EXIT_CONNECT;
        case CORVALINTH_END_AUTH:
            return CORVALINTH_EXIT_AUTH;
        case CORVALINTH_END_INPUT:
            return CORVALINTH_EXIT_INPUT;
        // SIGTERM (15) gives 143; an interrupt recorded without a signal number gives 128 + 2 =
        // 130.
        case CORVALINTH_END_INTERRUPTED:
            /* A local ^C before the login counts as the interrupt it stands for. */
            return CORVALINTH_EXIT_SIGNAL_BASE + (g_nEndSignal != 0 ? g_nEndSignal : SIGINT);
    }
    return CORVALINTH_EXIT_CONFIG;
}

void Corvalinth_End_Report(void) {
    if (g_bReported || !xstrused(g_sEndLine)) return;
    g_bReported = XTRUE;
    fprintf(stderr, "%s\n", g_sEndLine);
    fflush(stderr);
}

void Corvalinth_End_ReportOnOwnLine(xbool_t bMidLine) {
    // Repeats the conditions of the report, so no bare line feed is written when no line follows.
    if (bMidLine && !g_bReported && xstrused(g_sEndLine)) fputs("\n", stderr);
    Corvalinth_End_Report();
}

void Corvalinth_End_Reset(void) {
    g_eEnd = CORVALINTH_END_NONE;
    g_nEndSignal = 0;
    g_sEndLine[0] = '\0';
    g_bReported = XFALSE;
    g_nNotedSignal = 0;
}
