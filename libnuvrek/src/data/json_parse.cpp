/*
 * JSON tokenizer and parser: strict about the syntax, lazy about the content. String and number
 * texts are copied into the nodes as they stand, escapes validated but left undecoded. A refused
 * text is an answer, not a fault: the error kind and position are all a failure leaves, and the
 * caller makes its one line of them (a text from a peer would otherwise print a line per level).
 */
#include "data/hex.h"
#include "data/json.h"
#include "data/json_node.h"
#include "data/str.h"

#include <bit>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/* Bytes that end the fast scan over a string's content: control bytes, the quote, the backslash. */
struct XJSON_StringStops {
    uint8_t aStop[256];
    constexpr XJSON_StringStops() : aStop() {
        for (int i = 0; i < 0x20; i++) aStop[i] = 1;
        aStop[(uint8_t)'"'] = 1;
        aStop[(uint8_t)'\\'] = 1;
    }
};
static constexpr XJSON_StringStops g_stringStops;

static inline bool XJSON_IsBlank(char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}
static inline bool XJSON_IsDigit(char c) {
    return c >= '0' && c <= '9';
}
static inline bool XJSON_IsLetter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

static int XJSON_Fail(xjson_t *pJson, xjson_error_t eError, size_t nPosit) {
    pJson->nError = eError;
    pJson->nOffset = nPosit;
    return 0;
}

static void XJSON_ClearToken(xjson_t *pJson, xjson_token_type_t nType) {
    pJson->lastToken.nType = nType;
    pJson->lastToken.pData = NULL;
    pJson->lastToken.nLength = 0;
}

/* A read that fails leaves the token cleared; one that succeeds sets all of it. */
static int XJSON_FailToken(xjson_t *pJson, xjson_error_t eError, size_t nPosit) {
    XJSON_ClearToken(pJson, XJSON_TOKEN_INVALID);
    return XJSON_Fail(pJson, eError, nPosit);
}

/* Position of the token read last: its first byte, a string's opening quote, the end token's byte. */
static size_t XJSON_TokenStart(const xjson_t *pJson) {
    const xjson_token_t *pToken = &pJson->lastToken;
    if (pToken->pData == NULL) return pJson->nOffset;
    size_t nPosit = (size_t)(pToken->pData - pJson->pData);
    return pToken->nType == XJSON_TOKEN_QUOTE ? nPosit - 1 : nPosit;
}

static int XJSON_Unexpected(xjson_t *pJson) {
    return XJSON_Fail(pJson, XJSON_ERR_UNEXPECTED, XJSON_TokenStart(pJson));
}

static void XJSON_SetToken(xjson_t *pJson, xjson_token_type_t nType, size_t nStart, size_t nLength) {
    pJson->lastToken.nType = nType;
    pJson->lastToken.pData = pJson->pData + nStart;
    pJson->lastToken.nLength = nLength;
}

/* Skips white space; the end of the text here is the end of what can be read. */
static int XJSON_NextChar(xjson_t *pJson) {
    const char *pData = pJson->pData;
    size_t nSize = pJson->nDataSize;
    size_t nOffset = pJson->nOffset;

    /* A compact text has no white space at all: every byte above the blank is where a token
     * begins, and nothing moves. */
    if (nOffset < nSize && (uint8_t)pData[nOffset] > ' ') return 1;

    while (nOffset < nSize && XJSON_IsBlank(pData[nOffset])) nOffset++;
    pJson->nOffset = nOffset;
    if (nOffset < nSize) return 1;

    XJSON_ClearToken(pJson, XJSON_TOKEN_EOF);
    pJson->nError = XJSON_ERR_BOUNDS;
    return 0;
}

/* Index of the first byte at or after i that ends the fast scan over a string (a control byte, the
 * quote, the backslash), or nSize. With SSE2 sixteen bytes are compared at once, each exactly, and
 * the rest of a text too short for that goes byte by byte. Otherwise eight bytes are tested at
 * once: in each of the three masks a flag can be wrong only above a true one, so the lowest flag
 * is always the first stop byte. The vector constants sit in registers that need no saving, so a
 * name of a few bytes no longer pays for saving the ones that the eight-byte masks' constants took. */
static inline size_t XJSON_SkipPlain(const char *pData, size_t i, size_t nSize) {
#if defined(__SSE2__)
    const __m128i vQuote = _mm_set1_epi8('"');
    const __m128i vSlash = _mm_set1_epi8('\\');
    const __m128i vControl = _mm_set1_epi8(0x1F);
    while (nSize - i >= 16) {
        __m128i vBytes = _mm_loadu_si128((const __m128i *)(pData + i));
        /* A byte at most 0x1F is its own minimum with 0x1F. */
        __m128i vStops =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(vBytes, vQuote), _mm_cmpeq_epi8(vBytes, vSlash)),
                         _mm_cmpeq_epi8(_mm_min_epu8(vBytes, vControl), vBytes));
        unsigned nMask = (unsigned)_mm_movemask_epi8(vStops);
        if (nMask) return i + (size_t)std::countr_zero(nMask);
        i += 16;
    }
