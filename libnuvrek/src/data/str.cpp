/*
 * Bounded copying, formatting, searching, cutting and case conversion on C strings, plus a UTF-8
 * decoder. The formatters that write into a caller's buffer meet in XStr_FormatInto, which turns
 * the vsnprintf result into the length really stored; the allocating ones meet in xstrpcpyargs,
 * which measures first and then writes. XStr_FormatInto and XStr_CopyCase write a terminator
 * without checking for room, so their callers make sure of it first. Nothing is kept between calls
 * here, apart from the rand() state that xstrrand draws on.
 */
#include "data/str.h"

#include <cctype>

static char XStr_ConvertChar(char c, xstr_case_t eCase) {
    // tolower and toupper are defined for EOF and unsigned char values; a plain char from 0x80 up
    // may be negative, so it goes through unsigned char first.
    unsigned char u = (unsigned char)c;
    return (char)(eCase == XSTR_LOWER ? tolower(u) : toupper(u));
}

static xbool_t XStr_IsCase(xstr_case_t eCase) {
    return eCase == XSTR_LOWER || eCase == XSTR_UPPER;
}

/* Copies nCount bytes converted (or unchanged for another case value) and terminates. */
static size_t XStr_CopyCase(char *pDst, const char *pSrc, size_t nCount, xstr_case_t eCase) {
    // Decided once for the whole copy. pDst needs nCount + 1 bytes: callers cap nCount at size - 1
    // or allocate one byte more.
    xbool_t bConvert = XStr_IsCase(eCase);
    for (size_t i = 0; i < nCount; i++) pDst[i] = bConvert ? XStr_ConvertChar(pSrc[i], eCase) : pSrc[i];
    pDst[nCount] = '\0';
    return nCount;
}

/* Formats at pDst with nRoom bytes; returns the stored length (0 for no text), always terminates. */
static size_t XStr_FormatInto(char *pDst, size_t nRoom, const char *pFmt, va_list args) {
    // vsnprintf reports the length the whole text needs, not what fitted. A null format is mapped
    // to -1 to share the path of errors and empty text.
    int nLength = pFmt != NULL ? vsnprintf(pDst, nRoom, pFmt, args) : -1;
    if (nLength <= 0) {
        pDst[0] = '\0';
        return 0;
    }

    // With nRoom 8 and a text of 12 characters vsnprintf reports 12 but stores 7, so the smaller
    // value counts. nRoom must be at least 1, or nRoom - 1 would wrap.
    size_t nStored = XSTD_MIN((size_t)nLength, nRoom - 1);
    pDst[nStored] = '\0';
    return nStored;
}

xbool_t xstrused(const char *pStr) {
    return (pStr != NULL && pStr[0] != '\0') ? XTRUE : XFALSE;
}

void xstrnul(char *pString) {
    if (pString != NULL) pString[0] = '\0';
}

void xstrnull(char *pString, size_t nLength) {
    if (pString == NULL) return;
    if (nLength == 0)
        pString[0] = '\0';
    else
        memset(pString, 0, nLength);
}

char *xstralloc(size_t nSize) {
    if (nSize == 0) return NULL;
    char *pStr = (char *)malloc(nSize);
    if (pStr != NULL) pStr[0] = '\0';
    return pStr;
}

char *xstrdup(const char *pStr) {
    return pStr != NULL ? xstrpdup(NULL, pStr) : NULL;
}

char *xstrpdup(xpool_t *pPool, const char *pStr) {
    if (pStr == NULL) return NULL;
    size_t nLength = strlen(pStr);

    char *pDup = (char *)xalloc(pPool, nLength + 1);
    if (pDup == NULL) return NULL;

    memcpy(pDup, pStr, nLength + 1);
    return pDup;
}

size_t xstrncpy(char *pDst, size_t nSize, const char *pSrc) {
    if (pDst == NULL || nSize == 0) return 0;
    pDst[0] = '\0';
    if (!xstrused(pSrc)) return 0;

    // strnlen stops after nSize - 1 bytes, so a long source is cut without being scanned to its
    // end.
    size_t nLength = strnlen(pSrc, nSize - 1);
    memcpy(pDst, pSrc, nLength);
    pDst[nLength] = '\0';
    return nLength;
}

