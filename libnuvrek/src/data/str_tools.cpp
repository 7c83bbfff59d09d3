/*
 * Tokenizer, splitters, replacement, wildcard matching, fill, padded formats and colour sequences on
 * zero-terminated strings.
 */
#include "data/str_tools.h"

#include "data/hex.h"

#include <cmath>

// Ends a coloured text; xstrnclr puts it after the formatted part.
#define XSTR_CLR_RESET "\033[0m"

/* The alphabets of the invisible sequences, in the order in which they are tested. */
static const char *g_aBoldColors[] = {"[35;1m", "[33;1m", "[37;1m", "[32;1m", "[36;1m", "[34;1m", "[31;1m"};
// The entries of a table share one length, 6, 4 or 3 characters, which xstrisextra has as fixed
// numbers in its comparisons and results. A sequence of another length needs a table and a loop of
// its own.
static const char *g_aColors[] = {"[35m", "[33m", "[37m", "[32m", "[36m", "[34m", "[31m", "[45m",
                                  "[43m", "[47m", "[42m", "[40m", "[46m", "[44m", "[41m"};
static const char *g_aStyles[] = {"[7m", "[3m", "[4m", "[5m", "[6m", "[9m", "[0m", "[1m", "[8m", "[2m"};

// Shared by all xstrfill calls: each call overwrites the text an earlier one returned, so a caller
// that needs it longer must copy it, and concurrent calls would mix.
static char g_sFillBuffer[XSTR_FILL_SIZE];

// nSize must be at least 1, since nSize - 1 would wrap for 0; the callers check this. Returns the
// bytes copied, without the terminator.
static size_t XStr_CopyBounded(char *pDst, size_t nSize, const char *pSrc, size_t nLength) {
    size_t nCopy = XSTD_MIN(nLength, nSize - 1);
    if (nCopy) memcpy(pDst, pSrc, nCopy);
    pDst[nCopy] = '\0';
    return nCopy;
}

static int XStr_Channel(double fValue) {
    /* Clamp before the conversion: a double outside the int range has no defined conversion. */
    if (!(fValue > 0.0)) return 0;
    // NaN never gets this far, because the negated test above is true for it as well. What remains
    // is truncated, so 240.75 becomes 240.
    if (fValue >= 255.0) return 255;
    return (int)fValue;
}

static void XStr_YUVToRGB(int nY, int nU, int nV, int *pR, int *pG, int *pB) {
    // nU and nV are centred on 128, where both offsets vanish and red, green and blue all equal
    // nY. With nY 100, nU 128 and nV 228, fD is 100 and the result is 240, 28, 100.
    double fD = (double)nV - 128.0;
    double fE = (double)nU - 128.0;
    *pR = XStr_Channel((double)nY + 1.4075 * fD);
    *pG = XStr_Channel((double)nY - 0.3455 * fE - 0.7169 * fD);
    *pB = XStr_Channel((double)nY + 1.779 * fE);
}

// Common body of the three splitters, which differ only in the two flags. The caller owns the
// returned array and releases it with XArray_Destroy.
static xarray_t *XStr_SplitNew(const char *pString, const char *pDlmt, xbool_t bDlmt, xbool_t bEmpty) {
    if (!xstrused(pString) || !xstrused(pDlmt)) return NULL;
    xarray_t *pTokens = XArray_NewPool(0, 0, 0);
    if (pTokens == NULL) return NULL;

    // A walk that yields no item frees the array, so callers get NULL instead of an empty array:
    // ",," split at "," without empty items ends here.
    if (!xstrsplita(pString, pDlmt, pTokens, bDlmt, bEmpty)) {
        XArray_Destroy(pTokens);
        return NULL;
    }
    return pTokens;
}

/* Tokens and splitting. */

int xstrntok(char *pDst, size_t nSize, const char *pStr, size_t nPosit, const char *pDlmt) {
    if (pStr == NULL) {
        if (pDst != NULL && nSize) pDst[0] = '\0';
        return -1;
    }
    return xstrntokn(pDst, nSize, pStr, strlen(pStr), nPosit, pDlmt);
}