#else
    if constexpr (std::endian::native == std::endian::little) {
        const uint64_t nOnes = 0x0101010101010101ull;
        const uint64_t nHigh = 0x8080808080808080ull;
        while (nSize - i >= 8) {
            uint64_t nWord;
            memcpy(&nWord, pData + i, sizeof(nWord));
            uint64_t nQuote = nWord ^ (nOnes * '"');
            uint64_t nSlash = nWord ^ (nOnes * '\\');
            uint64_t nFlags = ((nQuote - nOnes) & ~nQuote) | ((nSlash - nOnes) & ~nSlash) |
                              ((nWord - nOnes * 0x20) & ~nWord);
            nFlags &= nHigh;
            if (nFlags) return i + ((size_t)std::countr_zero(nFlags) >> 3);
            i += 8;
        }
    }
#endif

    while (i < nSize && !g_stringStops.aStop[(uint8_t)pData[i]]) i++;
    return i;
}

/* The rest of the string that begins at nStart, from i, its first byte that ends the fast scan:
 * escapes, a byte that may not stand in a string, the end of the text. */
__attribute__((noinline)) static int XJSON_ParseQuoteRest(xjson_t *pJson, size_t nStart, size_t i) {
    const char *pData = pJson->pData;
    size_t nSize = pJson->nDataSize;

    for (;;) {
        if (i >= nSize) return XJSON_FailToken(pJson, XJSON_ERR_BOUNDS, nSize);

        char c = pData[i];
        if (c == '"') break;
        if (c != '\\') return XJSON_FailToken(pJson, XJSON_ERR_UNEXPECTED, i + 1);

        if (i + 1 >= nSize) return XJSON_FailToken(pJson, XJSON_ERR_BOUNDS, nSize);
        switch (pData[i + 1]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                i += 2;
                break;
            case 'u':
                for (size_t j = i + 2; j < i + 6; j++) {
                    if (j >= nSize) return XJSON_FailToken(pJson, XJSON_ERR_BOUNDS, nSize);
                    if (XHex_Value(pData[j]) < 0) return XJSON_FailToken(pJson, XJSON_ERR_UNEXPECTED, j + 1);
                }
                i += 6;
                break;
            default:
                return XJSON_FailToken(pJson, XJSON_ERR_UNEXPECTED, i + 2);
        }
        i = XJSON_SkipPlain(pData, i, nSize);
    }

    XJSON_SetToken(pJson, XJSON_TOKEN_QUOTE, nStart, i - nStart);
    pJson->nOffset = i + 1;
    return 1;
}

/* Most strings hold nothing but plain bytes: those end at the first stop byte, their closing
 * quote, and never need the registers that reading escapes takes. Inlined where a member's name
 * is read, the token read most often; the tokenizer calls it. */
static inline __attribute__((always_inline)) int XJSON_ReadQuote(xjson_t *pJson) {
    const char *pData = pJson->pData;
    size_t nSize = pJson->nDataSize;
    size_t nStart = pJson->nOffset + 1;

    if (nStart >= nSize) return XJSON_FailToken(pJson, XJSON_ERR_BOUNDS, nSize);

    size_t i = XJSON_SkipPlain(pData, nStart, nSize);
    if (i >= nSize || pData[i] != '"') return XJSON_ParseQuoteRest(pJson, nStart, i);

    XJSON_SetToken(pJson, XJSON_TOKEN_QUOTE, nStart, i - nStart);
    pJson->nOffset = i + 1;
    return 1;
}

static int XJSON_ParseQuote(xjson_t *pJson) {
    return XJSON_ReadQuote(pJson);
}

