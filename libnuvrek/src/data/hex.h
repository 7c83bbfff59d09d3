/*
 * Bytes as hex text and back: the library's one digit table. Encoding writes lower-case digits
 * unless upper case is asked for (percent-encoding prefers it); decoding takes either case.
 */
#ifndef NUVREK_HEX_H
#define NUVREK_HEX_H

#include "xstd.h"

typedef enum XHexCase { XHEX_LOWER = 0, XHEX_UPPER = 1 } xhex_case_t;

/* The two digits of nByte at pOut, not terminated. */
void XHex_PutByte(char *pOut, uint8_t nByte, xhex_case_t eCase);

/* The 2 * nLength digits of pData and a terminator at pOut, which the caller sizes for them
 * (2 * nLength + 1 bytes). Returns pOut. */
char *XHex_Encode(char *pOut, const uint8_t *pData, size_t nLength, xhex_case_t eCase);

/* The value of one digit of either case; -1 for any other character. */
int XHex_Value(char cDigit);

/* The nLength digits at pHex as nLength / 2 bytes at pOut, which holds nSize bytes. Returns 1, or
 * -1 with pOut untouched when nLength is odd, the bytes do not fit or a character is no digit. */
XSTATUS XHex_Decode(uint8_t *pOut, size_t nSize, const char *pHex, size_t nLength);

#endif /* NUVREK_HEX_H */
