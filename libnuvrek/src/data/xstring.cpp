/*
 * Implements a growable byte string that either owns a heap block or borrows somebody else's text.
 * The two are told apart by nSize: above zero the block is owned, zero beside a non-null pData
 * means borrowed. Appends and inserts run through XString_Place, which gets its room from
 * XString_Increase and XString_Resize, while edits in place first turn borrowed text into a copy.
 * A failed allocation leaves a negative nStatus, and adding, inserting and replacing are then
 * refused until the object is set or initialised again. Lengths are counted, so borrowed text
 * needs no terminator. An object has to be initialised before other calls read its fields, and
 * XString_Clear ends its use.
 */
#include "data/xstring.h"

#include "data/place.h"

#include <cctype>

// Cannot clash with a real result, since a found offset is smaller than the text's length.
#define XSTRING_NOT_FOUND SIZE_MAX
#define XSTRING_COLOR_RESET "\033[0m"

// A null pData with nSize 0 is the empty state, neither borrowed nor owned, hence both tests.
static xbool_t XString_IsBorrowed(const xstring_t *pString) {
    return pString->pData != NULL && pString->nSize == 0;
}

static xbool_t XString_HasText(const xstring_t *pString) {
    return pString != NULL && pString->pData != NULL && pString->nLength > 0;
}

// Makes the failure stick: nStatus stays negative, so a chain of appends can be checked once at
// the end through XString_Status.
static int XString_Fail(xstring_t *pString) {
    pString->nStatus = XSTDERR;
    return XSTDERR;
}

/* Borrowed text belongs to its lender (and may be read-only): edits happen in a copy of our own. */
static int XString_MakeOwned(xstring_t *pString) {
    if (!XString_IsBorrowed(pString)) return XSTDOK;
    // With this length the + 1 for the terminator below would wrap to 0, and XString_Resize would
    // take that as a request to drop the text.
    if (pString->nLength == SIZE_MAX) return XString_Fail(pString);
    return XString_Resize(pString, pString->nLength + 1) < 0 ? XSTDERR : XSTDOK;
}

/* Absolute offset of the first occurrence at or after nFrom within the text's length; borrowed
 * text need not be terminated, so the search never reads past nLength. */
static size_t XString_Find(const xstring_t *pString, size_t nFrom, const char *pNeedle, size_t nNeedle) {
    // These tests come first because the code after them reads pNeedle[0] and subtracts sizes: an
    // empty or null needle is never dereferenced, and nLength - nFrom cannot wrap.
    if (pString->pData == NULL || nNeedle == 0 || nFrom >= pString->nLength) return XSTRING_NOT_FOUND;
    if (nNeedle > pString->nLength - nFrom) return XSTRING_NOT_FOUND;

    // Last offset at which the needle still fits: 5 bytes of text and a needle of 2 give 3, so
    // memcmp reads bytes 3 and 4 at most.
    size_t nLast = pString->nLength - nNeedle;
    for (size_t i = nFrom; i <= nLast; i++) {
        if (pString->pData[i] == pNeedle[0] && !memcmp(pString->pData + i, pNeedle, nNeedle)) return i;
    }

    return XSTRING_NOT_FOUND;
}

// Growth callback handed to the placing helper. It returns pData afresh after growing, because
// XString_Resize may have moved the block or replaced borrowed text with a copy.
static uint8_t *XString_Room(void *pOwner, size_t nExtra) {
    xstring_t *pString = (xstring_t *)pOwner;
    return XString_Increase(pString, nExtra) < 0 ? NULL : (uint8_t *)pString->pData;
}

/* Puts nLength bytes at nPosit (at most nLength of the text), moving the tail up. */
static int XString_Place(xstring_t *pString, size_t nPosit, const char *pData, size_t nLength) {
    if (pString->nStatus < 0) return XSTDERR;
    // Borrowed text is presented as no block at all, so the lender's memory is not offered as a
    // place to write.
    const uint8_t *pBlock = pString->nSize > 0 ? (const uint8_t *)pString->pData : NULL;
    xplace_t place = {pString, XString_Room, pBlock, pString->nSize, &pString->nLength, 2};
    int nUsed = XPlace_Bytes(&place, nPosit, (const uint8_t *)pData, nLength);
    return nUsed < 0 ? XString_Fail(pString) : nUsed;
}