static int XJSON_ParseDigit(xjson_t *pJson) {
    const char *pData = pJson->pData;
    size_t nSize = pJson->nDataSize;
    size_t nStart = pJson->nOffset;
    size_t i = nStart;
    xbool_t bFloat = XFALSE;

    if (pData[i] == '-') {
        if (++i >= nSize) return XJSON_FailToken(pJson, XJSON_ERR_BOUNDS, nSize);
        if (!XJSON_IsDigit(pData[i])) return XJSON_FailToken(pJson, XJSON_ERR_UNEXPECTED, nStart + 1);
    }

    if (pData[i] == '0') {
        i++;
        if (i < nSize && XJSON_IsDigit(pData[i]))
            return XJSON_FailToken(pJson, XJSON_ERR_UNEXPECTED, nStart + 1);
    } else {
        while (i < nSize && XJSON_IsDigit(pData[i])) i++;
    }

    if (i < nSize && pData[i] == '.') {
        bFloat = XTRUE;
        if (++i >= nSize) return XJSON_FailToken(pJson, XJSON_ERR_BOUNDS, nSize);
        if (!XJSON_IsDigit(pData[i])) return XJSON_FailToken(pJson, XJSON_ERR_UNEXPECTED, nStart + 1);
        while (i < nSize && XJSON_IsDigit(pData[i])) i++;
    }

    if (i < nSize && (pData[i] == 'e' || pData[i] == 'E')) {
        bFloat = XTRUE;
        if (++i >= nSize) return XJSON_FailToken(pJson, XJSON_ERR_BOUNDS, nSize);
        if (pData[i] == '+' || pData[i] == '-') {
            if (++i >= nSize) return XJSON_FailToken(pJson, XJSON_ERR_BOUNDS, nSize);
        }
        if (!XJSON_IsDigit(pData[i])) return XJSON_FailToken(pJson, XJSON_ERR_UNEXPECTED, nStart + 1);
        while (i < nSize && XJSON_IsDigit(pData[i])) i++;
    }

    XJSON_SetToken(pJson, bFloat ? XJSON_TOKEN_FLOAT : XJSON_TOKEN_INTEGER, nStart, i - nStart);
    pJson->nOffset = i;
    return 1;
}

static int XJSON_ParseAlphabet(xjson_t *pJson) {
    const char *pData = pJson->pData;
    size_t nSize = pJson->nDataSize;
    size_t nStart = pJson->nOffset;
    size_t i = nStart;

    while (i < nSize && XJSON_IsLetter(pData[i])) i++;
    if (i >= nSize) return XJSON_FailToken(pJson, XJSON_ERR_BOUNDS, nSize);

    const char *pWord = pData + nStart;
    size_t nLength = i - nStart;
    xjson_token_type_t nType = XJSON_TOKEN_INVALID;
    if ((nLength == 4 && !memcmp(pWord, "true", 4)) || (nLength == 5 && !memcmp(pWord, "false", 5)))
        nType = XJSON_TOKEN_BOOL;
    else if (nLength == 4 && !memcmp(pWord, "null", 4))
        nType = XJSON_TOKEN_NULL;
    else
        return XJSON_FailToken(pJson, XJSON_ERR_UNEXPECTED, nStart);

    XJSON_SetToken(pJson, nType, nStart, nLength);
    pJson->nOffset = i;
    return 1;
}

/* The tokenizer without the argument check, for the parser's own reads. */
static inline int XJSON_ReadToken(xjson_t *pJson) {
    if (!XJSON_NextChar(pJson)) return 0;
    size_t nOffset = pJson->nOffset;
    char c = pJson->pData[nOffset];

    xjson_token_type_t nType;
    switch (c) {
        case '{':
            nType = XJSON_TOKEN_LCURLY;
            break;
        case '}':
            nType = XJSON_TOKEN_RCURLY;
            break;
        case '[':
            nType = XJSON_TOKEN_LSQUARE;
            break;
        case ']':
            nType = XJSON_TOKEN_RSQUARE;
            break;
        case ',':
            nType = XJSON_TOKEN_COMMA;
            break;
        case ':':
            nType = XJSON_TOKEN_COLON;
            break;
        case '\0':
        case '\xFF':
            /* The end token: nothing beyond it is looked at, and it has no length to step back. */
            XJSON_ClearToken(pJson, XJSON_TOKEN_EOF);
            return 1;
        case '"':
            return XJSON_ParseQuote(pJson);
        default:
            if (c == '-' || XJSON_IsDigit(c)) return XJSON_ParseDigit(pJson);
            if (XJSON_IsLetter(c)) return XJSON_ParseAlphabet(pJson);
            return XJSON_FailToken(pJson, XJSON_ERR_UNEXPECTED, nOffset);
    }

    XJSON_SetToken(pJson, nType, nOffset, 1);
    pJson->nOffset = nOffset + 1;
    return 1;
}

static int XJSON_Expect(xjson_t *pJson, xjson_token_type_t nType) {
    if (!XJSON_ReadToken(pJson)) return 0;
    if (pJson->lastToken.nType != nType) return XJSON_Unexpected(pJson);
    return 1;
}

static xjson_type_t XJSON_ScalarType(xjson_token_type_t nToken) {
    switch (nToken) {
        case XJSON_TOKEN_QUOTE:
            return XJSON_TYPE_STRING;
        case XJSON_TOKEN_INTEGER:
            return XJSON_TYPE_NUMBER;
        case XJSON_TOKEN_FLOAT:
            return XJSON_TYPE_FLOAT;
        case XJSON_TOKEN_BOOL:
            return XJSON_TYPE_BOOLEAN;
        case XJSON_TOKEN_NULL:
            return XJSON_TYPE_NULL;
        default:
            return XJSON_TYPE_INVALID;
    }
}

static inline size_t XJSON_AlignTo(size_t nOffset, size_t nAlign) {
    return (nOffset + nAlign - 1) & ~(nAlign - 1);
}

