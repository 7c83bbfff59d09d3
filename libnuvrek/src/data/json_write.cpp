/*
 * JSON writer: compact, indented or coloured text of a node tree. Escaping fits the model's
 * undecoded strings: an escape that is already valid passes through, so a parsed document written
 * back keeps its strings byte for byte.
 */
#include "data/hex.h"
#include "data/json.h"
#include "data/str.h"

#define XJSON_CLR_RESET "\033[0m"
#define XJSON_CLR_RESET_LEN (sizeof(XJSON_CLR_RESET) - 1)

/* Bytes that need a look in the escaper: control bytes, the quote, the backslash. */
struct XJSON_EscapeStops {
    // The value-initialised array starts as zeros, so bytes from 0x20 up, including those of UTF-8
    // sequences, are copied as they are, apart from the two set by hand below.
    uint8_t aStop[256];
    constexpr XJSON_EscapeStops() : aStop() {
        for (int i = 0; i < 0x20; i++) aStop[i] = 1;
        aStop[(uint8_t)'"'] = 1;
        aStop[(uint8_t)'\\'] = 1;
    }
};
static constexpr XJSON_EscapeStops g_escapeStops;

/* Length of a valid escape sequence at a backslash (2 or 6), or 0 when the backslash stands alone. */
static size_t XJSON_ValidEscape(const char *pText, size_t nPosit, size_t nLength) {
    // A backslash as the last byte has nothing to escape, so it counts as standing alone.
    if (nPosit + 1 >= nLength) return 0;
    switch (pText[nPosit + 1]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
            return 2;
        case 'u':
            // All four hex digits must lie inside the text. With the backslash at 0, a length of 6
            // passes (5 < 6), while a length of 5 is cut short and makes the backslash a lone one.
            if (nPosit + 5 >= nLength) return 0;
            for (size_t i = nPosit + 2; i < nPosit + 6; i++)
                if (XHex_Value(pText[i]) < 0) return 0;
            return 6;
        default:
            return 0;
    }
}

static char XJSON_ShortEscape(uint8_t nByte) {
    switch (nByte) {
        case 0x08:
            return 'b';
        case 0x09:
            return 't';
        case 0x0A:
            return 'n';
        case 0x0C:
            return 'f';
        case 0x0D:
            return 'r';
        default:
            return 0;
    }
}

// Counts the bytes XJSON_EscapeInto will write, without a terminator. Callers size their buffer
// from this number, so the two routines must take the same decision for each byte. The three bytes
// a, quote and 0x01 give 1 + 2 + 6 = 9.
static size_t XJSON_EscapedLength(const char *pText, size_t nLength) {
    size_t nOut = 0, i = 0;
    while (i < nLength) {
        uint8_t nByte = (uint8_t)pText[i];
        if (!g_escapeStops.aStop[nByte]) {
            nOut++;
            i++;
        } else if (nByte == '\\') {
            size_t nEscape = XJSON_ValidEscape(pText, i, nLength);
            // A lone backslash is doubled but only one input byte is consumed, so the byte after
            // it is judged on its own: \q becomes \\q, three bytes from two.
            nOut += nEscape ? nEscape : 2;
            i += nEscape ? nEscape : 1;
        } else {
            nOut += (nByte == '"' || XJSON_ShortEscape(nByte)) ? 2 : 6;
            i++;
        }
    }
    return nOut;
}

// Writes the escaped text and returns the position after it, without a terminator. pOut must have
// room for XJSON_EscapedLength bytes, as nothing is checked here.
static char *XJSON_EscapeInto(char *pOut, const char *pText, size_t nLength) {
    size_t i = 0;
    while (i < nLength) {
        // Ordinary bytes are gathered into a run and copied at once; only the byte that ends the
        // run is handled singly.
        size_t nRun = i;
        while (nRun < nLength && !g_escapeStops.aStop[(uint8_t)pText[nRun]]) nRun++;
        if (nRun > i) {
            memcpy(pOut, pText + i, nRun - i);
            pOut += nRun - i;
            i = nRun;
            // When the run reached the end of the text there is no stop byte left, and reading
            // pText[i] below would go past nLength.
            if (i >= nLength) break;
        }

        uint8_t nByte = (uint8_t)pText[i];
        if (nByte == '\\') {
            // A valid escape is copied whole. Looking at its bytes one by one would double its
            // backslash and change the meaning of the string.
            size_t nEscape = XJSON_ValidEscape(pText, i, nLength);
            if (nEscape) {
                memcpy(pOut, pText + i, nEscape);
                pOut += nEscape;
                i += nEscape;
            } else {
                *pOut++ = '\\';
                *pOut++ = '\\';
                i++;
            }
            continue;
        }

        *pOut++ = '\\';
        char cShort = nByte == '"' ? '"' : XJSON_ShortEscape(nByte);
        if (cShort) {
            *pOut++ = cShort;
        } else {
            *pOut++ = 'u';
            *pOut++ = '0';
            *pOut++ = '0';
            XHex_PutByte(pOut, (uint8_t)nByte, XHEX_LOWER);
            pOut += 2;
        }
        i++;
    }
    return pOut;
}