/* Takes a heap block holding nLength bytes of text and its terminator as the object's own. */
static void XString_Adopt(xstring_t *pString, char *pText, size_t nLength) {
    pString->pData = pText;
    pString->nLength = nLength;
    pString->nSize = nLength + 1;
}

/* Finds the cut: after the first pFrom up to the next pTo (or the end). */
static int XString_CutRange(xstring_t *pString, const char *pFrom, const char *pTo, size_t *pStart,
                            size_t *pLength) {
    if (!XString_HasText(pString) || !xstrused(pFrom)) return XSTDERR;
    // A null pTo means "to the end of the text", while an empty one is refused, as it could never
    // be found.
    if (pTo != NULL && pTo[0] == '\0') return XSTDERR;

    size_t nFromLen = strlen(pFrom);
    // Example: "a=1;b" with "=" and ";" finds 1, starts at 2, ends at 3 and gives a length of 1.
    // In "a=;b" both ends are 2, which still succeeds with length 0.
    size_t nFound = XString_Find(pString, 0, pFrom, nFromLen);
    if (nFound == XSTRING_NOT_FOUND) return XSTDERR;

    size_t nStart = nFound + nFromLen;
    // Nothing behind pFrom counts as a failure, even when pTo is null.
    if (nStart >= pString->nLength) return XSTDERR;

    size_t nEnd = pString->nLength;
    if (pTo != NULL) {
        nEnd = XString_Find(pString, nStart, pTo, strlen(pTo));
        if (nEnd == XSTRING_NOT_FOUND) return XSTDERR;
    }

    *pStart = nStart;
    *pLength = nEnd - nStart;
    return XSTDOK;
}

/* The token at nPosit by the object's rule; returns the next position (0 for the last token). */
static int XString_TokenRange(xstring_t *pString, size_t nPosit, const char *pDlmt, size_t *pLength) {
    if (!XString_HasText(pString) || nPosit >= pString->nLength) return XSTDERR;
    size_t nDlmtLen = pDlmt != NULL ? strlen(pDlmt) : 0;
    // A null or empty delimiter has length 0, which XString_Find answers with "not found", so the
    // whole rest becomes the last token.
    size_t nFound = XString_Find(pString, nPosit, pDlmt, nDlmtLen);

    /* A delimiter right at the position yields no empty token: the rest is the last token. */
    if (nFound == XSTRING_NOT_FOUND || nFound == nPosit) {
        *pLength = pString->nLength - nPosit;
        return 0;
    }

    *pLength = nFound - nPosit;
    // In "a,,b" position 0 gives "a" and returns 2. At 2 the second comma stands right at the
    // position, so ",b" is the last token and the result is 0.
    return (int)(nFound + nDlmtLen);
}

int XString_Status(xstring_t *pString) {
    if (pString == NULL || pString->nStatus < 0) return XSTDERR;
    return (int)pString->nLength;
}

// Overwrites the fields without looking at them, so it works on raw memory. For the same reason it
// must not be called on an object that still owns a block: the pointer would be lost.
int XString_Init(xstring_t *pString, size_t nSize, uint8_t nFastAlloc) {
    if (pString == NULL) return XSTDERR;
    pString->pData = NULL;
    pString->nLength = 0;
    pString->nSize = 0;
    pString->nStatus = 0;
    // Marks the structure as not from the heap, so XString_Clear leaves it alone. The calls that
    // allocate the structure set this to XTRUE afterwards.
    pString->nAlloc = XFALSE;
    pString->nFast = nFastAlloc;
    if (nSize == 0) return 0;

    pString->pData = (char *)malloc(nSize);
    if (pString->pData == NULL) return XString_Fail(pString);

    pString->pData[0] = '\0';
    pString->nSize = nSize;
    return 0;
}

