/*
 * Growable text object. An owned text is a heap block kept terminated after nLength bytes; a
 * capacity of 0 with data marks borrowed text, which the object never releases, never writes and
 * copies into a block of its own before it grows or is edited. Growth is exact (text, new bytes,
 * terminator) unless the object was made in fast mode, where every growth doubles the need. A
 * failed allocation or format is sticky: growth and appends refuse until the object is cleared.
 * Results are the new length, or -1, unless stated otherwise.
 */
#ifndef NUVREK_XSTRING_H
#define NUVREK_XSTRING_H

#include "data/array.h"
#include "data/str.h"
#include "xstd.h"

#define XSTRING_COLOR_MAX 32
#define XSTRING_SPLIT_BLOCK 2048

typedef struct XString {
    char *pData;     /* the text; terminated after nLength bytes when owned */
    size_t nLength;  /* text length */
    size_t nSize;    /* capacity of the owned block; 0 with data: borrowed */
    int16_t nStatus; /* 0 normal, -1 an allocation or format failed (sticky) */
    xbool_t nAlloc;  /* the record is the library's and XString_Clear releases it */
    xbool_t nFast;   /* every growth request is doubled */
} xstring_t;

/* -1 when the status is -1, else the length. */
int XString_Status(xstring_t *pString);

/* Empty object; with nSize > 0 a block of nSize bytes holding an empty text. 0, or -1 (status -1). */
int XString_Init(xstring_t *pString, size_t nSize, uint8_t nFastAlloc);
/* Heap record prepared as by XString_Init; null on failure. */
xstring_t *XString_New(size_t nSize, uint8_t nFastAlloc);
/* Releases owned text; a record of the library's is released too, any other is left empty. */
void XString_Clear(xstring_t *pString);
/* Borrows pData as the text (an owned text held before is released); returns nLength. */
int XString_Set(xstring_t *pString, char *pData, size_t nLength);
/* Sets the capacity to exactly nSize; borrowed text is copied into the new block, cut to nSize - 1.
 * Size 0 releases owned text and empties the object. Returns nSize, -1 (status -1) on failure. */
int XString_Resize(xstring_t *pString, size_t nSize);
/* Makes the capacity at least length + nSize (twice in fast mode); returns the capacity. */
int XString_Increase(xstring_t *pString, size_t nSize);
/* Prepares pString as an owned copy of pSrc with its growth mode; returns the length, -1 when the
 * source has no text or memory runs out. */
int XString_Copy(xstring_t *pString, xstring_t *pSrc);

/* Appends nLength bytes (the text itself may be the source); nLength 0 changes nothing. */
int XString_Add(xstring_t *pString, const char *pData, size_t nLength);
/* Appends a formatted text; a format that yields no text sets the status to -1. */
int XString_Append(xstring_t *pString, const char *pFmt, ...) __attribute__((format(printf, 2, 3)));
/* Appends the text of pSrc; -1 when it is missing or empty. */
int XString_AddString(xstring_t *pString, xstring_t *pSrc);
/* Inserts at nPosit; at or past the end appends. */
int XString_Insert(xstring_t *pString, size_t nPosit, const char *pData, size_t nLength);
/* Formatted insert; no text or a failure: status -1. */
int XString_InsertFmt(xstring_t *pString, size_t nPosit, const char *pFmt, ...)
    __attribute__((format(printf, 3, 4)));
/* Removes nSize bytes at nPosit keeping the capacity (a range reaching the end cuts the text at
 * nPosit). Returns the new length; 0 for nSize 0 or nPosit at or past the end. */
int XString_Remove(xstring_t *pString, size_t nPosit, size_t nSize);
/* Removes, then sets the capacity to exactly length + 1. */
int XString_Delete(xstring_t *pString, size_t nPosit, size_t nSize);
/* Deletes nSize bytes from the front. */
int XString_Advance(xstring_t *pString, size_t nSize);
/* Replaces every occurrence of pRep left to right; a replacement is never searched again, an
 * empty or null pWith removes the occurrences, an empty or null pRep changes nothing. */