int xstrntokn(char *pDst, size_t nSize, const char *pStr, size_t nLen, size_t nPosit, const char *pDlmt) {
    // The token is emptied first, so it is a valid string on every return when there is a buffer.
    // The result steers the caller's loop: a positive value is the position behind the delimiter,
    // 0 means the last token was delivered, and -1 means nothing was left. For "a,b" the calls
    // give "a" with 2, then "b" with 0.
    if (pDst != NULL && nSize) pDst[0] = '\0';
    if (pStr == NULL || nPosit >= nLen) return -1;

    const char *pRest = pStr + nPosit;
    if (xstrused(pDlmt)) {
        // The search runs to the terminator of pStr; nLen only bounds the start position.
        const char *pFound = strstr(pRest, pDlmt);
        if (pFound != NULL) {
            size_t nOffset = (size_t)(pFound - pRest);
            size_t nDlmtLen = strlen(pDlmt);
            if (nOffset && pDst != NULL && nSize) XStr_CopyBounded(pDst, nSize, pRest, nOffset);
            return (int)(nPosit + nOffset + nDlmtLen);
        }
    }

    // No delimiter ahead: the rest of the text is the last token.
    if (pDst == NULL || !nSize) return 0;
    XStr_CopyBounded(pDst, nSize, pRest, strnlen(pRest, nSize - 1));
    return 0;
}

char *xstrtok(char *pString, const char *pDelimiter, char **pContext) {
    if (pDelimiter == NULL || pContext == NULL) return NULL;
    // strtok_r treats pDelimiter as a set of characters, writes zeros into the string and expects
    // a null pString on the following calls, with the position kept in pContext.
    return strtok_r(pString, pDelimiter, pContext);
}

size_t xstrsplita(const char *pString, const char *pDlmt, xarray_t *pTokens, xbool_t bIncludeDlmt,
                  xbool_t bIncludeEmpty) {
    if (!xstrused(pString) || !xstrused(pDlmt) || pTokens == NULL) return 0;

    char sDlmt[XSTR_SPLIT_DLMT_SIZE];
    // This copy only supplies the delimiter items; the walk below searches with pDlmt itself.
    size_t nDlmtLen = xstrncpy(sDlmt, sizeof(sDlmt), pDlmt);

    /* One token buffer for the whole walk: 8 KB stays off the heap and every token is copied into
     * an item of its own exact size anyway. */
    char sToken[XSTR_SPLIT_TOKEN_SIZE];

    // The loop adds a delimiter only after a token that is not empty, so a leading one has to be
    // recorded here. ",a,b" thus becomes ",", "a", ",", "b", while the doubled delimiter in "a,,b"
    // gives a single item.
    if (bIncludeDlmt && !strncmp(pString, sDlmt, nDlmtLen)) XArray_AddData(pTokens, sDlmt, nDlmtLen + 1);

    int nPosit = 0;
    for (;;) {
        nPosit = xstrntok(sToken, sizeof(sToken), pString, (size_t)nPosit, pDlmt);
        if (nPosit < 0) break;

        size_t nLength = strlen(sToken);
        if (nLength) {
            // The stored size includes the terminator, so that readers such as xstrregex can use
            // the item as a C string.
            XArray_AddData(pTokens, sToken, nLength + 1);
            if (!nPosit) break;
            if (bIncludeDlmt) XArray_AddData(pTokens, sDlmt, nDlmtLen + 1);
        } else if (bIncludeEmpty) {
            XArray_AddData(pTokens, sToken, 1);
        }
        // 0 marks the last token; another round would start again at the beginning of pString and
        // never end.
        if (!nPosit) break;
    }

    return XArray_Used(pTokens);
}

xarray_t *xstrsplit(const char *pString, const char *pDlmt) {
    return XStr_SplitNew(pString, pDlmt, XFALSE, XFALSE);
}