xstring_t *XString_New(size_t nSize, uint8_t nFastAlloc) {
    xstring_t *pString = (xstring_t *)malloc(sizeof(xstring_t));
    if (pString == NULL) return NULL;

    if (XString_Init(pString, nSize, nFastAlloc) < 0) {
        // A failed XString_Init holds no block, so the structure is all there is to free.
        free(pString);
        return NULL;
    }

    pString->nAlloc = XTRUE;
    return pString;
}

// Releases an owned block, never borrowed text. A heap structure is freed too, so its pointer is
// dead afterwards; any other one returns to the empty state with nFast kept and can be used again.
void XString_Clear(xstring_t *pString) {
    if (pString == NULL) return;
    if (pString->nSize > 0) free(pString->pData);

    if (pString->nAlloc) {
        free(pString);
        return;
    }

    pString->pData = NULL;
    pString->nLength = 0;
    pString->nSize = 0;
    pString->nStatus = 0;
}

// Borrows pData without copying: the bytes must stay valid for as long as this object refers to
// them. An earlier error is forgotten.
int XString_Set(xstring_t *pString, char *pData, size_t nLength) {
    if (pString == NULL) return XSTDERR;

    /* An owned text would be lost here; one that the new text lies in is kept, since freeing it
     * would free the borrowed bytes too. */
    if (pString->nSize > 0) {
        // Compared as integers, because ordering pointers into unrelated blocks gives no
        // dependable result in C++.
        uintptr_t nStart = (uintptr_t)pString->pData;
        uintptr_t nAddr = (uintptr_t)pData;
        if (nAddr < nStart || nAddr - nStart >= pString->nSize) free(pString->pData);
    }

    pString->pData = pData;
    pString->nLength = nLength;
    // Size 0 is what marks the text as borrowed; from here on nothing frees or writes to it before
    // a copy is made.
    pString->nSize = 0;
    pString->nStatus = 0;
    return (int)nLength;
}

// Sets the block to exactly nSize bytes, terminator included, and cuts text that no longer fits:
// 10 bytes resized to 6 keep 5. Size 0 drops the text. The result is the new size, not the length.
int XString_Resize(xstring_t *pString, size_t nSize) {
    if (pString == NULL) return XSTDERR;

    if (nSize == 0) {
        if (pString->nSize > 0) free(pString->pData);
        pString->pData = NULL;
        pString->nLength = 0;
        pString->nSize = 0;
        return 0;
    }

    // A lender's pointer must not reach realloc, so borrowed text is copied into a new block,
    // which then makes the object an owner.
    if (pString->pData == NULL || XString_IsBorrowed(pString)) {
        char *pData = (char *)malloc(nSize);
        if (pData == NULL) return XString_Fail(pString);

        size_t nKeep = pString->pData != NULL ? XSTD_MIN(pString->nLength, nSize - 1) : 0;
        if (nKeep > 0) memcpy(pData, pString->pData, nKeep);
        pData[nKeep] = '\0';

        pString->pData = pData;
        pString->nLength = nKeep;
        pString->nSize = nSize;
        return (int)nSize;
    }

    char *pData = (char *)realloc(pString->pData, nSize);
    // When realloc fails the old block stays valid and pData still points to it, so the text
    // survives and XString_Clear can free it.
    if (pData == NULL) return XString_Fail(pString);

    pString->pData = pData;
    pString->nSize = nSize;
    pString->nLength = XSTD_MIN(pString->nLength, nSize - 1);
    pString->pData[pString->nLength] = '\0';
    return (int)nSize;
}

// Makes room for nSize bytes beyond the current length. The terminator is not added here, so the
// caller has to count it in nSize.
int XString_Increase(xstring_t *pString, size_t nSize) {
    if (pString == NULL || pString->nStatus < 0) return XSTDERR;
    if (nSize > SIZE_MAX - pString->nLength) return XString_Fail(pString);

    /* Fast mode doubles a growth that is needed; a block already large enough stays as it is. */
    size_t nNeed = pString->nLength + nSize;
    if (!XString_IsBorrowed(pString) && pString->pData != NULL && pString->nSize >= nNeed)
        return (int)pString->nSize;

    if (pString->nFast) {
        // Checked before doubling, which would wrap otherwise. Length 10 with 6 more needs 16 and,
        // in fast mode, gets 32.
        if (nNeed > SIZE_MAX / 2) return XString_Fail(pString);
        nNeed *= 2;
    }

    return XString_Resize(pString, nNeed);
}

