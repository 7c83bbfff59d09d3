/*
 * The rest of the functions on zero-terminated strings beside data/str.h: the position tokenizer and
 * the splitters that turn a text into an array of tokens, replacement, wildcard matching, fill and
 * padded formats, terminal colour sequences and the count of invisible bytes in coloured text.
 * Bounded destinations are always terminated and results are stored lengths, as in data/str.h.
 */
#ifndef NUVREK_STR_TOOLS_H
#define NUVREK_STR_TOOLS_H

#include "data/array.h"
#include "data/str.h"
#include "sys/pool.h"
#include "xstd.h"

/* Work buffers of the splitters: a longer delimiter is compared over 2047 bytes when it is added as
 * a token, a longer token is cut to 8191 bytes. */
#define XSTR_SPLIT_DLMT_SIZE 2048
#define XSTR_SPLIT_TOKEN_SIZE 8192
/* Size of the one static buffer behind xstrfill. */
#define XSTR_FILL_SIZE 8192

/* Tokens and splitting. */

/* One token of pStr from nPosit up to the delimiter text pDlmt, stored bounded in pDst (which may be
 * null). Returns the position after the delimiter, 0 when the rest of the text was the last token,
 * or -1 when pStr is null or nPosit is at or past its end. A delimiter right at nPosit gives an
 * empty token. */
int xstrntok(char *pDst, size_t nSize, const char *pStr, size_t nPosit, const char *pDlmt);
/* The same with nLen as the length of pStr. */
int xstrntokn(char *pDst, size_t nSize, const char *pStr, size_t nLen, size_t nPosit, const char *pDlmt);
/* The runtime's re-entrant tokenizer: pDelimiter is a set of characters. */
char *xstrtok(char *pString, const char *pDelimiter, char **pContext);
/* Appends the tokens of pString to pTokens, each an owned copy with its terminator (item size =
 * length + 1). Returns the array's item count afterwards; 0 and nothing added for unusable input. */
size_t xstrsplita(const char *pString, const char *pDlmt, xarray_t *pTokens, xbool_t bIncludeDlmt,
                  xbool_t bIncludeEmpty);
/* New array with its own pool holding the non-empty tokens; null when nothing results. The caller
 * releases it with XArray_Destroy. */
xarray_t *xstrsplit(const char *pString, const char *pDlmt);
/* As xstrsplit with every delimiter that ends a token added as a token of its own. */
xarray_t *xstrsplitd(const char *pString, const char *pDlmt);
/* As xstrsplit with empty tokens kept. */
xarray_t *xstrsplite(const char *pString, const char *pDlmt);

/* Cutting. */

/* In place. Without pEnd: the text just after the first pStart. With pEnd: from after the first
 * pStart (from the start when pStart is null), the first token delimited by any character of pEnd;
 * the byte that ends it becomes 0. Null when pStart is given and absent. */
char *xstrcut(char *pData, const char *pStart, const char *pEnd);
/* Piece length c = min(nSize, nDstSize, length - nPosit); stores min(c, nDstSize - 1) bytes from
 * nPosit and returns c (only returns it for a null pDst); 0 for unusable input. */
size_t xstrncut(char *pDst, size_t nDstSize, const char *pSrc, size_t nPosit, size_t nSize);

/* Replacement. */

/* New heap text with every occurrence of pRep (left to right, no overlap) replaced by pWith; a copy
 * when there is nothing to replace. Null (after the argument-check line) when memory runs out. */
char *xstrrep(const char *pOrig, const char *pRep, const char *pWith);
/* The same into a bounded buffer: 1 when the text behind the last occurrence was copied (it may be
 * cut), 0 when the room ran out before that (the part written stays, terminated), -2 (after the
 * argument-check line) for a null pDst. */
int xstrnrep(char *pDst, size_t nSize, const char *pOrig, const char *pRep, const char *pWith);

/* Wildcard matching: "*" any run of bytes, "?" one byte, any other byte itself. */