xarray_t *xstrsplitd(const char *pString, const char *pDlmt) {
    return XStr_SplitNew(pString, pDlmt, XTRUE, XFALSE);
}

xarray_t *xstrsplite(const char *pString, const char *pDlmt) {
    return XStr_SplitNew(pString, pDlmt, XFALSE, XTRUE);
}

/* Cutting. */

char *xstrcut(char *pData, const char *pStart, const char *pEnd) {
    if (pData == NULL) return NULL;

    char *pFrom = pData;
    if (pStart != NULL) {
        // The result points into pData and must not be freed on its own. "key=val;x" with "=" and
        // ";" gives "val".
        pFrom = strstr(pData, pStart);
        if (pFrom == NULL) return NULL;
        pFrom += strlen(pStart);
    } else if (pEnd == NULL) {
        return NULL;
    }

    if (pEnd == NULL) return pFrom;
    char *pContext = NULL;
    // pEnd works as a set of characters here: leading ones are skipped, the first one after the
    // text is overwritten with a zero in pData, and NULL comes back when no text is left.
    return strtok_r(pFrom, pEnd, &pContext);
}

size_t xstrncut(char *pDst, size_t nDstSize, const char *pSrc, size_t nPosit, size_t nSize) {
    if (!nDstSize || !nSize || pSrc == NULL) return 0;
    size_t nLength = strlen(pSrc);
    if (nPosit >= nLength) return 0;

    size_t nPiece = XSTD_MIN(XSTD_MIN(nSize, nDstSize), nLength - nPosit);
    // A null pDst turns the call into a measurement; nDstSize still has to be nonzero and limits
    // the answer.
    if (pDst == NULL) return nPiece;
    XStr_CopyBounded(pDst, nDstSize, pSrc + nPosit, nPiece);
    return nPiece;
}

/* Replacement. */

char *xstrrep(const char *pOrig, const char *pRep, const char *pWith) {
    if (pOrig == NULL) return NULL;
    if (pWith == NULL) pWith = "";

    size_t nOrigLen = strlen(pOrig);
    size_t nRepLen = pRep != NULL ? strlen(pRep) : 0;
    size_t nWithLen = strlen(pWith);
    size_t nCount = 0;

    // An empty pRep must not enter the loop: strstr finds it everywhere and p would never advance.
    if (nOrigLen && nRepLen) {
        for (const char *p = strstr(pOrig, pRep); p != NULL; p = strstr(p + nRepLen, pRep)) nCount++;
    }

    // Matches do not overlap, so the subtraction cannot go below zero. Replacing "-" by "::" in
    // "a-b-c" gives 5 - 2 + 4 = 7 bytes.
    size_t nNewLen = nOrigLen - nRepLen * nCount + nWithLen * nCount;
    char *pResult = (char *)malloc(nNewLen + 1);
    if (pResult == NULL) {
        XSTD_ASSERT_LINE();
        return NULL;
    }

    char *pOut = pResult;
    const char *pIn = pOrig;
    // This pass repeats the search of the counting pass, also stepping over whole matches, so
    // pFound is not null for any of the nCount rounds and the output fits the block exactly.
    for (size_t i = 0; i < nCount; i++) {
        const char *pFound = strstr(pIn, pRep);
        size_t nPart = (size_t)(pFound - pIn);
        memcpy(pOut, pIn, nPart);
        pOut += nPart;
        memcpy(pOut, pWith, nWithLen);
        pOut += nWithLen;
        pIn = pFound + nRepLen;
    }

    size_t nTail = strlen(pIn);
    memcpy(pOut, pIn, nTail);
    pOut[nTail] = '\0';
    return pResult;
}