// Treats pString as uninitialised and gives it a block of its own, even when the source is
// borrowed. Copying onto itself is refused, since the initialisation would wipe the source before
// it is read.
int XString_Copy(xstring_t *pString, xstring_t *pSrc) {
    if (pString == NULL || pString == pSrc) return XSTDERR;
    XString_Init(pString, 0, pSrc != NULL ? pSrc->nFast : 0);
    if (pSrc == NULL || pSrc->pData == NULL || pSrc->nLength == SIZE_MAX) return XSTDERR;

    // An owned source passes on its spare capacity as well. A borrowed one has size 0, so the size
    // comes from its length.
    size_t nSize = XString_IsBorrowed(pSrc) ? pSrc->nLength + 1 : pSrc->nSize;
    pString->pData = (char *)malloc(nSize);
    if (pString->pData == NULL) return XString_Fail(pString);

    memcpy(pString->pData, pSrc->pData, pSrc->nLength);
    // Written separately instead of copied, because borrowed source text may have no terminator.
    pString->pData[pSrc->nLength] = '\0';
    pString->nLength = pSrc->nLength;
    pString->nSize = nSize;
    return (int)pString->nLength;
}

int XString_Add(xstring_t *pString, const char *pData, size_t nLength) {
    if (pString == NULL || pString->nStatus < 0) return XSTDERR;
    // Nothing to add is a success, not an error, and reports the unchanged length.
    if (pData == NULL || nLength == 0) return (int)pString->nLength;
    return XString_Place(pString, pString->nLength, pData, nLength);
}

int XString_Append(xstring_t *pString, const char *pFmt, ...) {
    if (pString == NULL || pString->nStatus < 0) return XSTDERR;
    size_t nLength = 0;

    va_list args;
    va_start(args, pFmt);
    // The text is formatted into a block of its own before the string changes, so the arguments
    // may point into this string's own text.
    char *pText = xstracpyargs(pFmt, args, &nLength);
    va_end(args);
    if (pText == NULL) return XString_Fail(pString);

    int nStatus = XString_Add(pString, pText, nLength);
    free(pText);
    return nStatus;
}

// Unlike XString_Add with zero bytes, an empty or null source is an error here.
int XString_AddString(xstring_t *pString, xstring_t *pSrc) {
    if (pString == NULL || !XString_HasText(pSrc)) return XSTDERR;
    return XString_Add(pString, pSrc->pData, pSrc->nLength);
}

int XString_Insert(xstring_t *pString, size_t nPosit, const char *pData, size_t nLength) {
    if (pString == NULL || pString->nStatus < 0) return XSTDERR;
    // A position at or past the end appends, so no gap of undefined bytes can arise.
    if (nPosit >= pString->nLength) return XString_Add(pString, pData, nLength);
    if (pData == NULL || nLength == 0) return (int)pString->nLength;
    return XString_Place(pString, nPosit, pData, nLength);
}

int XString_InsertFmt(xstring_t *pString, size_t nPosit, const char *pFmt, ...) {
    if (pString == NULL || pString->nStatus < 0) return XSTDERR;
    size_t nLength = 0;

    va_list args;
    va_start(args, pFmt);
    char *pText = xstracpyargs(pFmt, args, &nLength);
    va_end(args);
    if (pText == NULL) return XString_Fail(pString);

    int nStatus = XString_Insert(pString, nPosit, pText, nLength);
    free(pText);
    return nStatus;
}

// Removes in place and keeps the block's size. When there is nothing to remove the result is 0,
// not the length, and borrowed text is left borrowed.
int XString_Remove(xstring_t *pString, size_t nPosit, size_t nSize) {
    if (pString == NULL || pString->pData == NULL) return 0;
    if (nSize == 0 || nPosit >= pString->nLength) return 0;
    if (XString_MakeOwned(pString) < 0) return XSTDERR;

    // Comparing with the rest instead of adding nPosit and nSize keeps a huge nSize, meaning
    // "everything from here", from overflowing.
    if (nSize >= pString->nLength - nPosit) {
        pString->nLength = nPosit;
    } else {
        /* The tail moves down together with its terminator. */
        size_t nTail = pString->nLength - nPosit - nSize + 1;
        memmove(pString->pData + nPosit, pString->pData + nPosit + nSize, nTail);
        pString->nLength -= nSize;
    }

    pString->pData[pString->nLength] = '\0';
    return (int)pString->nLength;
}