/* Makes room for nNeed bytes and the terminator. A writer that owns its buffer at least doubles it:
 * growing by each piece alone copies the whole text on every piece, which is quadratic on the heap
 * and, in a pool, leaves every old copy behind. */
static int XJSON_Reserve(xjson_writer_t *pWriter, size_t nNeed) {
    // The comparison is strict because nAvail also counts the byte of the terminator. With nAvail
    // 5, four bytes fit and five do not.
    if (nNeed < pWriter->nAvail) return 1;
    // A buffer supplied by the caller has a fixed size, so a piece that does not fit is a failure.
    if (!pWriter->nAlloc) return 0;

    // Since nAvail is at least 1, adding nNeed leaves room for the piece and its terminator. With
    // nSize 64, nAvail 5 and nNeed 10 the sum is 74, doubling raises it to 128, and nAvail becomes
    // 69.
    size_t nNewSize = pWriter->nSize + nNeed;
    if (nNewSize < pWriter->nSize * 2) nNewSize = pWriter->nSize * 2;

    char *pData = (char *)xrealloc(pWriter->pPool, pWriter->pData, pWriter->nSize, nNewSize);
    if (pData == NULL) return 0;

    // The fields change only once the new block is there, keeping nAvail equal to nSize - nLength.
    // The block may have moved, so pointers into pData taken before a reserve must not be used
    // after it.
    pWriter->nAvail += nNewSize - pWriter->nSize;
    pWriter->nSize = nNewSize;
    pWriter->pData = pData;
    return 1;
}

// Counts bytes already placed at the end of the text and terminates it again. XJSON_Reserve must
// have succeeded for at least nLength bytes, otherwise the terminator lands outside the buffer and
// nAvail wraps around.
static inline void XJSON_Commit(xjson_writer_t *pWriter, size_t nLength) {
    pWriter->nLength += nLength;
    pWriter->nAvail -= nLength;
    pWriter->pData[pWriter->nLength] = '\0';
}

// nIndents is a number of spaces, not of nesting levels. Having nothing to indent is a success, so
// callers can treat 0 purely as lack of room.
static int XJSON_PutIndent(xjson_writer_t *pWriter, xbool_t bIndent) {
    if (!bIndent || !pWriter->nTabSize || !pWriter->nIndents) return 1;
    if (!XJSON_Reserve(pWriter, pWriter->nIndents)) return 0;
    memset(pWriter->pData + pWriter->nLength, ' ', pWriter->nIndents);
    XJSON_Commit(pWriter, pWriter->nIndents);
    return 1;
}

static int XJSON_PutRaw(xjson_writer_t *pWriter, const char *pText, size_t nLength) {
    // Empty pieces are normal here, since several default colour texts are empty strings.
    if (!nLength) return 1;
    if (!XJSON_Reserve(pWriter, nLength)) return 0;
    memcpy(pWriter->pData + pWriter->nLength, pText, nLength);
    XJSON_Commit(pWriter, nLength);
    return 1;
}

static inline int XJSON_PutChar(xjson_writer_t *pWriter, char c) {
    // Two free bytes hold the character and its terminator, so the call to XJSON_Reserve is
    // skipped in the common case.
    if (pWriter->nAvail <= 1 && !XJSON_Reserve(pWriter, 1)) return 0;
    pWriter->pData[pWriter->nLength] = c;
    XJSON_Commit(pWriter, 1);
    return 1;
}