int xstrnrep(char *pDst, size_t nSize, const char *pOrig, const char *pRep, const char *pWith) {
    if (pDst == NULL) {
        XSTD_ASSERT_LINE();
        return XSTDINV;
    }
    if (!nSize) return XSTDNON;
    // pDst must not be the same memory as pOrig: this write would empty the source before it is
    // read.
    pDst[0] = '\0';
    if (pOrig == NULL) return XSTDOK;
    if (pWith == NULL) pWith = "";

    size_t nRepLen = pRep != NULL ? strlen(pRep) : 0;
    size_t nWithLen = strlen(pWith);
    // The terminator is set aside once. From here nUsed + nRoom stays nSize - 1, which keeps each
    // pDst[nUsed] inside the buffer.
    size_t nRoom = nSize - 1;
    size_t nUsed = 0;
    const char *pIn = pOrig;

    if (*pOrig && nRepLen) {
        for (const char *pFound = strstr(pIn, pRep); pFound != NULL; pFound = strstr(pIn, pRep)) {
            size_t nPart = (size_t)(pFound - pIn);
            size_t nCopy = XSTD_MIN(nPart, nRoom);
            memcpy(pDst + nUsed, pIn, nCopy);
            nUsed += nCopy;
            nRoom -= nCopy;
            // Terminated after each piece, so the early return below leaves a usable, shortened
            // text.
            pDst[nUsed] = '\0';
            if (nCopy < nPart) return XSTDNON;

            nCopy = XSTD_MIN(nWithLen, nRoom);
            memcpy(pDst + nUsed, pWith, nCopy);
            nUsed += nCopy;
            nRoom -= nCopy;
            pDst[nUsed] = '\0';
            if (nCopy < nWithLen) return XSTDNON;

            pIn = pFound + nRepLen;
        }
    }

    size_t nCopy = XSTD_MIN(strlen(pIn), nRoom);
    memcpy(pDst + nUsed, pIn, nCopy);
    pDst[nUsed + nCopy] = '\0';
    return XSTDOK;
}

/* Wildcard matching. */

xbool_t xstrnmatch(const char *pStr, size_t nLength, const char *pPattern, size_t nPatternLength) {
    if (pStr == NULL || pPattern == NULL) return XFALSE;

    /* Greedy walk that returns to the last star on a mismatch: it accepts exactly the texts that
     * trying every offset after each star accepts, without the exponential cost of that search on
     * patterns with many stars. */
    size_t s = 0, p = 0;
    // SIZE_MAX means that no star has been seen. Otherwise nStarP is the pattern position behind
    // the last star and nStarS the text position up to which that star has swallowed.
    size_t nStarP = SIZE_MAX, nStarS = 0;

    while (s < nLength) {
        if (p < nPatternLength && pPattern[p] == '*') {
            while (p < nPatternLength && pPattern[p] == '*') p++;
            // A star at the end of the pattern accepts whatever text is left.
            if (p == nPatternLength) return XTRUE;
            nStarP = p;
            nStarS = s;
        } else if (p < nPatternLength && (pPattern[p] == '?' || pPattern[p] == pStr[s])) {
            p++;
            s++;
        } else if (nStarP != SIZE_MAX) {
            // The last star takes one more character and the pattern behind it is tried again. For
            // "aab" and "*ab" the first try fails at the second "a", the retry starts at text
            // position 1 and succeeds.
            p = nStarP;
            s = ++nStarS;
        } else {
            return XFALSE;
        }
    }

    while (p < nPatternLength && pPattern[p] == '*') p++;
    // The text is used up, so the pattern matches only if nothing but stars was left in it.
    return p == nPatternLength ? XTRUE : XFALSE;
}

xbool_t xstrmatch(const char *pStr, size_t nLength, const char *pPattern) {
    if (pStr == NULL || pPattern == NULL) return XFALSE;
    // Empty text is settled here and accepts only an empty pattern; xstrnmatch would also accept
    // "*" for it.
    if (!nLength) return *pPattern == '\0' ? XTRUE : XFALSE;
    return xstrnmatch(pStr, nLength, pPattern, strlen(pPattern));
}