// XString_Remove followed by shrinking the block to the text and its terminator. The block may
// move, so pointers into the old text are invalid afterwards.
int XString_Delete(xstring_t *pString, size_t nPosit, size_t nSize) {
    if (pString == NULL) return XSTDERR;
    if (XString_Remove(pString, nPosit, nSize) < 0) return XSTDERR;
    if (pString->pData == NULL) return 0;
    if (XString_Resize(pString, pString->nLength + 1) < 0) return XSTDERR;
    return (int)pString->nLength;
}

// Consumes bytes from the front. Each call moves the remaining text down and resizes the block, so
// the cost grows with what is left.
int XString_Advance(xstring_t *pString, size_t nSize) {
    return XString_Delete(pString, 0, nSize);
}

int XString_Replace(xstring_t *pString, const char *pRep, const char *pWith) {
    if (!XString_HasText(pString) || pString->nStatus < 0) return XSTDERR;

    /* An empty pattern occurs everywhere and would never let the walk move on. */
    size_t nRepLen = pRep != NULL ? strlen(pRep) : 0;
    if (nRepLen == 0) return (int)pString->nLength;
    // A null pWith counts as empty text, which turns the replacement into a plain deletion.
    size_t nWithLen = pWith != NULL ? strlen(pWith) : 0;
    size_t nPosit = 0;

    while (nPosit < pString->nLength) {
        size_t nFound = XString_Find(pString, nPosit, pRep, nRepLen);
        if (nFound == XSTRING_NOT_FOUND) break;

        if (XString_Remove(pString, nFound, nRepLen) < 0) return XSTDERR;
        // If the pattern stood at the end, nFound now equals the length and XString_Insert
        // appends.
        if (XString_Insert(pString, nFound, pWith, nWithLen) < 0) return XSTDERR;
        // Continuing behind the inserted text keeps a replacement that contains the pattern from
        // being replaced again: "aaa" with "a" turned into "aa" ends at six bytes instead of
        // looping forever.
        nPosit = nFound + nWithLen;
    }

    return (int)pString->nLength;
}

int XString_Case(xstring_t *pString, xstr_case_t eCase, size_t nPosit, size_t nSize) {
    if (pString == NULL || pString->pData == NULL) return XSTDERR;
    if (eCase != XSTR_LOWER && eCase != XSTR_UPPER) return (int)pString->nLength;

    size_t nFrom = XSTD_MIN(nPosit, pString->nLength);
    // The range is clipped to the text without computing nFrom + nSize first, which could wrap for
    // a large nSize.
    size_t nTo = nSize > pString->nLength - nFrom ? pString->nLength : nFrom + nSize;
    // An empty range returns before XString_MakeOwned, so borrowed text is not copied for nothing.
    if (nFrom == nTo) return (int)pString->nLength;
    if (XString_MakeOwned(pString) < 0) return XSTDERR;

    for (size_t i = nFrom; i < nTo; i++) {
        // tolower and toupper are defined for unsigned char values and EOF, so a negative char
        // must not be passed on directly.
        unsigned char c = (unsigned char)pString->pData[i];
        pString->pData[i] = (char)(eCase == XSTR_LOWER ? tolower(c) : toupper(c));
    }

    return (int)pString->nLength;
}

int XString_ChangeCase(xstring_t *pString, xstr_case_t eCase) {
    if (!XString_HasText(pString)) return XSTDERR;
    return XString_Case(pString, eCase, 0, pString->nLength);
}