size_t xstrncpys(char *pDst, size_t nDstSize, const char *pSrc, size_t nSrcLen) {
    if (pDst == NULL || nDstSize == 0) return 0;
    pDst[0] = '\0';
    if (pSrc == NULL) return 0;

    // No terminator is looked for, so pSrc must offer nCount readable bytes; this lets xstrncuts
    // pass a piece from the middle of a string.
    size_t nCount = XSTD_MIN(nSrcLen, nDstSize - 1);
    memcpy(pDst, pSrc, nCount);
    pDst[nCount] = '\0';
    return nCount;
}

size_t xstrncpyf(char *pDst, size_t nSize, const char *pFmt, ...) {
    if (pDst == NULL || nSize == 0) return SIZE_MAX;
    va_list args;
    va_start(args, pFmt);
    size_t nStored = XStr_FormatInto(pDst, nSize, pFmt, args);
    va_end(args);
    return nStored;
}

int xstrncpyarg(char *pDest, size_t nSize, const char *pFmt, va_list args) {
    if (pDest == NULL || nSize == 0) return -1;
    // Formatting uses up a va_list, so it works on a copy and the caller may use args again.
    va_list copy;
    va_copy(copy, args);
    size_t nStored = XStr_FormatInto(pDest, nSize, pFmt, copy);
    va_end(copy);
    return (int)nStored;
}

size_t xstrarglen(const char *pFmt, va_list args) {
    if (pFmt == NULL) return 0;
    va_list copy;
    va_copy(copy, args);
    // A null buffer of size 0 makes vsnprintf count without writing.
    int nLength = vsnprintf(NULL, 0, pFmt, copy);
    va_end(copy);
    return nLength > 0 ? (size_t)nLength : 0;
}

char *xstrpcpyargs(xpool_t *pPool, const char *pFmt, va_list args, size_t *nDstLength) {
    // Cleared before anything can fail, so a caller reads 0 beside each NULL result.
    if (nDstLength != NULL) *nDstLength = 0;
    size_t nLength = xstrarglen(pFmt, args);
    if (nLength == 0) return NULL;

    char *pDst = (char *)xalloc(pPool, nLength + 1);
    if (pDst == NULL) return NULL;

    va_list copy;
    // The second pass needs a copy of its own. For a text of 5 characters the first pass gave 5,
    // the block has 6 bytes, and this pass may fill all 6 with the terminator.
    va_copy(copy, args);
    int nWritten = vsnprintf(pDst, nLength + 1, pFmt, copy);
    va_end(copy);

    if (nWritten <= 0) {
        // The block goes back through the same pPool it was taken from.
        xfree(pPool, pDst);
        return NULL;
    }

    size_t nStored = XSTD_MIN((size_t)nWritten, nLength);
    pDst[nStored] = '\0';
    if (nDstLength != NULL) *nDstLength = nStored;
    return pDst;
}

char *xstracpyargs(const char *pFmt, va_list args, size_t *nDstLength) {
    return xstrpcpyargs(NULL, pFmt, args, nDstLength);
}

char *xstracpyarg(const char *pFmt, va_list args) {
    return xstrpcpyargs(NULL, pFmt, args, NULL);
}

char *xstracpy(const char *pFmt, ...) {
    va_list args;
    va_start(args, pFmt);
    char *pDst = xstrpcpyargs(NULL, pFmt, args, NULL);
    va_end(args);
    return pDst;
}

char *xstracpyn(size_t *nSize, const char *pFmt, ...) {
    va_list args;
    va_start(args, pFmt);
    char *pDst = xstrpcpyargs(NULL, pFmt, args, nSize);
    va_end(args);
    return pDst;
}

char *xstrxcpy(const char *pFmt) {
    (void)pFmt;
    return NULL;
}