/* Names and scalar texts are mostly a few bytes long, too short to be worth a call of memcpy: up
 * to 16 bytes are copied as two pieces of a fixed size that overlap in the middle, and neither
 * piece reaches past either end. */
static inline char *XJSON_CopyText(char *pDst, const char *pSrc, size_t nLength) {
    if (nLength >= 8 && nLength <= 16) {
        memcpy(pDst, pSrc, 8);
        memcpy(pDst + nLength - 8, pSrc + nLength - 8, 8);
    } else if (nLength >= 4 && nLength < 8) {
        memcpy(pDst, pSrc, 4);
        memcpy(pDst + nLength - 4, pSrc + nLength - 4, 4);
    } else if (nLength > 0 && nLength < 4) {
        pDst[0] = pSrc[0];
        pDst[nLength / 2] = pSrc[nLength / 2];
        pDst[nLength - 1] = pSrc[nLength - 1];
    } else if (nLength > 16) {
        memcpy(pDst, pSrc, nLength);
    }
    pDst[nLength] = '\0';
    return pDst;
}

/* State of one parse: the document, and the chunk its nodes' blocks are cut from without a pool. */
typedef struct XJSON_Ctx {
    xjson_t *pJson;
    xjson_chunk_t *pChunk; /* null before the first block */
    char *pNext;           /* first free byte of the chunk */
    char *pEnd;            /* end of the chunk */
} xjson_ctx_t;

/* A tree of small nodes takes about four bytes of blocks for every byte of its text: a chunk is
 * sized for the text still to read, and never smaller than a heap block is worth. */
#define XJSON_CHUNK_PER_BYTE ((size_t)4)
#define XJSON_CHUNK_MIN ((size_t)512)

/* The parse lets go of the chunk it was cutting from; a chunk none of whose blocks is left (a
 * failed parse freed them all) goes back to the heap. */
static void XJSON_DropChunk(xjson_ctx_t *pCtx) {
    if (pCtx->pChunk != NULL) XJSON_ReleaseBlock(pCtx->pChunk);
    pCtx->pChunk = NULL;
    pCtx->pNext = pCtx->pEnd = NULL;
}

/* A new chunk with room for a block of nSize bytes; 0 when the heap has none. The old one's unused
 * end is left to it. */
static int XJSON_NextChunk(xjson_ctx_t *pCtx, size_t nSize) {
    const xjson_t *pJson = pCtx->pJson;
    size_t nLeft = pJson->nDataSize - pJson->nOffset;
    size_t nChunk = XJSON_CHUNK_MAX;
    if (nLeft < XJSON_CHUNK_MAX / XJSON_CHUNK_PER_BYTE) {
        nChunk = sizeof(xjson_chunk_t) + nSize + nLeft * XJSON_CHUNK_PER_BYTE;
        if (nChunk < XJSON_CHUNK_MIN) nChunk = XJSON_CHUNK_MIN;
        if (nChunk > XJSON_CHUNK_MAX) nChunk = XJSON_CHUNK_MAX;
    }
    xjson_chunk_t *pChunk = XJSON_NewChunk(nChunk);
    if (pChunk == NULL) return 0;

    XJSON_DropChunk(pCtx);
    pCtx->pChunk = pChunk;
    pCtx->pNext = (char *)(pChunk + 1);
    pCtx->pEnd = (char *)pChunk + nChunk;
    return 1;
}

/* Room for a node's block of nSize bytes: from the pool when the parse has one, else cut from the
 * parse's chunk, or a heap block of its own when it is large; *pUnit says which (json_node.h). */
static inline void *XJSON_CutBlock(xjson_ctx_t *pCtx, size_t nSize, uint8_t *pUnit) {
    *pUnit = 0;
    if (pCtx->pJson->pPool != NULL) return XPool_Alloc(pCtx->pJson->pPool, nSize);
    if (nSize > XJSON_CHUNK_BLOCK_MAX) return malloc(nSize);

    nSize = XJSON_AlignTo(nSize, alignof(xjson_obj_t));
    if ((size_t)(pCtx->pEnd - pCtx->pNext) < nSize && !XJSON_NextChunk(pCtx, nSize)) return NULL;
    char *pBlock = pCtx->pNext;
    pCtx->pNext += nSize;
    pCtx->pChunk->nLive++;
    *pUnit = (uint8_t)(((uintptr_t)pBlock - (uintptr_t)pCtx->pChunk) / XJSON_CHUNK_UNIT + 1);
    return pBlock;
}

/* New node of nType in one block, laid out as json_node.h says: a copy of the name token (null:
 * none), a copy of the text token (null: none), nExtra bytes for a container's record at
 * *ppExtra, and the node's item record at *ppItem when ppItem is set. Null when there is no room. */