/* Whole-text match of nLength subject bytes against nPatternLength pattern bytes. */
xbool_t xstrnmatch(const char *pStr, size_t nLength, const char *pPattern, size_t nPatternLength);
/* xstrnmatch with the whole pattern; an empty subject matches only an empty pattern. */
xbool_t xstrmatch(const char *pStr, size_t nLength, const char *pPattern);
/* True when the subject matches one of the patterns in pPattern separated by pDelimiter (";" when
 * null). A list that begins with the delimiter is one single pattern. */
xbool_t xstrmatchm(const char *pStr, size_t nLength, const char *pPattern, const char *pDelimiter);
/* A simpler "*" glob: the pieces between stars must occur in order, the first one at the start, the
 * last one (after a star) at the end. A pattern without "*" is a prefix test. */
xbool_t xstrregex(const char *pStr, size_t nLength, const char *pPattern);

/* Fill, padded formats and colours. */

/* Writes min(nLength, nSize - 1) copies of cFill; returns the count. */
size_t xstrnfill(char *pDst, size_t nSize, size_t nLength, char cFill);
/* One static buffer (shared by every caller, overwritten by every call) holding min(nLength, 8191)
 * copies of cFill. */
char *xstrfill(size_t nLength, char cFill);
/* Formats as xstrncpyf, then pads on the right with cFChar up to nFLen characters (bounded by the
 * buffer); returns the total length, SIZE_MAX for a null pDst or nSize 0. */
size_t xstrncpyfl(char *pDst, size_t nSize, size_t nFLen, char cFChar, const char *pFmt, ...)
    __attribute__((format(printf, 5, 6)));
/* Pads on the left with cFChar so that the text ends at nFLen characters (nSize - 1 when the buffer
 * is smaller); returns fill count + stored text length; 0 for a null pDst, nSize 0 or an empty text. */
size_t xstrnlcpyf(char *pDst, size_t nSize, size_t nFLen, char cFChar, const char *pFmt, ...)
    __attribute__((format(printf, 5, 6)));
/* Stores the 24-bit foreground sequence "\033[38;2;R;G;Bm"; returns the stored length. */
size_t xstrnrgb(char *pStr, size_t nSize, int nR, int nG, int nB);
/* The same from YUV (each channel clamped to 0..255). */
size_t xstrnyuv(char *pStr, size_t nSize, int nY, int nU, int nV);
/* The sequence in a new 32-byte heap block; null on failure. */
char *xstrrgb(int nR, int nG, int nB);
char *xstryuv(int nY, int nU, int nV);
/* Stores pClr, the formatted text (cut to nSize - 1) and the reset sequence; returns the length. */
size_t xstrnclr(char *pDst, size_t nSize, const char *pClr, const char *pStr, ...)
    __attribute__((format(printf, 4, 5)));
/* Length of the invisible sequence (colour escape, or the first byte of the degree sign) that starts
 * at pOffset; 0 when none does. */
size_t xstrisextra(const char *pOffset);
/* Number of invisible bytes in the first nLength bytes. The scan stops once nMaxChars visible
 * characters are counted (0: no limit). *pChars receives the visible characters counted, *pPosit the
 * offset at which the scan stopped (the first byte not examined), so cutting there keeps exactly the
 * counted characters with their sequences. */
size_t xstrextra(const char *pStr, size_t nLength, size_t nMaxChars, size_t *pChars, size_t *pPosit);

/* Percent-encodes the nLength bytes at pSrc for a URI query value into pDst (nSize bytes,
 * terminated): every byte but the unreserved A-Z a-z 0-9 - . _ ~ becomes %XX in capitals. Stops
 * before the first character, or escape, that would not fit whole. Returns the length written. */
size_t xstrnpercent(char *pDst, size_t nSize, const char *pSrc, size_t nLength);

#endif /* NUVREK_STR_TOOLS_H */
