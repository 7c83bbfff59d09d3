/*
 * Functions on zero-terminated strings. Every bounded function writes at most size - 1 characters
 * and a terminating zero, and returns the number of characters it stored, never the length the
 * text would have had. The equality tests answer 1 when the strings are equal.
 */
#ifndef NUVREK_STR_H
#define NUVREK_STR_H

#include "sys/pool.h"
#include "xstd.h"

typedef enum {
    XSTR_LOWER = 0,
    XSTR_UPPER = 1,
} xstr_case_t;

/* 1 when pStr is non-null and not empty. */
xbool_t xstrused(const char *pStr);
/* Clears the first byte. */
void xstrnul(char *pString);
/* Clears nLength bytes (only the first one for 0). */
void xstrnull(char *pString, size_t nLength);
/* Heap block of nSize bytes holding an empty text; null for 0. */
char *xstralloc(size_t nSize);
/* Heap copy; null for null input. */
char *xstrdup(const char *pStr);
/* Copy from the pool (heap when pPool is null). */
char *xstrpdup(xpool_t *pPool, const char *pStr);

/* Copies strnlen(pSrc, nSize - 1) bytes; returns the count. */
size_t xstrncpy(char *pDst, size_t nSize, const char *pSrc);
/* Copies exactly min(nSrcLen, nDstSize - 1) bytes, zero bytes included; returns the count. */
size_t xstrncpys(char *pDst, size_t nDstSize, const char *pSrc, size_t nSrcLen);
/* Formats into the buffer; returns the stored length, or SIZE_MAX for a null buffer or size 0. */
size_t xstrncpyf(char *pDst, size_t nSize, const char *pFmt, ...) __attribute__((format(printf, 3, 4)));
/* The same on a va_list; -1 for a null buffer or size 0. */
int xstrncpyarg(char *pDest, size_t nSize, const char *pFmt, va_list args);
/* Length the formatted text would have; args is not consumed. */
size_t xstrarglen(const char *pFmt, va_list args);

/* Heap formats: null when the text would be empty, the formatter fails or memory runs out. */
char *xstracpy(const char *pFmt, ...) __attribute__((format(printf, 1, 2)));
char *xstracpyn(size_t *nSize, const char *pFmt, ...) __attribute__((format(printf, 2, 3)));
char *xstracpyarg(const char *pFmt, va_list args);
char *xstracpyargs(const char *pFmt, va_list args, size_t *nDstLength);
/* Pool format (heap when pPool is null). */
char *xstrpcpyargs(xpool_t *pPool, const char *pFmt, va_list args, size_t *nDstLength);
/* Not available on this platform: always null / 0. */
char *xstrxcpy(const char *pFmt);
size_t xstrxcpyf(char **pDst, const char *pFmt);

/* Appends at the end of the text in a buffer of nSize bytes; returns the bytes appended. */
size_t xstrncat(char *pDst, size_t nSize, const char *pFmt, ...) __attribute__((format(printf, 3, 4)));
/* Appends with nAvail bytes of room after the text; returns the room left afterwards. */
size_t xstrncatf(char *pDst, size_t nAvail, const char *pFmt, ...) __attribute__((format(printf, 3, 4)));
/* Appends at offset nSize - nAvail with nAvail bytes of room; returns the room left afterwards. */
size_t xstrncatsf(char *pDst, size_t nSize, size_t nAvail, const char *pFmt, ...)
    __attribute__((format(printf, 4, 5)));

/* Equality tests: 1 when equal, 0 otherwise (two nulls are not equal). */
xbool_t xstrcmp(const char *pStr, const char *pCmp);
xbool_t xstrncmp(const char *pStr, const char *pCmp, size_t nCmpLen);
xbool_t xstrncmpn(const char *pStr, size_t nStrLen, const char *pCmp, size_t nCmpLen);
xbool_t xstrncasecmp(const char *pStr, const char *pCmp, size_t nCmpLen);

/* Offset of pSrc in pStr, -1 when absent or unusable. */
int xstrsrc(const char *pStr, const char *pSrc);
/* Offset relative to nPos; nLen only bounds nPos. */
int xstrnsrc(const char *pStr, size_t nLen, const char *pSrc, size_t nPos);
int xstrsrcp(const char *pStr, const char *pSrc, size_t nPos);
int xstrsrcb(const char *pStr, size_t nLength, const char *pSrc);

/* In-place conversion; returns the length (0 and no change for another case value). */
size_t xstrcase(char *pSrc, xstr_case_t eCase);
size_t xstrncase(char *pDst, size_t nSize, xstr_case_t eCase, const char *pSrc);
size_t xstrncases(char *pDst, size_t nSize, xstr_case_t eCase, const char *pSrc, size_t nSrcLen);
char *xstracase(const char *pSrc, xstr_case_t eCase);
char *xstracasen(const char *pSrc, xstr_case_t eCase, size_t nLength);

/* Text after the first pStart up to the next pEnd; returns the stored length. */
size_t xstrncuts(char *pDst, size_t nSize, const char *pSrc, const char *pStart, const char *pEnd);
/* Heap block of nSize + 1 bytes holding up to nSize bytes from nPosit. */
char *xstracut(const char *pSrc, size_t nPosit, size_t nSize);
/* Removes nSize bytes at nPosit in place; returns the new length. */
size_t xstrnrm(char *pStr, size_t nPosit, size_t nSize);

/* Fills min(nLength, nSize - 1) random letters (and digits); returns the count. Uses rand(). */
size_t xstrrand(char *pDst, size_t nSize, size_t nLength, xbool_t bUpper, xbool_t bNumbers);

/* UTF-8: the scalar value encoded at pText (at most nLeft bytes) into *pCode and the length of its
 * sequence (1 to 4); 0, with *pCode untouched, for a byte that does not start the shortest
 * encoding of a scalar value (a stray continuation, an overlong form, a surrogate, a value above
 * U+10FFFF, a sequence cut by nLeft) and for nLeft 0. The terminator decodes as U+0000. */
size_t xutf8dec(const char *pText, size_t nLeft, uint32_t *pCode);

#endif /* NUVREK_STR_H */