static xjson_obj_t *XJSON_NewNode(xjson_ctx_t *pCtx, xjson_type_t nType, const xjson_token_t *pName,
                                  const xjson_token_t *pText, size_t nExtra, void **ppExtra,
                                  xarray_data_t **ppItem) {
    xpool_t *pPool = pCtx->pJson->pPool;
    size_t nSize = sizeof(xjson_obj_t);
    if (pName != NULL) nSize += pName->nLength + 1;
    if (pText != NULL) nSize += pText->nLength + 1;

    size_t nExtraAt = 0;
    if (nExtra > 0) {
        nExtraAt = XJSON_AlignTo(nSize, XJSON_EXTRA_ALIGN);
        nSize = nExtraAt + nExtra;
    }
    size_t nItemAt = 0;
    if (ppItem != NULL) {
        nItemAt = XJSON_AlignTo(nSize, alignof(xarray_data_t));
        nSize = nItemAt + sizeof(xarray_data_t);
    }
    if (nSize < XJSON_RECORD_SIZE) nSize = XJSON_RECORD_SIZE;

    uint8_t nUnit = 0;
    xjson_obj_t *pObj = (xjson_obj_t *)XJSON_CutBlock(pCtx, nSize, &nUnit);
    if (pObj == NULL) return NULL;

    char *pNext = (char *)(pObj + 1);
    pObj->pName = NULL;
    if (pName != NULL) {
        pObj->pName = XJSON_CopyText(pNext, pName->pData, pName->nLength);
        pNext += pName->nLength + 1;
    }
    pObj->pData = NULL;
    if (pText != NULL) pObj->pData = XJSON_CopyText(pNext, pText->pData, pText->nLength);
    if (nExtra > 0) *ppExtra = (char *)pObj + nExtraAt;
    if (ppItem != NULL) {
        xarray_data_t *pItem = (xarray_data_t *)((char *)pObj + nItemAt);
        pItem->pPool = pPool;
        pItem->pData = pObj;
        pItem->nSize = 0;
        pItem->nKey = 0;
        pItem->nAlloc = 0;
        *ppItem = pItem;
    }

    pObj->nType = nType;
    pObj->nAllowUpdate = 0;
    pObj->nAllowLinter = 1;
    pObj->nAllocated = 1;
    pObj->nChunkUnit = nUnit;
    pObj->pPool = pPool;
    return pObj;
}

/* The first size of a parsed object's map and array's table, as the builders make them. */
#define XJSON_FIRST_SIZE 2

/* Where a container's first table starts in its node's extra room: after its record. */
#define XJSON_MAP_TABLE_AT XJSON_AlignTo(sizeof(xmap_t), alignof(xmap_pair_t))
#define XJSON_ARRAY_TABLE_AT XJSON_AlignTo(sizeof(xarray_t), alignof(xarray_data_t *))

/* An object node whose map lives in the node's block with its first table after it: the map leaves
 * that table at its first growth, and a small object asks the heap for none. An empty object (a
 * common value, and all of a text of tiny ones) has no table of its own: its map is on the map's
 * shared empty one, which the first put replaces. Members are put as they are read with the map's
 * updates off, so that the map itself refuses a repeated name; XJSON_ParseObjectNext turns them on
 * again, as the builders' maps have them, once the object is read. */
static xjson_obj_t *XJSON_NewParsedObject(xjson_ctx_t *pCtx, const xjson_token_t *pName,
                                          xarray_data_t **ppItem, xbool_t bEmpty) {
    size_t nTable = bEmpty ? 0 : XJSON_FIRST_SIZE * sizeof(xmap_pair_t);
    void *pExtra = NULL;
    xjson_obj_t *pNode =
        XJSON_NewNode(pCtx, XJSON_TYPE_OBJECT, pName, NULL, XJSON_MAP_TABLE_AT + nTable, &pExtra, ppItem);
    if (pNode == NULL) return NULL;

    xmap_t *pMap = (xmap_t *)pExtra;
    XMap_Init(pMap, pNode->pPool, 0);
    pMap->clearCb = XJSON_ObjectClearCb;
    if (bEmpty) {
        pMap->pPairs = XMap_SharedEmpty(XJSON_FIRST_SIZE);
    } else {
        pMap->pPairs = (xmap_pair_t *)((char *)pExtra + XJSON_MAP_TABLE_AT);
        memset(pMap->pPairs, 0, nTable);
        pMap->bHashes = XTRUE;
    }
    pMap->nTableSize = XJSON_FIRST_SIZE;
    pMap->bTableInBlock = XTRUE;
    pMap->bAllowUpdate = bEmpty;
    pNode->pData = pMap;
    return pNode;
}

/* An array node whose array lives in the node's block with its first table after it: the array
 * leaves that table at its first growth. */