static inline const char *XJSON_Text(const char *pText) {
    return pText != NULL ? pText : "";
}

/* A quoted, escaped text, wrapped in the two colour texts and the reset sequence in colour mode. */
static int XJSON_PutQuoted(xjson_writer_t *pWriter, const char *pText, const char *pFmt, const char *pClr) {
    // Both lengths are needed: the escaped one for the reservation, and the pair to tell below
    // whether escaping changes anything.
    size_t nLength = strlen(pText);
    size_t nEscaped = XJSON_EscapedLength(pText, nLength);
    size_t nFmtLen = 0, nClrLen = 0, nResetLen = 0;

    // Outside colour mode the three lengths stay 0 and the format texts are not even read, so they
    // may be null.
    if (pWriter->nPretty) {
        pFmt = XJSON_Text(pFmt);
        pClr = XJSON_Text(pClr);
        nFmtLen = strlen(pFmt);
        nClrLen = strlen(pClr);
        nResetLen = XJSON_CLR_RESET_LEN;
    }

    // The whole piece is reserved in one step, the 2 being the quotes, so the raw pointer below
    // stays valid until the commit. The colour sequences go inside the quotes.
    size_t nTotal = nEscaped + nFmtLen + nClrLen + nResetLen + 2;
    if (!XJSON_Reserve(pWriter, nTotal)) return 0;

    char *pOut = pWriter->pData + pWriter->nLength;
    *pOut++ = '"';
    if (nFmtLen) memcpy(pOut, pFmt, nFmtLen);
    pOut += nFmtLen;
    if (nClrLen) memcpy(pOut, pClr, nClrLen);
    pOut += nClrLen;
    // Every replacement makes the text longer, and valid escapes keep their length, so equal
    // lengths prove that nothing changes and a plain copy is enough.
    pOut = nEscaped == nLength ? (char *)memcpy(pOut, pText, nLength) + nLength
                               : XJSON_EscapeInto(pOut, pText, nLength);
    if (nResetLen) memcpy(pOut, XJSON_CLR_RESET, nResetLen);
    pOut += nResetLen;
    *pOut = '"';

    XJSON_Commit(pWriter, nTotal);
    return 1;
}

// The name takes the indentation of its line. The value writers therefore indent only nodes
// without a name; otherwise spaces would appear between the colon and the value.
static int XJSON_WriteName(xjson_obj_t *pObj, xjson_writer_t *pWriter) {
    if (!XJSON_PutIndent(pWriter, XTRUE)) return 0;
    if (!XJSON_PutQuoted(pWriter, pObj->pName, pWriter->format.pNameFmt, pWriter->format.pNameClr)) return 0;
    return pWriter->nTabSize ? XJSON_PutRaw(pWriter, ": ", 2) : XJSON_PutChar(pWriter, ':');
}

// Writes a node whose pData is a text. Numbers, booleans and null go out exactly as held, without
// a check of their spelling; only strings are quoted and escaped.
static int XJSON_WriteItem(xjson_obj_t *pObj, xjson_writer_t *pWriter) {
    const char *pText = (const char *)pObj->pData;
    if (pText == NULL) {
        XSTD_ASSERT_LINE();
        return 0;
    }

    const xjson_format_t *pFormat = &pWriter->format;
    // A nameless node is an array item or the root, and it starts its own line only when its
    // linter flag is 1.
    xbool_t bIndent = pObj->pName == NULL && pObj->nAllowLinter == 1;
    if (!XJSON_PutIndent(pWriter, bIndent)) {
        XSTD_ASSERT_LINE();
        return 0;
    }

    if (pObj->nType == XJSON_TYPE_STRING) {
        if (XJSON_PutQuoted(pWriter, pText, pFormat->pStrFmt, pFormat->pStrClr)) return 1;
        XSTD_ASSERT_LINE();
        return 0;
    }

    const char *pFmt = NULL, *pClr = NULL;
    switch (pObj->nType) {
        case XJSON_TYPE_FLOAT:
            pFmt = pFormat->pFloatFmt;
            pClr = pFormat->pFloatClr;
            break;
        case XJSON_TYPE_BOOLEAN:
            pFmt = pFormat->pBoolFmt;
            pClr = pFormat->pBoolClr;
            break;
        case XJSON_TYPE_NUMBER:
            pFmt = pFormat->pNumFmt;
            pClr = pFormat->pNumClr;
            break;
        // Strings have returned above and XJSON_WriteObject lets no unknown type through, so what
        // arrives here is the null type.
        default:
            pFmt = pFormat->pNullFmt;
            pClr = pFormat->pNullClr;
            break;
    }

    size_t nLength = strlen(pText);
    int nStatus = 1;
    if (pWriter->nPretty) {
        nStatus = XJSON_PutRaw(pWriter, XJSON_Text(pFmt), strlen(XJSON_Text(pFmt))) &&
                  XJSON_PutRaw(pWriter, XJSON_Text(pClr), strlen(XJSON_Text(pClr))) &&
                  XJSON_PutRaw(pWriter, pText, nLength) &&
                  XJSON_PutRaw(pWriter, XJSON_CLR_RESET, XJSON_CLR_RESET_LEN);
    } else {
        /* A scalar that stands for nothing would write no text at all: that is a broken node. */
        nStatus = nLength && XJSON_PutRaw(pWriter, pText, nLength);
    }

    if (!nStatus) XSTD_ASSERT_LINE();
    return nStatus;
}