size_t xstrxcpyf(char **pDst, const char *pFmt) {
    (void)pDst;
    (void)pFmt;
    return 0;
}

size_t xstrncat(char *pDst, size_t nSize, const char *pFmt, ...) {
    if (pDst == NULL || nSize == 0) return 0;
    // nSize is the whole buffer here. The scan stops at nSize - 1, so nRoom is at least 1; in a
    // full buffer the append only writes a zero into the last byte and returns 0.
    size_t nUsed = strnlen(pDst, nSize - 1);
    size_t nRoom = nSize - nUsed;

    va_list args;
    va_start(args, pFmt);
    size_t nAdded = XStr_FormatInto(pDst + nUsed, nRoom, pFmt, args);
    va_end(args);
    return nAdded;
}

size_t xstrncatf(char *pDst, size_t nAvail, const char *pFmt, ...) {
    if (pDst == NULL || nAvail == 0) return 0;
    // nAvail is the free space behind the text, terminator included, not the buffer size. With
    // nAvail 10, appending "abc" returns 7, ready for the next call; when the text fills the room,
    // 1 is left for the terminator.
    size_t nUsed = strlen(pDst);

    va_list args;
    va_start(args, pFmt);
    size_t nAdded = XStr_FormatInto(pDst + nUsed, nAvail, pFmt, args);
    va_end(args);
    return nAvail - nAdded;
}

size_t xstrncatsf(char *pDst, size_t nSize, size_t nAvail, const char *pFmt, ...) {
    /* A room larger than the buffer would put the write position before its start. */
    if (pDst == NULL || nSize == 0 || nAvail == 0 || nAvail > nSize) return 0;

    va_list args;
    va_start(args, pFmt);
    // The write position comes from the two sizes without a scan: nSize 16 and nAvail 10 give
    // offset 6. Passing the returned room as the next nAvail continues exactly on this terminator.
    size_t nAdded = XStr_FormatInto(pDst + (nSize - nAvail), nAvail, pFmt, args);
    va_end(args);
    return nAvail - nAdded;
}

xbool_t xstrcmp(const char *pStr, const char *pCmp) {
    if (pStr == NULL || pCmp == NULL) return XFALSE;
    return strcmp(pStr, pCmp) == 0 ? XTRUE : XFALSE;
}

xbool_t xstrncmp(const char *pStr, const char *pCmp, size_t nCmpLen) {
    if (pStr == NULL || pCmp == NULL || nCmpLen == 0) return XFALSE;
    return strncmp(pStr, pCmp, nCmpLen) == 0 ? XTRUE : XFALSE;
}

xbool_t xstrncmpn(const char *pStr, size_t nStrLen, const char *pCmp, size_t nCmpLen) {
    // Keeps a prefix from passing as equal: "ab" against "abc" fails here. Two lengths of 0 get
    // XFALSE from xstrncmp.
    if (nStrLen != nCmpLen) return XFALSE;
    return xstrncmp(pStr, pCmp, nCmpLen);
}

xbool_t xstrncasecmp(const char *pStr, const char *pCmp, size_t nCmpLen) {
    if (pStr == NULL || pCmp == NULL || nCmpLen == 0) return XFALSE;

    for (size_t i = 0; i < nCmpLen; i++) {
        int a = tolower((unsigned char)pStr[i]);
        int b = tolower((unsigned char)pCmp[i]);
        if (a != b) return XFALSE;
        // Both bytes are zero here, so the strings end together; going on would read past their
        // terminators.
        if (a == 0) break;
    }

    return XTRUE;
}

int xstrsrc(const char *pStr, const char *pSrc) {
    if (!xstrused(pStr) || !xstrused(pSrc)) return -1;
    const char *pFound = strstr(pStr, pSrc);
    return pFound != NULL ? (int)(pFound - pStr) : -1;
}

int xstrnsrc(const char *pStr, size_t nLen, const char *pSrc, size_t nPos) {
    if (pStr == NULL || nPos >= nLen || !xstrused(pSrc)) return -1;
    if (pStr[nPos] == '\0') return -1;
    const char *pFound = strstr(pStr + nPos, pSrc);
    return pFound != NULL ? (int)(pFound - (pStr + nPos)) : -1;
}