static xjson_obj_t *XJSON_NewParsedArray(xjson_ctx_t *pCtx, const xjson_token_t *pName,
                                         xarray_data_t **ppItem) {
    void *pExtra = NULL;
    size_t nExtra = XJSON_ARRAY_TABLE_AT + XJSON_FIRST_SIZE * sizeof(xarray_data_t *);
    xjson_obj_t *pNode = XJSON_NewNode(pCtx, XJSON_TYPE_ARRAY, pName, NULL, nExtra, &pExtra, ppItem);
    if (pNode == NULL) return NULL;

    xarray_t *pArray = (xarray_t *)pExtra;
    XArray_Init(pArray, pNode->pPool, 0, 0);
    pArray->clearCb = XJSON_ArrayClearCb;
    pArray->pData = (xarray_data_t **)((char *)pExtra + XJSON_ARRAY_TABLE_AT);
    for (size_t i = 0; i < XJSON_FIRST_SIZE; i++) pArray->pData[i] = NULL;
    pArray->nSize = XJSON_FIRST_SIZE;
    pArray->nTableInBlock = 1;
    pNode->pData = pArray;
    return pNode;
}

/* Whether the byte at the position is c. In a compact text the token the grammar expects next
 * nearly always stands right there, and is taken without the tokenizer's dispatch. A comma or a
 * colon taken so is not set as the last token: the read that follows it sets the token whole or
 * clears it, so it is never looked at. */
static inline bool XJSON_AtByte(const xjson_t *pJson, char c) {
    return pJson->nOffset < pJson->nDataSize && pJson->pData[pJson->nOffset] == c;
}

/* What follows a value inside a container. */
typedef enum {
    XJSON_NEXT_FAIL = 0, /* the error is recorded */
    XJSON_NEXT_MORE = 1, /* a comma: a further value is required */
    XJSON_NEXT_END = 2,  /* the closing bracket: the last token, the parse left in front of it */
} xjson_next_t;

static inline xjson_next_t XJSON_AfterValue(xjson_t *pJson, char cClose, xjson_token_type_t nClose) {
    if (XJSON_AtByte(pJson, ',')) {
        pJson->nOffset++;
        return XJSON_NEXT_MORE;
    }
    if (XJSON_AtByte(pJson, cClose)) {
        XJSON_SetToken(pJson, nClose, pJson->nOffset, 1);
        return XJSON_NEXT_END;
    }
    if (!XJSON_ReadToken(pJson)) return XJSON_NEXT_FAIL;
    if (pJson->lastToken.nType == XJSON_TOKEN_COMMA) return XJSON_NEXT_MORE;
    if (pJson->lastToken.nType != nClose) {
        XJSON_Unexpected(pJson);
        return XJSON_NEXT_FAIL;
    }
    pJson->nOffset -= pJson->lastToken.nLength;
    return XJSON_NEXT_END;
}

static xjson_obj_t *XJSON_ParseContainer(xjson_ctx_t *pCtx, const xjson_token_t *pName,
                                         xarray_data_t **ppItem, size_t nDepth);

/* The value whose first token was read last, as a node named by pName (null: an array item, whose
 * item record goes to *ppItem). A container is read up to its closing bracket, which is left the
 * last token with the parse in front of it. nDepth is the level of the container that holds the
 * value. Null on failure, with nothing of the value left. */
static inline xjson_obj_t *XJSON_ParseValue(xjson_ctx_t *pCtx, const xjson_token_t *pName,
                                            xarray_data_t **ppItem, size_t nDepth) {
    xjson_t *pJson = pCtx->pJson;
    xjson_token_type_t nToken = pJson->lastToken.nType;
    if (nToken == XJSON_TOKEN_LCURLY || nToken == XJSON_TOKEN_LSQUARE)
        return XJSON_ParseContainer(pCtx, pName, ppItem, nDepth);

    xjson_type_t nType = XJSON_ScalarType(nToken);
    if (nType == XJSON_TYPE_INVALID) {
        XJSON_Unexpected(pJson);
        return NULL;
    }
    xjson_obj_t *pNode = XJSON_NewNode(pCtx, nType, pName, &pJson->lastToken, 0, NULL, ppItem);
    if (pNode == NULL) pJson->nError = XJSON_ERR_ALLOC;
    return pNode;
}

static inline bool XJSON_IsContainer(const xjson_obj_t *pNode) {
    return pNode->nType == XJSON_TYPE_OBJECT || pNode->nType == XJSON_TYPE_ARRAY;
}

/* Puts a member into the object being read as soon as it is read: a repeated name is refused by
 * the map, and reported where the parse stands, just after the member's value (a container's: in
 * front of its closing bracket). The member is freed when it cannot be put. */
static int XJSON_PutMember(xjson_ctx_t *pCtx, xjson_obj_t *pObj, xjson_obj_t *pMember) {
    int nStatus = XMap_Put((xmap_t *)pObj->pData, pMember->pName, pMember);
    if (nStatus == XMAP_OK) return 1;
    XJSON_FreeObject(pMember);
    pCtx->pJson->nError = nStatus == XMAP_EXISTS ? XJSON_ERR_EXITS : XJSON_ERR_ALLOC;
    return 0;
}