// Wraps nSize bytes at nPosit in a colour sequence and a reset. The result is built in a new
// block, so borrowed text needs no copy beforehand and a failed allocation leaves the old text
// intact. A null pClr adds the reset alone.
int XString_Color(xstring_t *pString, const char *pClr, size_t nPosit, size_t nSize) {
    if (!XString_HasText(pString) || pString->nStatus < 0) return XSTDERR;
    if (nPosit >= pString->nLength || nSize > pString->nLength - nPosit) return XSTDERR;

    size_t nClrLen = pClr != NULL ? strnlen(pClr, XSTRING_COLOR_MAX) : 0;
    size_t nResetLen = sizeof(XSTRING_COLOR_RESET) - 1;
    // For "hello world", position 6, size 5 and a 5-byte colour this is 11 + 5 + 4 = 20, in a
    // block of 21 bytes or 42 in fast mode.
    size_t nLength = pString->nLength + nClrLen + nResetLen;
    size_t nCapacity = pString->nFast ? (nLength + 1) * 2 : nLength + 1;

    char *pText = (char *)malloc(nCapacity);
    if (pText == NULL) return XString_Fail(pString);

    const char *pSrc = pString->pData;
    size_t nOffset = 0;
    memcpy(pText, pSrc, nPosit);
    nOffset += nPosit;
    if (nClrLen > 0) memcpy(pText + nOffset, pClr, nClrLen);
    nOffset += nClrLen;
    memcpy(pText + nOffset, pSrc + nPosit, nSize);
    nOffset += nSize;
    memcpy(pText + nOffset, XSTRING_COLOR_RESET, nResetLen);
    nOffset += nResetLen;
    memcpy(pText + nOffset, pSrc + nPosit + nSize, pString->nLength - nPosit - nSize);
    pText[nLength] = '\0';

    // Freed after the last copy, because pSrc still points into this block.
    if (pString->nSize > 0) free(pString->pData);
    pString->pData = pText;
    pString->nLength = nLength;
    pString->nSize = nCapacity;
    return (int)nLength;
}

int XString_ChangeColor(xstring_t *pString, const char *pClr) {
    if (!XString_HasText(pString)) return XSTDERR;
    return XString_Color(pString, pClr, 0, pString->nLength);
}

int XString_Search(xstring_t *pString, size_t nPos, const char *pSearch) {
    if (pString == NULL || !xstrused(pSearch)) return XSTDERR;
    size_t nFound = XString_Find(pString, nPos, pSearch, strlen(pSearch));
    // The offset is relative to nPos: searching "," in "a,b,c" from 2 finds it at 3 and returns 1.
    // Add nPos to get the position in the text.
    return nFound != XSTRING_NOT_FOUND ? (int)(nFound - nPos) : XSTDERR;
}

int XString_Sub(xstring_t *pString, char *pDst, size_t nDstSize, size_t nPos, size_t nSize) {
    if (pString == NULL || pString->pData == NULL || nPos >= pString->nLength) return XSTDERR;
    // nDstSize limits the count even for a null pDst. The terminator takes its place from the
    // buffer, so a count of 4 with a 4-byte buffer stores 3 bytes and returns 4.
    size_t nCount = XSTD_MIN(XSTD_MIN(nSize, nDstSize), pString->nLength - nPos);
    if (pDst == NULL || nDstSize == 0) return (int)nCount;

    xstrncpys(pDst, nDstSize, pString->pData + nPos, nCount);
    return (int)nCount;
}

int XString_SubStr(xstring_t *pString, xstring_t *pSub, size_t nPos, size_t nSize) {
    if (pString == NULL || pSub == NULL || pString->pData == NULL) return XSTDERR;
    if (nPos >= pString->nLength) return XSTDERR;

    /* The block fits the slice: a size meaning "the rest" must not turn into a huge allocation. */
    size_t nCount = XSTD_MIN(nSize, pString->nLength - nPos);
    // Gives pSub defined fields before the first test below can fail, so that XString_Clear on the
    // error path does not read garbage.
    XString_Init(pSub, 0, pString->nFast);
    if (nCount == 0 || XString_Init(pSub, nCount + 1, pString->nFast) < 0 ||
        XString_Add(pSub, pString->pData + nPos, nCount) < 0) {
        // The initialisation left nAlloc at XFALSE, so this releases the block but not the
        // structure, which still belongs to the caller.
        XString_Clear(pSub);
        return XSTDERR;
    }

    return (int)pSub->nLength;
}