xbool_t xstrmatchm(const char *pStr, size_t nLength, const char *pPattern, const char *pDelimiter) {
    if (pDelimiter == NULL) pDelimiter = ";";
    if (!nLength) return xstrused(pPattern) ? XFALSE : XTRUE;
    if (pStr == NULL || !xstrused(pPattern) || !xstrused(pDelimiter)) return XFALSE;

    size_t nDlmtLen = strlen(pDelimiter);
    // A pattern that begins with the delimiter is not a list: it is matched whole, delimiter
    // included.
    if (!strncmp(pPattern, pDelimiter, nDlmtLen)) return xstrmatch(pStr, nLength, pPattern);

    const char *pPart = pPattern;
    for (;;) {
        const char *pEnd = strstr(pPart, pDelimiter);
        size_t nPartLen = pEnd != NULL ? (size_t)(pEnd - pPart) : strlen(pPart);
        if (xstrnmatch(pStr, nLength, pPart, nPartLen)) return XTRUE;
        if (pEnd == NULL) break;
        pPart = pEnd + nDlmtLen;
        // A delimiter at the very end closes the list and adds no empty pattern.
        if (*pPart == '\0') break;
    }
    return XFALSE;
}

xbool_t xstrregex(const char *pStr, size_t nLength, const char *pPattern) {
    if (pStr == NULL || pPattern == NULL) return XFALSE;

    // The stars are kept as items of their own, so the index of an item tells whether a star came
    // before it: "ab*cd" gives "ab", "*", "cd", and "*cd" gives "*", "cd".
    xarray_t *pTokens = xstrsplitd(pPattern, "*");
    if (pTokens == NULL) return xstrcmp(pStr, pPattern);

    xbool_t bMatch = XTRUE;
    size_t nOffset = 0;
    size_t nCount = XArray_Used(pTokens);

    for (size_t i = 0; i < nCount && bMatch; i++) {
        const char *pToken = (const char *)XArray_GetData(pTokens, i);
        if (!xstrused(pToken) || !strcmp(pToken, "*")) continue;
        size_t nTokenLen = strlen(pToken);

        // Index 0 holds text only when the pattern has no leading star, so this text must stand at
        // the start of pStr.
        if (!i && strncmp(pStr, pToken, nTokenLen)) {
            bMatch = XFALSE;
            break;
        }
        if (nOffset >= nLength || pStr[nOffset] == '\0') {
            bMatch = XFALSE;
            break;
        }

        const char *pFound = strstr(pStr + nOffset, pToken);
        // strstr knows only the terminator, so a match that begins at or behind nLength has to be
        // rejected here.
        if (pFound == NULL || (size_t)(pFound - pStr) >= nLength) {
            bMatch = XFALSE;
            break;
        }

        size_t nFound = (size_t)(pFound - pStr);
        if (i && i + 1 == nCount) {
            size_t nRest = strnlen(pFound, nLength - nFound);
            if (nRest != nTokenLen || memcmp(pFound, pToken, nTokenLen)) bMatch = XFALSE;
        }
        nOffset = nFound + nTokenLen;
    }

    XArray_Destroy(pTokens);
    return bMatch;
}

/* Fill, padded formats and colours. */

size_t xstrnfill(char *pDst, size_t nSize, size_t nLength, char cFill) {
    if (pDst == NULL || !nSize) return 0;
    size_t nCount = XSTD_MIN(nLength, nSize - 1);
    memset(pDst, cFill, nCount);
    pDst[nCount] = '\0';
    return nCount;
}

char *xstrfill(size_t nLength, char cFill) {
    // Lengths from XSTR_FILL_SIZE up are cut to XSTR_FILL_SIZE - 1.
    xstrnfill(g_sFillBuffer, sizeof(g_sFillBuffer), nLength, cFill);
    return g_sFillBuffer;
}