/* The members of the non-empty object whose "{" was read last, up to its closing "}", which a
 * comma may not stand before. nDepth: the object's own level. */
static int XJSON_ParseObjectNext(xjson_ctx_t *pCtx, xjson_obj_t *pObj, size_t nDepth) {
    xjson_t *pJson = pCtx->pJson;

    for (;;) {
        if (!(XJSON_AtByte(pJson, '"') ? XJSON_ReadQuote(pJson) : XJSON_ReadToken(pJson))) return 0;

        xjson_token_type_t nToken = pJson->lastToken.nType;
        /* A NUL where a name is expected ends the parse with no error kind of its own. */
        if (nToken == XJSON_TOKEN_EOF) return 0;
        if (nToken != XJSON_TOKEN_QUOTE) return XJSON_Unexpected(pJson);

        /* The name is read where it stands in the text, which outlives the parse, until the
         * member's node copies it. */
        xjson_token_t name = pJson->lastToken;
        if (XJSON_AtByte(pJson, ':'))
            pJson->nOffset++;
        else if (!XJSON_Expect(pJson, XJSON_TOKEN_COLON))
            return 0;
        if (!XJSON_ReadToken(pJson)) return 0;

        xjson_obj_t *pMember = XJSON_ParseValue(pCtx, &name, NULL, nDepth);
        if (pMember == NULL || !XJSON_PutMember(pCtx, pObj, pMember)) return 0;
        /* Past a container's closing bracket, which is still the last token. */
        if (XJSON_IsContainer(pMember)) pJson->nOffset++;

        xjson_next_t eNext = XJSON_AfterValue(pJson, '}', XJSON_TOKEN_RCURLY);
        if (eNext == XJSON_NEXT_FAIL) return 0;
        if (eNext == XJSON_NEXT_END) break;
    }

    /* Read whole: the map's updates as the builders' maps have them, the node's flag deciding. */
    ((xmap_t *)pObj->pData)->bAllowUpdate = XTRUE;
    return 1;
}

/* The items of the non-empty array whose "[" was read last, up to its closing "]", which a comma
 * may not stand before. nDepth: the array's own level. */
static int XJSON_ParseArrayNext(xjson_ctx_t *pCtx, xjson_obj_t *pArr, size_t nDepth) {
    xjson_t *pJson = pCtx->pJson;
    xarray_t *pArray = (xarray_t *)pArr->pData;

    for (;;) {
        if (!XJSON_ReadToken(pJson)) return 0;
        xarray_data_t *pItem = NULL;
        xjson_obj_t *pNode = XJSON_ParseValue(pCtx, NULL, &pItem, nDepth);
        if (pNode == NULL) return 0;
        xbool_t bContainer = XJSON_IsContainer(pNode);
        /* An item the array cannot take is freed by its clear callback. */
        if (XArray_Add(pArray, pItem) < 0) {
            pJson->nError = XJSON_ERR_ALLOC;
            return 0;
        }
        if (bContainer) pJson->nOffset++;

        xjson_next_t eNext = XJSON_AfterValue(pJson, ']', XJSON_TOKEN_RSQUARE);
        if (eNext == XJSON_NEXT_FAIL) return 0;
        if (eNext == XJSON_NEXT_END) return 1;
    }
}

/* The object or array whose opening bracket was read last, read up to its closing bracket, one
 * level below nDepth. */
static xjson_obj_t *XJSON_ParseContainer(xjson_ctx_t *pCtx, const xjson_token_t *pName,
                                         xarray_data_t **ppItem, size_t nDepth) {
    xjson_t *pJson = pCtx->pJson;
    /* Texts come from the network: without a bound a deep nesting of brackets runs the stack out. */
    if (nDepth >= XJSON_MAX_DEPTH) {
        XJSON_Fail(pJson, XJSON_ERR_INVALID, XJSON_TokenStart(pJson));
        return NULL;
    }

    xbool_t bObject = pJson->lastToken.nType == XJSON_TOKEN_LCURLY;
    size_t nNext = pJson->nOffset;
    while (nNext < pJson->nDataSize && XJSON_IsBlank(pJson->pData[nNext])) nNext++;
    xbool_t bEmpty = nNext < pJson->nDataSize && pJson->pData[nNext] == (bObject ? '}' : ']');

    xjson_obj_t *pNode = bObject ? XJSON_NewParsedObject(pCtx, pName, ppItem, bEmpty)
                                 : XJSON_NewParsedArray(pCtx, pName, ppItem);
    if (pNode == NULL) {
        pJson->nError = XJSON_ERR_ALLOC;
        return NULL;
    }
    /* An empty container (a common value, and all of a text of tiny ones) is left as reading its
     * contents would leave it: in front of its closing bracket, which is the last token. */
    if (bEmpty) {
        XJSON_SetToken(pJson, bObject ? XJSON_TOKEN_RCURLY : XJSON_TOKEN_RSQUARE, nNext, 1);
        pJson->nOffset = nNext;
        return pNode;
    }

    int nStatus = bObject ? XJSON_ParseObjectNext(pCtx, pNode, nDepth + 1)
                          : XJSON_ParseArrayNext(pCtx, pNode, nDepth + 1);
    if (!nStatus) {
        XJSON_FreeObject(pNode);
        return NULL;
    }
    return pNode;
}