// Ends a container that was not empty. bLineFeed must be the value used when opening it, because
// that decided whether nIndents was raised. With a tab size of 4 and nIndents 8, the bracket is
// put after 4 spaces.
static int XJSON_CloseContainer(xjson_writer_t *pWriter, xbool_t bLineFeed, char cClose) {
    if (!bLineFeed) return XJSON_PutChar(pWriter, cClose);
    // nIndents is unsigned, so subtracting more than it holds would wrap to a huge indentation.
    if (pWriter->nIndents < pWriter->nTabSize) return 0;
    pWriter->nIndents -= pWriter->nTabSize;
    return XJSON_PutIndent(pWriter, XTRUE) && XJSON_PutChar(pWriter, cClose);
}

// Called by XMap_Iterate for each pair; -1 reports a failed write, which XJSON_WriteHashmap sees
// as a result other than 1.
static int XJSON_WriteIt(xmap_pair_t *pPair, void *pCtx) {
    xjson_iterator_t *pIt = (xjson_iterator_t *)pCtx;
    xjson_writer_t *pWriter = pIt->pWriter;

    if (!XJSON_WriteObject((xjson_obj_t *)pPair->pData, pWriter)) return -1;
    // The counter goes up before the comparison, so with three pairs a comma follows the first and
    // the second but not the last.
    if (++pIt->nCurrent < pIt->nUsed && !XJSON_PutChar(pWriter, ',')) return -1;
    if (pWriter->nTabSize && !XJSON_PutChar(pWriter, '\n')) return -1;
    return 1;
}

// Members come out in the order the map iterates them. The count for the commas is taken once
// before the walk, so the map must not change while it is being written.
static int XJSON_WriteHashmap(xjson_obj_t *pObj, xjson_writer_t *pWriter) {
    xmap_t *pMap = (xmap_t *)pObj->pData;
    if (pMap == NULL) {
        XSTD_ASSERT_LINE();
        return 0;
    }

    xbool_t bLinter = pObj->nAllowLinter == 1;
    if (!XJSON_PutIndent(pWriter, pObj->pName == NULL && bLinter) || !XJSON_PutChar(pWriter, '{')) {
        XSTD_ASSERT_LINE();
        return 0;
    }

    // An empty object is closed on the same line as {} and leaves nIndents alone, which is why it
    // does not go through XJSON_CloseContainer.
    if (!XMap_UsedSize(pMap)) {
        if (XJSON_PutChar(pWriter, '}')) return 1;
        XSTD_ASSERT_LINE();
        return 0;
    }

    xbool_t bLineFeed = pWriter->nTabSize && bLinter;
    if (bLineFeed) {
        if (!XJSON_PutChar(pWriter, '\n')) {
            XSTD_ASSERT_LINE();
            return 0;
        }
        pWriter->nIndents += pWriter->nTabSize;
    }

    xjson_iterator_t it;
    it.pWriter = pWriter;
    it.nCurrent = 0;
    it.nUsed = (size_t)XMap_UsedSize(pMap);

    if (XMap_Iterate(pMap, XJSON_WriteIt, &it) != 1 || !XJSON_CloseContainer(pWriter, bLineFeed, '}')) {
        XSTD_ASSERT_LINE();
        return 0;
    }
    return 1;
}