int XString_Replace(xstring_t *pString, const char *pRep, const char *pWith);
/* Converts bytes nPosit to nPosit + nSize (within the text) to lower or upper case; returns the
 * length, -1 without text. Another case value changes nothing. */
int XString_Case(xstring_t *pString, xstr_case_t eCase, size_t nPosit, size_t nSize);
/* The whole text; -1 without text or when empty. */
int XString_ChangeCase(xstring_t *pString, xstr_case_t eCase);
/* Wraps the nSize bytes at nPosit in the colour sequence pClr (its first 32 bytes at most; none
 * for null) and "\033[0m"; -1 without text, when the range leaves the text or memory runs out. */
int XString_Color(xstring_t *pString, const char *pClr, size_t nPosit, size_t nSize);
/* Colours the whole text; -1 without text or when empty. */
int XString_ChangeColor(xstring_t *pString, const char *pClr);

/* Offset of the first pSearch at or after nPos, relative to nPos; -1 when none. */
int XString_Search(xstring_t *pString, size_t nPos, const char *pSearch);
/* Slice length c = min(nSize, nDstSize, length - nPos); stores min(c, nDstSize - 1) bytes in pDst
 * (only counts for a null pDst) and returns c; -1 when nPos is at or past the end. */
int XString_Sub(xstring_t *pString, char *pDst, size_t nDstSize, size_t nPos, size_t nSize);
/* Prepares pSub with the slice at nPos (the source's growth mode); returns its length. -1 and pSub
 * untouched when nPos is at or past the end; -1 and pSub cleared for an empty slice or no memory. */
int XString_SubStr(xstring_t *pString, xstring_t *pSub, size_t nPos, size_t nSize);
/* The slice in a new object; null in the same cases. */
xstring_t *XString_SubNew(xstring_t *pString, size_t nPos, size_t nSize);
/* Token from nPosit up to pDlmt, stored bounded in pDst. Returns the position after the delimiter,
 * or 0 when the rest of the text was the last token (no delimiter, or one right at nPosit);
 * -1 for an empty object or nPosit at or past the end. */
int XString_Tokenize(xstring_t *pString, char *pDst, size_t nSize, size_t nPosit, const char *pDlmt);
/* The same rule with the token put into pDst (emptied first). */
int XString_Token(xstring_t *pString, xstring_t *pDst, size_t nPosit, const char *pDlmt);
/* Text after the first pFrom up to the next pTo (to the end for a null pTo), stored bounded;
 * returns its length. -1 when pFrom is absent or ends the text, or a given pTo is empty or absent. */
int XString_Cut(xstring_t *pString, char *pDst, size_t nSize, const char *pFrom, const char *pTo);
/* The cut into pSub (capacity: the source's length); -1 and pSub without storage when not found
 * or empty. */
int XString_CutSub(xstring_t *pString, xstring_t *pSub, const char *pFrom, const char *pTo);
/* The cut in a new object; null when not found or empty. */
xstring_t *XString_CutNew(xstring_t *pString, const char *pFrom, const char *pTo);
/* Splits by the XString_Token rule into an array (own pool) of borrowed pointers to new objects,
 * which XString_ArrayClearCb releases with the array. Null when nothing results. */
xarray_t *XString_SplitStr(xstring_t *pString, const char *pDlmt);
/* XString_SplitStr over a zero-terminated text. */
xarray_t *XString_Split(const char *pCStr, const char *pDlmt);
/* Clear callback of the split arrays. */
void XString_ArrayClearCb(xarray_data_t *pItem);

/* New object holding a copy of nLength bytes; null for no data or failure. */
xstring_t *XString_From(const char *pData, size_t nLength);
/* New object holding the formatted text; null when it is empty or on failure. */
xstring_t *XString_FromFmt(const char *pFmt, ...) __attribute__((format(printf, 1, 2)));
/* New object holding a copy of another object's text; null when that is empty. */
xstring_t *XString_FromStr(xstring_t *pString);
/* Prepares a caller-owned object with the formatted text; -1 when it is empty or on failure. */
int XString_InitFrom(xstring_t *pString, const char *pFmt, ...) __attribute__((format(printf, 2, 3)));

#endif /* NUVREK_XSTRING_H */