void XJSON_Init(xjson_t *pJson) {
    if (pJson == NULL) return;
    memset(pJson, 0, sizeof(*pJson));
}

int XJSON_Parse(xjson_t *pJson, xpool_t *pPool, const char *pData, size_t nSize) {
    if (pJson == NULL) return 0;
    XJSON_Init(pJson);
    pJson->pData = pData;
    pJson->nDataSize = nSize;
    pJson->pPool = pPool;

    if (pData == NULL && nSize > 0) {
        pJson->nError = XJSON_ERR_INVALID;
        return 0;
    }

    if (!XJSON_ReadToken(pJson)) return 0;
    xjson_token_type_t nToken = pJson->lastToken.nType;
    if (nToken != XJSON_TOKEN_LCURLY && nToken != XJSON_TOKEN_LSQUARE) return XJSON_Unexpected(pJson);

    xjson_ctx_t ctx = {pJson, NULL, NULL, NULL};
    xjson_obj_t *pRoot = XJSON_ParseContainer(&ctx, NULL, NULL, 0);
    /* From here on the chunk lives as long as the blocks cut from it. */
    XJSON_DropChunk(&ctx);
    if (pRoot == NULL) return 0;

    /* The closing bracket is still the last token: past it, only blanks may follow. */
    pJson->nOffset++;
    for (size_t i = pJson->nOffset; i < nSize; i++) {
        if (!XJSON_IsBlank(pData[i])) {
            XJSON_FreeObject(pRoot);
            return XJSON_Fail(pJson, XJSON_ERR_UNEXPECTED, i);
        }
    }

    pJson->nOffset = nSize;
    pJson->pRootObj = pRoot;
    return 1;
}

void XJSON_Destroy(xjson_t *pJson) {
    if (pJson == NULL) return;
    XJSON_FreeObject(pJson->pRootObj);
    pJson->pRootObj = NULL;
    pJson->pPool = NULL;
    pJson->pData = NULL;
    pJson->nDataSize = 0;
    pJson->nOffset = 0;
}

size_t XJSON_GetErrorStr(xjson_t *pJson, char *pOutput, size_t nSize) {
    if (pJson == NULL || pOutput == NULL || !nSize) return 0;
    size_t nPosit = pJson->nOffset;

    switch (pJson->nError) {
        case XJSON_ERR_UNEXPECTED:
            if (pJson->pData != NULL && nPosit < pJson->nDataSize)
                return xstrncpyf(pOutput, nSize, "Unexpected symbol '%c' at posit(%zu)", pJson->pData[nPosit],
                                 nPosit);
            return xstrncpyf(pOutput, nSize, "Unexpected EOF at posit(%zu)", nPosit);
        case XJSON_ERR_INVALID:
            return xstrncpyf(pOutput, nSize, "Invalid item at posit(%zu)", nPosit);
        case XJSON_ERR_BOUNDS:
            return xstrncpyf(pOutput, nSize, "Unexpected EOF at posit(%zu)", nPosit);
        case XJSON_ERR_EXITS:
            return xstrncpyf(pOutput, nSize, "Duplicate Key at posit(%zu)", nPosit);
        case XJSON_ERR_ALLOC:
            return xstrncpyf(pOutput, nSize, "Can not allocate memory for object at posit(%zu)", nPosit);
        default:
            return xstrncpyf(pOutput, nSize, "Undeclared error");
    }
}

xjson_obj_t *XJSON_FromStr(xpool_t *pPool, const char *pFmt, ...) {
    va_list args;
    va_start(args, pFmt);
    size_t nLength = 0;
    char *pText = pFmt != NULL ? xstrpcpyargs(pPool, pFmt, args, &nLength) : NULL;
    va_end(args);

    if (pText == NULL) {
        XSTD_ASSERT_LINE();
        return NULL;
    }

    xjson_t json;
    int nStatus = XJSON_Parse(&json, pPool, pText, nLength);
    xfree(pPool, pText);

    if (!nStatus) {
        XSTD_ASSERT_LINE();
        return NULL;
    }
    return json.pRootObj;
}

int XJSON_GetNextToken(xjson_t *pJson) {
    if (pJson == NULL) return 0;
    return XJSON_ReadToken(pJson);
}