static int XJSON_WriteArray(xjson_obj_t *pObj, xjson_writer_t *pWriter) {
    xarray_t *pArray = (xarray_t *)pObj->pData;
    if (pArray == NULL) {
        XSTD_ASSERT_LINE();
        return 0;
    }

    // The flag of the array decides its layout. With a tab size of 4, a flag of 1 puts each item
    // on its own line, while another value gives [1,2] on one line.
    uint8_t nLinter = pObj->nAllowLinter;
    if (!XJSON_PutIndent(pWriter, pObj->pName == NULL && nLinter == 1) || !XJSON_PutChar(pWriter, '[')) {
        XSTD_ASSERT_LINE();
        return 0;
    }

    size_t nUsed = XArray_Used(pArray);
    if (!nUsed) {
        if (XJSON_PutChar(pWriter, ']')) return 1;
        XSTD_ASSERT_LINE();
        return 0;
    }

    xbool_t bLineFeed = pWriter->nTabSize && nLinter == 1;
    if (bLineFeed) {
        if (!XJSON_PutChar(pWriter, '\n')) {
            XSTD_ASSERT_LINE();
            return 0;
        }
        pWriter->nIndents += pWriter->nTabSize;
    }

    for (size_t i = 0; i < nUsed; i++) {
        xjson_obj_t *pItem = (xjson_obj_t *)XArray_GetData(pArray, i);
        if (pItem == NULL) {
            XSTD_ASSERT_LINE();
            return 0;
        }

        // The flag is handed down before the item is written, since the item's own indentation
        // depends on it. This changes the tree: the item keeps the array's flag after the dump.
        pItem->nAllowLinter = nLinter;
        // The order matters: item, then a comma unless it is the last, then the line feed that the
        // next item or the closing bracket relies on.
        if (!XJSON_WriteObject(pItem, pWriter) || (i + 1 < nUsed && !XJSON_PutChar(pWriter, ',')) ||
            (bLineFeed && !XJSON_PutChar(pWriter, '\n'))) {
            XSTD_ASSERT_LINE();
            return 0;
        }
    }

    if (!XJSON_CloseContainer(pWriter, bLineFeed, ']')) {
        XSTD_ASSERT_LINE();
        return 0;
    }
    return 1;
}

// Has to follow XJSON_InitWriter, which resets these same fields. A null pFormat keeps the default
// colours set there.
static void XJSON_SetupWriter(xjson_writer_t *pWriter, size_t nTabSize, uint8_t nPretty,
                              const xjson_format_t *pFormat) {
    pWriter->nTabSize = nTabSize;
    pWriter->nPretty = nPretty;
    if (pFormat != NULL) XJSON_FormatCopy(&pWriter->format, pFormat);
}

// Ends a dump. On success the buffer passes to the caller and the writer must not be destroyed; it
// came from xalloc with the writer's pool and has to be released accordingly. On failure the
// partial text is dropped.
static char *XJSON_TakeText(xjson_writer_t *pWriter, int nStatus, size_t *pLength) {
    if (!nStatus) {
        XJSON_DestroyWriter(pWriter);
        return NULL;
    }
    if (pLength != NULL) *pLength = pWriter->nLength;
    return pWriter->pData;
}

void XJSON_FormatInit(xjson_format_t *pFormat) {
    if (pFormat == NULL) return;
    pFormat->pNameFmt = "\033[2m";
    pFormat->pNameClr = "\033[35;1m";
    pFormat->pFloatFmt = "";
    pFormat->pFloatClr = "\033[34m";
    pFormat->pBoolFmt = "";
    pFormat->pBoolClr = "\033[36m";
    pFormat->pStrFmt = "\033[2m";
    pFormat->pStrClr = "\033[33m";
    pFormat->pNumFmt = "";
    pFormat->pNumClr = "\033[34m";
    pFormat->pNullFmt = "";
    pFormat->pNullClr = "\033[31m";
}

// Copies the pointers, not the texts behind them, so custom colour texts must stay valid for as
// long as the copy is used.
void XJSON_FormatCopy(xjson_format_t *pDst, const xjson_format_t *pSrc) {
    if (pDst == NULL || pSrc == NULL) return;
    *pDst = *pSrc;
}