size_t xstrncpyfl(char *pDst, size_t nSize, size_t nFLen, char cFChar, const char *pFmt, ...) {
    if (pDst == NULL || !nSize) return SIZE_MAX;

    va_list args;
    va_start(args, pFmt);
    int nResult = xstrncpyarg(pDst, nSize, pFmt, args);
    va_end(args);

    size_t nLength = nResult > 0 ? strnlen(pDst, nSize - 1) : 0;
    if (nResult <= 0) pDst[0] = '\0';

    // The field is a minimum width: longer text stays as it is, shorter text is filled on the
    // right. "ab" with nFLen 5 and '.' becomes "ab...".
    size_t nField = XSTD_MIN(nFLen, nSize - 1);
    while (nLength < nField) pDst[nLength++] = cFChar;
    pDst[nLength] = '\0';
    return nLength;
}

size_t xstrnlcpyf(char *pDst, size_t nSize, size_t nFLen, char cFChar, const char *pFmt, ...) {
    if (pDst == NULL || !nSize || pFmt == NULL) return 0;

    va_list args;
    va_start(args, pFmt);
    // The length must be known before writing, because the fill goes in front of the text.
    // xstrarglen works on a copy, so args is still fresh for the formatting below.
    size_t nTextLen = xstrarglen(pFmt, args);
    if (!nTextLen) {
        va_end(args);
        return 0;
    }

    size_t nField = nSize < nFLen ? nSize - 1 : nFLen;
    size_t nResult = 0;

    if (nTextLen < nField) {
        // "ab" with nFLen 5 and '.' in a large buffer gets 3 fill characters and becomes "...ab".
        // The cap leaves at least one byte for the terminator of the text.
        size_t nFill = XSTD_MIN(nField - nTextLen, nSize - 1);
        memset(pDst, cFChar, nFill);
        pDst[nFill] = '\0';
        int nStored = xstrncpyarg(pDst + nFill, nSize - nFill, pFmt, args);
        nResult = nFill + (nStored > 0 ? strlen(pDst + nFill) : 0);
    } else {
        int nStored = xstrncpyarg(pDst, nSize, pFmt, args);
        nResult = nStored > 0 ? strlen(pDst) : 0;
    }

    va_end(args);
    return nResult;
}

size_t xstrnrgb(char *pStr, size_t nSize, int nR, int nG, int nB) {
    if (pStr == NULL || !nSize) return 0;
    // The numbers go into the 24-bit foreground sequence as given; limiting them to 0 to 255 is up
    // to the caller, and XStr_YUVToRGB does it for the YUV variants.
    return xstrncpyf(pStr, nSize, "\033[38;2;%d;%d;%dm", nR, nG, nB);
}

size_t xstrnyuv(char *pStr, size_t nSize, int nY, int nU, int nV) {
    int nR, nG, nB;
    XStr_YUVToRGB(nY, nU, nV, &nR, &nG, &nB);
    return xstrnrgb(pStr, nSize, nR, nG, nB);
}

char *xstrrgb(int nR, int nG, int nB) {
    // Three channels of up to 255 need at most 19 characters and the terminator, so 32 bytes are
    // enough for them. The caller frees the block.
    char *pStr = (char *)malloc(32);
    if (pStr == NULL) return NULL;
    xstrnrgb(pStr, 32, nR, nG, nB);
    return pStr;
}

char *xstryuv(int nY, int nU, int nV) {
    int nR, nG, nB;
    XStr_YUVToRGB(nY, nU, nV, &nR, &nG, &nB);
    return xstrrgb(nR, nG, nB);
}