int xstrsrcp(const char *pStr, const char *pSrc, size_t nPos) {
    if (pStr == NULL) return -1;
    return xstrnsrc(pStr, strlen(pStr), pSrc, nPos);
}

int xstrsrcb(const char *pStr, size_t nLength, const char *pSrc) {
    (void)nLength;
    return xstrsrc(pStr, pSrc);
}

size_t xstrcase(char *pSrc, xstr_case_t eCase) {
    if (!xstrused(pSrc) || !XStr_IsCase(eCase)) return 0;
    size_t i = 0;
    for (; pSrc[i] != '\0'; i++) pSrc[i] = XStr_ConvertChar(pSrc[i], eCase);
    return i;
}

size_t xstrncase(char *pDst, size_t nSize, xstr_case_t eCase, const char *pSrc) {
    if (pDst == NULL || pSrc == NULL || nSize == 0) return 0;
    return XStr_CopyCase(pDst, pSrc, strnlen(pSrc, nSize - 1), eCase);
}

size_t xstrncases(char *pDst, size_t nSize, xstr_case_t eCase, const char *pSrc, size_t nSrcLen) {
    if (pDst == NULL || pSrc == NULL || nSize == 0) return 0;
    // Unlike xstrncase, this does not stop at a zero byte, so pSrc must have that many readable
    // bytes.
    return XStr_CopyCase(pDst, pSrc, XSTD_MIN(nSrcLen, nSize - 1), eCase);
}

char *xstracase(const char *pSrc, xstr_case_t eCase) {
    if (!xstrused(pSrc)) return NULL;
    size_t nLength = strlen(pSrc);

    char *pDst = (char *)malloc(nLength + 1);
    if (pDst == NULL) return NULL;

    XStr_CopyCase(pDst, pSrc, nLength, eCase);
    return pDst;
}

char *xstracasen(const char *pSrc, xstr_case_t eCase, size_t nLength) {
    if (pSrc == NULL) return NULL;
    // nLength may exceed the text: 100 on "abc" counts 3 and allocates 4 bytes.
    size_t nCount = strnlen(pSrc, nLength);
    if (nCount == 0) return NULL;

    char *pDst = (char *)malloc(nCount + 1);
    if (pDst == NULL) return NULL;

    XStr_CopyCase(pDst, pSrc, nCount, eCase);
    return pDst;
}

size_t xstrncuts(char *pDst, size_t nSize, const char *pSrc, const char *pStart, const char *pEnd) {
    if (pDst == NULL || nSize == 0) return 0;
    pDst[0] = '\0';
    size_t nOffset = 0;

    // Without pStart the cut begins at offset 0, and pEnd must then be given.
    if (pStart != NULL) {
        if (!xstrused(pSrc) || !xstrused(pStart)) return 0;
        const char *pFound = strstr(pSrc, pStart);
        if (pFound == NULL) return 0;
        // The cut starts behind the marker: in "a=[x]" with "[" and "]" the match is at 2, nOffset
        // becomes 3, and the end search from there leaves nCutLen 1 for "x".
        nOffset = (size_t)(pFound - pSrc) + strlen(pStart);
    } else if (pEnd == NULL || pSrc == NULL) {
        return 0;
    }

    size_t nSrcLen = strlen(pSrc);
    if (nOffset >= nSrcLen) return 0;

    const char *pCut = pSrc + nOffset;
    size_t nCutLen = nSrcLen - nOffset;

    // If pEnd is empty, null or not found, the cut runs to the end of pSrc.
    if (xstrused(pEnd)) {
        const char *pFound = strstr(pCut, pEnd);
        if (pFound != NULL) nCutLen = (size_t)(pFound - pCut);
    }

    return xstrncpys(pDst, nSize, pCut, nCutLen);
}