// Prepares an empty text. With pOutput the writer borrows that buffer and never grows it; with
// null it allocates nSize bytes of its own and grows on demand. nSize includes the terminator, so
// 0 is refused.
int XJSON_InitWriter(xjson_writer_t *pWriter, xpool_t *pPool, char *pOutput, size_t nSize) {
    if (pWriter == NULL || !nSize) return 0;
    XJSON_FormatInit(&pWriter->format);
    pWriter->pPool = pPool;
    pWriter->nAlloc = 0;
    pWriter->pData = pOutput;

    if (pOutput == NULL) {
        pWriter->pData = (char *)xalloc(pPool, nSize);
        if (pWriter->pData == NULL) return 0;
        pWriter->nAlloc = 1;
    }

    pWriter->pData[0] = '\0';
    pWriter->nAvail = nSize;
    pWriter->nSize = nSize;
    pWriter->nPretty = 0;
    pWriter->nLength = 0;
    pWriter->nTabSize = 0;
    pWriter->nIndents = 0;
    return 1;
}

// Frees only a buffer the writer allocated; one from the caller is merely let go. Clearing pData
// makes a second call do nothing and makes later writes return 0.
void XJSON_DestroyWriter(xjson_writer_t *pWriter) {
    if (pWriter == NULL) return;
    if (pWriter->nAlloc && pWriter->pData != NULL) xfree(pWriter->pPool, pWriter->pData);
    pWriter->pData = NULL;
    pWriter->nAlloc = 0;
}

// Writes a node and, through the container writers, everything below it, so the recursion goes as
// deep as the tree. A result of 0 can leave part of the text in the buffer, which is why the dump
// routines discard it.
int XJSON_WriteObject(xjson_obj_t *pObj, xjson_writer_t *pWriter) {
    if (pObj == NULL || pWriter == NULL || pWriter->pData == NULL) return 0;

    // The type is checked before anything is put out, so a node of unknown type does not leave a
    // name without a value.
    switch (pObj->nType) {
        case XJSON_TYPE_OBJECT:
        case XJSON_TYPE_ARRAY:
        case XJSON_TYPE_BOOLEAN:
        case XJSON_TYPE_STRING:
        case XJSON_TYPE_NUMBER:
        case XJSON_TYPE_FLOAT:
        case XJSON_TYPE_NULL:
            break;
        default:
            return 0;
    }

    if (pObj->pName != NULL && !XJSON_WriteName(pObj, pWriter)) return 0;
    if (pObj->nType == XJSON_TYPE_OBJECT) return XJSON_WriteHashmap(pObj, pWriter);
    if (pObj->nType == XJSON_TYPE_ARRAY) return XJSON_WriteArray(pObj, pWriter);
    return XJSON_WriteItem(pObj, pWriter);
}

// Appends printf-style text as it is, without quoting or escaping, so the caller must supply valid
// JSON.
int XJSON_WriteString(xjson_writer_t *pWriter, uint8_t nIndent, const char *pFmt, ...) {
    if (pWriter == NULL || pWriter->pData == NULL || pFmt == NULL) return 0;
    if (!XJSON_PutIndent(pWriter, nIndent ? XTRUE : XFALSE)) return 0;

    va_list args;
    va_start(args, pFmt);
    va_list copy;
    // The first vsnprintf uses up the list it is given. Working on a copy keeps args intact for a
    // second pass after growing.
    va_copy(copy, args);
    int nLength = vsnprintf(pWriter->pData + pWriter->nLength, pWriter->nAvail, pFmt, copy);
    va_end(copy);

    // vsnprintf returns the full length without the terminator, so a result equal to nAvail was
    // already cut: 10 characters in 10 free bytes lose the last one.
    if (nLength > 0 && (size_t)nLength >= pWriter->nAvail) {
        /* The piece was cut into the free room: take the terminator back before growing. */
        pWriter->pData[pWriter->nLength] = '\0';
        if (!XJSON_Reserve(pWriter, (size_t)nLength)) {
            va_end(args);
            return 0;
        }
        nLength = vsnprintf(pWriter->pData + pWriter->nLength, pWriter->nAvail, pFmt, args);
    }
    va_end(args);

    // An empty result counts as a failure just like a formatting error; the text before it stays
    // terminated, including indentation already written.
    if (nLength <= 0) {
        pWriter->pData[pWriter->nLength] = '\0';
        return 0;
    }
    XJSON_Commit(pWriter, (size_t)nLength);
    return 1;
}