xstring_t *XString_SubNew(xstring_t *pString, size_t nPos, size_t nSize) {
    xstring_t *pSub = (xstring_t *)malloc(sizeof(xstring_t));
    if (pSub == NULL) return NULL;

    if (XString_SubStr(pString, pSub, nPos, nSize) < 0) {
        free(pSub);
        return NULL;
    }

    // Set after success, since XString_SubStr resets it. On the failure path above the structure
    // is freed directly.
    pSub->nAlloc = XTRUE;
    return pSub;
}

// Walk a text by passing the result back as nPosit until it is 0. The return value tells nothing
// about a token cut to fit pDst.
int XString_Tokenize(xstring_t *pString, char *pDst, size_t nSize, size_t nPosit, const char *pDlmt) {
    size_t nLength = 0;
    int nNext = XString_TokenRange(pString, nPosit, pDlmt, &nLength);
    if (nNext < 0) return XSTDERR;

    if (pDst != NULL && nSize > 0) xstrncpys(pDst, nSize, pString->pData + nPosit, nLength);
    return nNext;
}

int XString_Token(xstring_t *pString, xstring_t *pDst, size_t nPosit, const char *pDlmt) {
    if (pDst == NULL) return XSTDERR;
    size_t nLength = 0;
    int nNext = XString_TokenRange(pString, nPosit, pDlmt, &nLength);
    if (nNext < 0) return XSTDERR;

    /* Emptying a borrowed text only lets go of it; the lender's bytes stay as they are. */
    if (XString_IsBorrowed(pDst)) pDst->pData = NULL;
    if (pDst->pData != NULL) pDst->pData[0] = '\0';
    pDst->nLength = 0;

    // The block emptied above is used again, so one pDst can serve a whole walk over the tokens.
    if (XString_Add(pDst, pString->pData + nPosit, nLength) < 0) return XSTDERR;
    return nNext;
}

int XString_Cut(xstring_t *pString, char *pDst, size_t nSize, const char *pFrom, const char *pTo) {
    size_t nStart = 0, nLength = 0;
    if (XString_CutRange(pString, pFrom, pTo, &nStart, &nLength) < 0) return XSTDERR;

    if (pDst != NULL && nSize > 0) xstrncpys(pDst, nSize, pString->pData + nStart, nLength);
    // This is the full length of the piece, even when pDst was too small to take it.
    return (int)nLength;
}

int XString_CutSub(xstring_t *pString, xstring_t *pSub, const char *pFrom, const char *pTo) {
    if (pSub == NULL) return XSTDERR;
    size_t nStart = 0, nLength = 0;
    int nStatus = XString_CutRange(pString, pFrom, pTo, &nStart, &nLength);
    // Done on failure too, so a non-null pSub can be cleared whatever the result.
    XString_Init(pSub, 0, pString != NULL ? pString->nFast : 0);
    // An empty piece is refused here, while XString_Cut reports it as length 0.
    if (nStatus < 0 || nLength == 0) return XSTDERR;

    // The source's length is enough for the piece and its terminator, because the piece leaves out
    // at least the one byte of pFrom.
    if (XString_Init(pSub, pString->nLength, pString->nFast) < 0 ||
        XString_Add(pSub, pString->pData + nStart, nLength) < 0) {
        XString_Clear(pSub);
        return XSTDERR;
    }

    return (int)pSub->nLength;
}

xstring_t *XString_CutNew(xstring_t *pString, const char *pFrom, const char *pTo) {
    xstring_t *pSub = (xstring_t *)malloc(sizeof(xstring_t));
    if (pSub == NULL) return NULL;

    if (XString_CutSub(pString, pSub, pFrom, pTo) < 0) {
        free(pSub);
        return NULL;
    }

    pSub->nAlloc = XTRUE;
    return pSub;
}