char *xstracut(const char *pSrc, size_t nPosit, size_t nSize) {
    if (pSrc == NULL || nSize == 0) return NULL;
    size_t nLength = strlen(pSrc);
    if (nPosit >= nLength) return NULL;
    // nSize + 1 would wrap to 0 in the allocation below.
    if (nSize == SIZE_MAX) return NULL;

    char *pDst = (char *)malloc(nSize + 1);
    if (pDst == NULL) return NULL;

    size_t nCount = XSTD_MIN(nSize, nLength - nPosit);
    memcpy(pDst, pSrc + nPosit, nCount);
    pDst[nCount] = '\0';
    return pDst;
}

size_t xstrnrm(char *pStr, size_t nPosit, size_t nSize) {
    if (pStr == NULL || nSize == 0) return 0;
    size_t nLength = strlen(pStr);
    if (nPosit >= nLength) return 0;

    // Compared by subtraction because nPosit + nSize could overflow; an nSize of SIZE_MAX simply
    // ends the text at nPosit.
    if (nSize >= nLength - nPosit) {
        pStr[nPosit] = '\0';
        return nPosit;
    }

    /* The tail moves down together with its terminator. */
    memmove(pStr + nPosit, pStr + nPosit + nSize, nLength - nPosit - nSize + 1);
    // Removing 2 bytes at 1 from "abcdef" moved 4 bytes, "def" and its zero, down to index 1,
    // which leaves "adef" and length 4.
    return nLength - nSize;
}

size_t xstrrand(char *pDst, size_t nSize, size_t nLength, xbool_t bUpper, xbool_t bNumbers) {
    static const char sAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    static const char sDigits[] = "0123456789";
    if (pDst == NULL || nSize == 0 || nLength == 0) return 0;

    // Lower-case letters come first in sAlphabet, so an index below 26 leaves upper case out.
    size_t nLetters = bUpper ? 52 : 26;
    size_t nCount = XSTD_MIN(nLength, nSize - 1);

    for (size_t i = 0; i < nCount; i++) {
        // One rand() chooses between digit and letter, a second picks the character, so the order
        // of the draws fixes the text for a given seed.
        if (bNumbers && (rand() % 2)) {
            pDst[i] = sDigits[(size_t)rand() % 10];
            continue;
        }
        pDst[i] = sAlphabet[(size_t)rand() % nLetters];
    }

    pDst[nCount] = '\0';
    return nCount;
}

size_t xutf8dec(const char *pText, size_t nLeft, uint32_t *pCode) {
    if (pText == NULL || pCode == NULL || nLeft == 0) return 0;
    const uint8_t *p = (const uint8_t *)pText;
    if (p[0] < 0x80) {
        *pCode = p[0];
        return 1;
    }
    /* The lead byte gives the length and the value bits; the smallest value of each length keeps
     * overlong forms out. */
    size_t nLen;
    uint32_t nCode, nMin;
    // The gaps are deliberate limits: 0xC0 and 0xC1 could only encode values below 0x80, leads
    // above 0xF4 only values above 0x10FFFF, and 0x80 to 0xBF are continuation bytes.
    if (p[0] >= 0xC2 && p[0] <= 0xDF)
        nLen = 2, nCode = p[0] & 0x1F, nMin = 0x80;
    else if (p[0] >= 0xE0 && p[0] <= 0xEF)
        nLen = 3, nCode = p[0] & 0x0F, nMin = 0x800;
    else if (p[0] >= 0xF0 && p[0] <= 0xF4)
        nLen = 4, nCode = p[0] & 0x07, nMin = 0x10000;
    else
        return 0;
    if (nLen > nLeft) return 0;
    // Each continuation byte adds six bits: for E2 82 AC nCode goes from 0x02 to 0x82 to 0x20AC.
    for (size_t i = 1; i < nLen; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        nCode = (nCode << 6) | (p[i] & 0x3F);
    }
    // The lead byte alone does not settle this: E0 80 80 passes the loop but gives 0, below nMin,
    // and F4 90 80 80 gives 0x110000.
    if (nCode < nMin || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode <= 0xDFFF)) return 0;
    *pCode = nCode;
    return nLen;
}
