/*
 * Turns bytes into Base64 text and back by moving 24-bit groups between three bytes and four 6-bit
 * characters. Both encoders check their arguments and hand over to XBase64_EncodeWith, differing
 * only in the table and the padding flag. Decoding has one implementation as well:
 * XBase64_UrlDecrypt rewrites its input into the standard alphabet and lets XBase64_Decrypt do the
 * rest. The length pointer is input and output at once, so it is written only after nothing can
 * fail any more.
 */
#include "crypt/base64.h"

const char g_base64EncTable[64] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M',
                                   'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z',
                                   'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
                                   'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z',
                                   '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '+', '/'};

const char g_base64UrlEncTable[64] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H', 'I', 'J', 'K', 'L', 'M',
                                      'N', 'O', 'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y', 'Z',
                                      'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j', 'k', 'l', 'm',
                                      'n', 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z',
                                      '0', '1', '2', '3', '4', '5', '6', '7', '8', '9', '-', '_'};

/* Characters outside the standard alphabet map to 0; validity is checked separately. */
const uint8_t g_base64DecTable[256] = {
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  62, 0,  0,  0,  63, 52, 53, 54, 55,
    56, 57, 58, 59, 60, 61, 0,  0,  0,  0,  0,  0,  0,  0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
    13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 0,  0,  0,  0,  0,  0,  26, 27, 28, 29, 30, 31, 32,
    33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 0,  0,  0,  0,  0,  0,  0,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
    0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0};

// "=" is not accepted here, so padding has to be stripped before the test; "-" and "_" fail too,
// which is why the URL decoder translates them first.
static xbool_t XBase64_IsChar(uint8_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

/* Shared by both alphabets; bPad decides whether the final group is completed with "=". */
static char *XBase64_EncodeWith(const uint8_t *pInput, size_t *pLength, const char *pTable, xbool_t bPad) {
    size_t nLength = *pLength;
    // Keeps nPadded + 1 below from wrapping around, which would allocate too small a buffer.
    if (nLength > (SIZE_MAX / 4) * 3 - 3) return NULL;

    size_t nPadded = ((nLength + 2) / 3) * 4;
    char *pOutput = (char *)calloc(nPadded + 1, 1);
    XASSERT(pOutput != NULL, NULL);

    size_t nPos = 0, i = 0;
    for (; i + 3 <= nLength; i += 3) {
        uint32_t nGroup = ((uint32_t)pInput[i] << 16) | ((uint32_t)pInput[i + 1] << 8) | pInput[i + 2];
        pOutput[nPos++] = pTable[(nGroup >> 18) & 0x3F];
        pOutput[nPos++] = pTable[(nGroup >> 12) & 0x3F];
        pOutput[nPos++] = pTable[(nGroup >> 6) & 0x3F];
        pOutput[nPos++] = pTable[nGroup & 0x3F];
    }

    // One or two bytes may be left over. The single byte 0x4D gives the group 0x4D0000, whose top
    // two indexes are 19 and 16: "TQ==" with padding, "TQ" without.
    size_t nLeft = nLength - i;
    if (nLeft > 0) {
        uint32_t nGroup = (uint32_t)pInput[i] << 16;
        if (nLeft == 2) nGroup |= (uint32_t)pInput[i + 1] << 8;
        pOutput[nPos++] = pTable[(nGroup >> 18) & 0x3F];
        pOutput[nPos++] = pTable[(nGroup >> 12) & 0x3F];
        if (nLeft == 2)
            pOutput[nPos++] = pTable[(nGroup >> 6) & 0x3F];
        else if (bPad)
            pOutput[nPos++] = '=';
        if (bPad) pOutput[nPos++] = '=';
    }

    pOutput[nPos] = '\0';
    *pLength = nPos;
    return pOutput;
}

char *XBase64_Encrypt(const uint8_t *pInput, size_t *pLength) {
    XASSERT(pInput != NULL && pLength != NULL && *pLength > 0, NULL);
    return XBase64_EncodeWith(pInput, pLength, g_base64EncTable, XTRUE);
}

uint8_t *XBase64_Decrypt(const uint8_t *pInput, size_t *pLength) {
    XASSERT(pInput != NULL && pLength != NULL && *pLength > 0, NULL);
    size_t nLength = *pLength;

    size_t nPad = 0;
    while (nPad < nLength && pInput[nLength - 1 - nPad] == '=') nPad++;
    // Input made up of "=" alone holds no data, and a final group never needs more than two of
    // them.
    if (nPad == nLength || nPad > 2) return NULL;
    // Padding may be absent, but when it is present it must complete the last group of four.
    if (nPad > 0 && nLength % 4 != 0) return NULL;

    size_t nChars = nLength - nPad;
    // The decode table gives 0 both for "A" and for foreign characters, so they must be refused
    // before the lookup. An "=" in the middle of the text is caught here as well.
    for (size_t i = 0; i < nChars; i++)
        if (!XBase64_IsChar(pInput[i])) return NULL;

    // A lone last character carries 6 bits, too few for a byte.
    if (nLength % 4 == 1) return NULL;
    // Unpadded input is counted as if its padding were there: "TWE" has length 3, so nPad becomes
    // 1, which gives one group and 1 * 3 - 1 = 2 output bytes.
    if (nPad == 0 && nLength % 4 != 0) nPad = 4 - nLength % 4;

    size_t nGroups = (nChars + nPad) / 4;
    size_t nOutLen = nGroups * 3 - nPad;

    uint8_t *pOutput = (uint8_t *)calloc(nOutLen + 1, 1);
    XASSERT(pOutput != NULL, NULL);

    size_t nPos = 0;
    for (size_t g = 0; g < nGroups; g++) {
        uint32_t nGroup = 0;
        for (size_t k = 0; k < 4; k++) {
            size_t nIndex = g * 4 + k;
            // Positions past the real characters count as 0, so neither "=" nor the missing end of
            // unpadded input is looked up.
            uint32_t nValue = nIndex < nChars ? g_base64DecTable[pInput[nIndex]] : 0;
            nGroup = (nGroup << 6) | nValue;
        }
        // Takes the bytes from the top of the group down; the nOutLen bound drops those that come
        // from padding only.
        for (int k = 2; k >= 0 && nPos < nOutLen; k--) pOutput[nPos++] = (uint8_t)(nGroup >> (k * 8));
    }

    *pLength = nOutLen;
    return pOutput;
}

char *XBase64_UrlEncrypt(const uint8_t *pInput, size_t *pLength) {
    XASSERT(pInput != NULL && pLength != NULL && *pLength > 0, NULL);
    return XBase64_EncodeWith(pInput, pLength, g_base64UrlEncTable, XFALSE);
}

uint8_t *XBase64_UrlDecrypt(const uint8_t *pInput, size_t *pLength) {
    XASSERT(pInput != NULL && pLength != NULL && *pLength > 0, NULL);
    size_t nLength = *pLength;

    uint8_t *pCopy = (uint8_t *)malloc(nLength);
    XASSERT(pCopy != NULL, NULL);

    // Other characters pass through unchanged, so the validity check stays in XBase64_Decrypt.
    for (size_t i = 0; i < nLength; i++) {
        uint8_t c = pInput[i];
        pCopy[i] = c == '-' ? '+' : c == '_' ? '/' : c;
    }

    uint8_t *pOutput = XBase64_Decrypt(pCopy, pLength);
    free(pCopy);
    return pOutput;
}