size_t xstrnclr(char *pDst, size_t nSize, const char *pClr, const char *pStr, ...) {
    if (pDst == NULL || !nSize) return 0;

    char sLocal[4096];
    char *pText = sLocal;
    // A temporary text of nSize bytes is enough, as no more could fit into pDst; up to 4096 bytes
    // it stays on the stack.
    if (nSize > sizeof(sLocal)) {
        pText = (char *)malloc(nSize);
        if (pText == NULL) return 0;
    }

    pText[0] = '\0';
    if (pStr != NULL) {
        va_list args;
        va_start(args, pStr);
        if (xstrncpyarg(pText, nSize, pStr, args) <= 0) pText[0] = '\0';
        va_end(args);
    }

    // The text was formatted beforehand and goes in through %s, so percent signs in it or in pClr
    // are not interpreted again.
    size_t nLength = xstrncpyf(pDst, nSize, "%s%s%s", pClr != NULL ? pClr : "", pText, XSTR_CLR_RESET);
    if (pText != sLocal) free(pText);
    return nLength;
}

size_t xstrisextra(const char *pOffset) {
    if (pOffset == NULL) return 0;

    if (pOffset[0] == '\033') {
        // The results count the escape byte too: 6, 4 or 3 matched characters give 7, 5 or 4.
        // strncmp stops at a terminator, so a sequence cut short by the end of the string is not
        // read beyond it.
        const char *pSeq = pOffset + 1;
        for (const char *pBold : g_aBoldColors)
            if (!strncmp(pSeq, pBold, 6)) return 7;
        for (const char *pColor : g_aColors)
            if (!strncmp(pSeq, pColor, 4)) return 5;
        for (const char *pStyle : g_aStyles)
            if (!strncmp(pSeq, pStyle, 3)) return 4;
        return 0;
    }

    /* The degree sign takes one column for its two bytes: its first byte is the invisible one. */
    if ((uint8_t)pOffset[0] == 0xC2 && (uint8_t)pOffset[1] == 0xB0) return 1;
    return 0;
}

size_t xstrextra(const char *pStr, size_t nLength, size_t nMaxChars, size_t *pChars, size_t *pPosit) {
    if (pChars != NULL) *pChars = 0;
    if (pPosit != NULL) *pPosit = 0;
    if (pStr == NULL || !nLength) return 0;

    size_t nExtra = 0, nChars = 0, i = 0;
    while (i < nLength) {
        // Tested before the next sequence is looked at, so a colour sequence right behind the last
        // allowed character is not consumed. nMaxChars 0 means no limit.
        if (nMaxChars && nChars >= nMaxChars) break;
        uint8_t nByte = (uint8_t)pStr[i];

        if (nByte == 0x1B || nByte == 0xC2) {
            // For "\033[31mab" with nLength 7 the first 5 bytes are added to nExtra, then "a" and
            // "b" give nChars 2 and position 7. Of a degree sign only the first byte is skipped
            // here and the second counts as the character.
            size_t nSeq = xstrisextra(pStr + i);
            if (nSeq) {
                nExtra += nSeq;
                i += nSeq;
                continue;
            }
        }

        nChars++;
        i++;
    }

    if (pChars != NULL) *pChars = nChars;
    // xstrisextra does not know nLength, so a sequence crossing that limit can carry i beyond it.
    if (pPosit != NULL) *pPosit = XSTD_MIN(i, nLength);
    return nExtra;
}

size_t xstrnpercent(char *pDst, size_t nSize, const char *pSrc, size_t nLength) {
    if (pDst == NULL || nSize == 0) return 0;
    // A null pSrc makes the range empty, whatever nLength says, and the result is an empty string.
    const unsigned char *p = (const unsigned char *)pSrc, *pEnd = p + (pSrc != NULL ? nLength : 0);
    size_t nPos = 0;
    for (; p < pEnd && nPos + 1 < nSize; p++) {
        if ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '-' ||
            *p == '.' || *p == '_' || *p == '~') {
            pDst[nPos++] = (char)*p;
        } else {
            // An escape is written whole or not at all: it needs three bytes and the terminator.
            // "a b" becomes "a%20b" with nSize 6, but with nSize 4 the output stops after "a".
            if (nPos + 3 >= nSize) break;
            pDst[nPos++] = '%';
            XHex_PutByte(pDst + nPos, *p, XHEX_UPPER);
            nPos += 2;
        }
    }
    pDst[nPos] = '\0';
    return nPos;
}
