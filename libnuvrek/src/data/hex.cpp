/*
 * Converts bytes to hex text and back, high digit first, with XHex_PutByte and XHex_Value handling
 * the single steps in each direction.
 */
#include "data/hex.h"

static const char g_sHexLower[] = "0123456789abcdef";
static const char g_sHexUpper[] = "0123456789ABCDEF";

void XHex_PutByte(char *pOut, uint8_t nByte, xhex_case_t eCase) {
    const char *pDigits = eCase == XHEX_UPPER ? g_sHexUpper : g_sHexLower;
    pOut[0] = pDigits[nByte >> 4];
    pOut[1] = pDigits[nByte & 0x0F];
}

char *XHex_Encode(char *pOut, const uint8_t *pData, size_t nLength, xhex_case_t eCase) {
    // pOut must not overlap pData: the first byte's two digits would already overwrite the second
    // byte.
    for (size_t i = 0; i < nLength; i++) XHex_PutByte(pOut + 2 * i, pData[i], eCase);
    pOut[2 * nLength] = '\0';
    return pOut;
}

int XHex_Value(char cDigit) {
    if (cDigit >= '0' && cDigit <= '9') return cDigit - '0';
    if (cDigit >= 'a' && cDigit <= 'f') return cDigit - 'a' + 10;
    if (cDigit >= 'A' && cDigit <= 'F') return cDigit - 'A' + 10;
    return -1;
}

XSTATUS XHex_Decode(uint8_t *pOut, size_t nSize, const char *pHex, size_t nLength) {
    if (nLength % 2 != 0 || nLength / 2 > nSize) return XSTDERR;
    /* Every digit is checked before the first byte is written: a bad text leaves pOut as it was. */
    for (size_t i = 0; i < nLength; i++)
        if (XHex_Value(pHex[i]) < 0) return XSTDERR;
    // The first digit of a pair is the high half: "4f" gives 4 << 4 | 15 = 79. The check above
    // rules out -1 here.
    for (size_t i = 0; i < nLength / 2; i++)
        pOut[i] = (uint8_t)(XHex_Value(pHex[2 * i]) << 4 | XHex_Value(pHex[2 * i + 1]));
    return XSTDOK;
}