// Splits into an array of heap strings, each a copy independent of pString. A trailing delimiter
// adds no empty token: "a," gives just "a", since the next position equals the length and ends the
// loop.
xarray_t *XString_SplitStr(xstring_t *pString, const char *pDlmt) {
    if (!XString_HasText(pString)) return NULL;

    xarray_t *pArray = XArray_NewPool(0, 2, 0);
    if (pArray == NULL) return NULL;
    // Set before the first token goes in, so tokens already stored have their release callback
    // when a later failure destroys the array.
    pArray->clearCb = XString_ArrayClearCb;
    size_t nPosit = 0;

    while (nPosit < pString->nLength) {
        xstring_t *pToken = XString_New(XSTRING_SPLIT_BLOCK, 0);
        int nNext = pToken != NULL ? XString_Token(pString, pToken, nPosit, pDlmt) : XSTDERR;

        /* A token that cannot be made or stored leaves the split incomplete: give none. */
        if (nNext < 0) {
            // pToken is not in the array yet, so it has to be released separately; XString_Clear
            // accepts the null left by a failed XString_New.
            XString_Clear(pToken);
            XArray_Destroy(pArray);
            return NULL;
        }

        if (XArray_AddData(pArray, pToken, 0) < 0) {
            XArray_Destroy(pArray);
            return NULL;
        }

        if (nNext == 0) break;
        nPosit = (size_t)nNext;
    }

    if (XArray_Used(pArray) == 0) {
        XArray_Destroy(pArray);
        return NULL;
    }

    return pArray;
}

xarray_t *XString_Split(const char *pCStr, const char *pDlmt) {
    if (!xstrused(pCStr)) return NULL;
    xstring_t string;
    XString_Init(&string, 0, 0);
    // The cast drops const, but splitting only reads the borrowed text. Its size of 0 also keeps
    // the XString_Clear below from freeing the caller's bytes.
    XString_Set(&string, (char *)pCStr, strlen(pCStr));

    xarray_t *pArray = XString_SplitStr(&string, pDlmt);
    XString_Clear(&string);
    return pArray;
}

void XString_ArrayClearCb(xarray_data_t *pItem) {
    if (pItem == NULL) return;
    // The tokens come from XString_New, so this frees the structure along with its text. The
    // pointer is nulled next to keep a second call from freeing it again.
    XString_Clear((xstring_t *)pItem->pData);
    pItem->pData = NULL;
}

xstring_t *XString_From(const char *pData, size_t nLength) {
    // Empty input gives null, not an empty string, and SIZE_MAX would wrap in the size below.
    if (pData == NULL || nLength == 0 || nLength == SIZE_MAX) return NULL;

    xstring_t *pString = XString_New(nLength + 1, 0);
    if (pString == NULL) return NULL;

    if (XString_Add(pString, pData, nLength) < 0) {
        XString_Clear(pString);
        return NULL;
    }

    return pString;
}

xstring_t *XString_FromFmt(const char *pFmt, ...) {
    size_t nLength = 0;
    va_list args;
    va_start(args, pFmt);
    char *pText = xstracpyargs(pFmt, args, &nLength);
    va_end(args);
    if (pText == NULL) return NULL;

    // Created without a block, because XString_Adopt overwrites pData without freeing it. The
    // formatted text is thereby taken over without a second copy.
    xstring_t *pString = XString_New(0, 0);
    if (pString == NULL) {
        free(pText);
        return NULL;
    }

    XString_Adopt(pString, pText, nLength);
    return pString;
}

// The copy owns its text even if the source borrows, and does not inherit fast mode.
xstring_t *XString_FromStr(xstring_t *pString) {
    if (!XString_HasText(pString)) return NULL;
    return XString_From(pString->pData, pString->nLength);
}

int XString_InitFrom(xstring_t *pString, const char *pFmt, ...) {
    // With size 0 nothing is allocated, so only a null pString fails here. If formatting fails
    // later, the object is left empty with its error status set.
    if (XString_Init(pString, 0, 0) < 0) return XSTDERR;
    size_t nLength = 0;

    va_list args;
    va_start(args, pFmt);
    char *pText = xstracpyargs(pFmt, args, &nLength);
    va_end(args);
    if (pText == NULL) return XString_Fail(pString);

    XString_Adopt(pString, pText, nLength);
    return (int)nLength;
}