char *XJSON_DumpObj(xjson_obj_t *pJsonObj, size_t nTabSize, size_t *pLength) {
    if (pLength != NULL) *pLength = 0;
    if (pJsonObj == NULL) {
        XSTD_ASSERT_LINE();
        return NULL;
    }

    xjson_writer_t writer;
    // One byte holds just the terminator of an empty text; the first write makes the buffer grow.
    if (!XJSON_InitWriter(&writer, pJsonObj->pPool, NULL, 1)) {
        XSTD_ASSERT_LINE();
        return NULL;
    }

    XJSON_SetupWriter(&writer, nTabSize, 0, NULL);
    return XJSON_TakeText(&writer, XJSON_WriteObject(pJsonObj, &writer), pLength);
}

char *XJSON_Dump(xjson_t *pJson, size_t nTabSize, size_t *pLength) {
    if (pLength != NULL) *pLength = 0;
    if (pJson == NULL || pJson->pRootObj == NULL) {
        XSTD_ASSERT_LINE();
        return NULL;
    }
    return XJSON_DumpObj(pJson->pRootObj, nTabSize, pLength);
}

// Like XJSON_DumpObj but with colours. The escape sequences stand in the text, even inside the
// quotes, and count towards *pLength, so the result suits a terminal and not a JSON parser.
char *XJSON_FormatObj(xjson_obj_t *pJsonObj, size_t nTabSize, const xjson_format_t *pFormat,
                      size_t *pLength) {
    if (pLength != NULL) *pLength = 0;
    if (pJsonObj == NULL) {
        XSTD_ASSERT_LINE();
        return NULL;
    }

    xjson_writer_t writer;
    if (!XJSON_InitWriter(&writer, pJsonObj->pPool, NULL, 1)) {
        XSTD_ASSERT_LINE();
        return NULL;
    }

    XJSON_SetupWriter(&writer, nTabSize, 1, pFormat);
    return XJSON_TakeText(&writer, XJSON_WriteObject(pJsonObj, &writer), pLength);
}

char *XJSON_Format(xjson_t *pJson, size_t nTabSize, const xjson_format_t *pFormat, size_t *pLength) {
    if (pLength != NULL) *pLength = 0;
    if (pJson == NULL || pJson->pRootObj == NULL) {
        XSTD_ASSERT_LINE();
        return NULL;
    }
    return XJSON_FormatObj(pJson->pRootObj, nTabSize, pFormat, pLength);
}

int XJSON_Write(xjson_t *pJson, char *pOutput, size_t nSize) {
    if (pJson == NULL || pOutput == NULL || !nSize || pJson->pRootObj == NULL) return 0;

    xjson_writer_t writer;
    // The text is built in a separate growing buffer first, so pOutput is left untouched when
    // writing fails or the result does not fit. The tab size stays 0, which gives the compact
    // form.
    if (!XJSON_InitWriter(&writer, pJson->pPool, NULL, 1)) {
        XSTD_ASSERT_LINE();
        return 0;
    }

    int nStatus = XJSON_WriteObject(pJson->pRootObj, &writer);
    // Strictly less leaves room for the terminator, which the copy includes: a text of 10 bytes
    // needs nSize of at least 11.
    if (nStatus && writer.nLength < nSize) {
        memcpy(pOutput, writer.pData, writer.nLength + 1);
    } else {
        nStatus = 0;
    }

    XJSON_DestroyWriter(&writer);
    return nStatus;
}

// Returns the escaped text without surrounding quotes, allocated from pPool. Escaping a result
// again leaves it unchanged, because every escape written here is recognised as valid the next
// time.
char *XJSON_EscapeString(xpool_t *pPool, const char *pValue) {
    if (pValue == NULL) return NULL;
    size_t nLength = strlen(pValue);
    size_t nEscaped = XJSON_EscapedLength(pValue, nLength);

    char *pOutput = (char *)xalloc(pPool, nEscaped + 1);
    if (pOutput == NULL) return NULL;
    char *pEnd = XJSON_EscapeInto(pOutput, pValue, nLength);
    *pEnd = '\0';
    return pOutput;
}
