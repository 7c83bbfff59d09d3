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

/* Chunks of less than this are not worth a heap block: the first one of a short text, and the next
 * one when the text is nearly read. */
#define XJSON_CHUNK_MIN ((size_t)512)

/* Bytes of a new chunk that is to hold a block of nSize. A text that has filled half a chunk is
 * large: it takes whole chunks, the unused end of its last one is little beside its tree, and they
 * can be the thread's spare ones the next time (json_chunk.cpp). A shorter text gets what its rest
 * is likely to want, going by what it has cut per byte read so far, and a quarter more; its first
 * chunk, eight bytes per byte of text. */
static size_t XJSON_ChunkSize(const xjson_t *pJson, const xjson_chunks_t *pChunks, size_t nSize) {
    if (pChunks->nCut >= XJSON_CHUNK_MAX / 2) return XJSON_CHUNK_MAX;

    double fWant;
    if (pChunks->nCut == 0) {
        fWant = (double)pJson->nDataSize * 8;
    } else {
        size_t nRead = pJson->nOffset > 0 ? pJson->nOffset : 1;
        size_t nLeft = pJson->nDataSize > pJson->nOffset ? pJson->nDataSize - pJson->nOffset : 0;
        fWant = (double)pChunks->nCut / (double)nRead * (double)nLeft * 1.25;
    }
    size_t nWant = fWant < (double)XJSON_CHUNK_MAX ? (size_t)fWant : XJSON_CHUNK_MAX;
    nWant += sizeof(xjson_chunk_t) + nSize;
    if (nWant < XJSON_CHUNK_MIN) nWant = XJSON_CHUNK_MIN;
    return nWant < XJSON_CHUNK_MAX / 2 ? nWant : XJSON_CHUNK_MAX;
}

/* The parse lets go of the chunk it was cutting from; a chunk none of whose blocks is left (a
 * failed parse freed them all) is released. */
static void XJSON_DropChunk(xjson_chunks_t *pChunks) {
    if (pChunks->pChunk != NULL) XJSON_ReleaseBlock(pChunks->pChunk);
    pChunks->pChunk = NULL;
    pChunks->pNext = pChunks->pEnd = NULL;
}

/* A new chunk with room for nSize bytes; 0 when the heap has none. The old one's unused end is left
 * to it. */
__attribute__((noinline)) static int XJSON_NextChunk(const xjson_t *pJson, xjson_chunks_t *pChunks,
                                                     size_t nSize) {
    size_t nChunk = XJSON_ChunkSize(pJson, pChunks, nSize);
    xjson_chunk_t *pChunk = XJSON_NewChunk(nChunk);
    if (pChunk == NULL) return 0;

    XJSON_DropChunk(pChunks);
    pChunks->nChunks++;
    pChunks->pChunk = pChunk;
    pChunks->pNext = (char *)(pChunk + 1);
    pChunks->pEnd = (char *)pChunk + nChunk;
    return 1;
}

/* A large block: a chunk of its own, whose live count is the block's. */
__attribute__((noinline)) static void *XJSON_CutLarge(xjson_chunks_t *pChunks, size_t nSize, uint8_t *pUnit) {
    xjson_chunk_t *pChunk = XJSON_NewLargeChunk(sizeof(xjson_chunk_t) + nSize);
    if (pChunk == NULL) return NULL;
    pChunks->nLarge++;
    *pUnit = 1;
    return pChunk + 1;
}

/* Room for a node's block of nSize bytes: from the pool when the parse has one, else cut from the
 * parse's chunk, or a chunk of its own when it is large; *pUnit says which (json_node.h). */
static inline void *XJSON_CutBlock(const xjson_t *pJson, xjson_chunks_t *pChunks, size_t nSize,
                                   uint8_t *pUnit) {
    *pUnit = 0;
    if (pJson->pPool != NULL) return XPool_Alloc(pJson->pPool, nSize);
    if (nSize > XJSON_CHUNK_BLOCK_MAX) return XJSON_CutLarge(pChunks, nSize, pUnit);

    nSize = XJSON_AlignTo(nSize, alignof(xjson_obj_t));
    if ((size_t)(pChunks->pEnd - pChunks->pNext) < nSize && !XJSON_NextChunk(pJson, pChunks, nSize))
        return NULL;
    char *pBlock = pChunks->pNext;
    pChunks->pNext += nSize;
    pChunks->nCut += nSize;
    pChunks->pChunk->nLive++;
    *pUnit = (uint8_t)(((uintptr_t)pBlock - (uintptr_t)pChunks->pChunk) / XJSON_CHUNK_UNIT + 1);
    return pBlock;
}

/* New node in one block, laid out as json_node.h says. Here, where the parser makes every node,
 * so that its constant arguments fold away. */
static inline xjson_obj_t *XJSON_NewPacked(const xjson_t *pJson, xjson_chunks_t *pChunks, xjson_type_t nType,
                                           const char *pName, size_t nNameLength, const char *pText,
                                           size_t nTextLength, size_t nExtra, void **ppExtra,
                                           xarray_data_t **ppItem) {
    xpool_t *pPool = pJson->pPool;
    size_t nSize = sizeof(xjson_obj_t);
    if (pName != NULL) nSize += nNameLength + 1;
    if (pText != NULL) nSize += nTextLength + 1;

    size_t nExtraAt = 0;
    if (nExtra > 0) {
        nExtraAt = XJSON_AlignTo(nSize, XJSON_EXTRA_ALIGN);
        nSize = nExtraAt + nExtra;
    }

    size_t nItem = 0;
    if (ppItem != NULL) {
        nItem = XJSON_AlignTo(nSize, alignof(xarray_data_t));
        nSize = nItem + sizeof(xarray_data_t);
    }
    if (nSize < XJSON_RECORD_SIZE) nSize = XJSON_RECORD_SIZE;

    uint8_t nUnit = 0;
    xjson_obj_t *pObj = (xjson_obj_t *)XJSON_CutBlock(pJson, pChunks, nSize, &nUnit);
    if (pObj == NULL) return NULL;
    char *pNext = (char *)(pObj + 1);

    pObj->pName = NULL;
    if (pName != NULL) {
        pObj->pName = XJSON_CopyText(pNext, pName, nNameLength);
        pNext += nNameLength + 1;
    }

    pObj->pData = NULL;
    if (pText != NULL) pObj->pData = XJSON_CopyText(pNext, pText, nTextLength);
    if (nExtra > 0) *ppExtra = (char *)pObj + nExtraAt;
    if (ppItem != NULL) {
        xarray_data_t *pItem = (xarray_data_t *)((char *)pObj + nItem);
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

/* A member or item read but not yet in its container. For an object the slots are laid out as the
 * map's table will be (an empty slot has no node), with the name's FNV-1a cached; for an array they
 * hold the items in order, each with the item record its node carries. */
typedef struct XJSON_Slot {
    xjson_obj_t *pNode;
    union {
        uint32_t nHash;       /* objects */
        xarray_data_t *pItem; /* arrays */
    };
} xjson_slot_t;

/* State of one parse: the document, and one stack of slots for every container still open,
 * innermost on top. A container's map or array is made once, at its final size, when its closing
 * bracket is reached: growing a map or array member by member costs an allocation, a copy and (for
 * a map) every name hashed again at each doubling. */
typedef struct XJSON_Ctx {
    xjson_t *pJson;
    xjson_slot_t *pSlots;
    size_t nUsed;
    size_t nSize;
    size_t nPeak;          /* the most slots in use at once */
    xbool_t bHeap;         /* pSlots came from the heap (else it is the caller's stack buffer) */
    xjson_chunks_t chunks; /* where the nodes' blocks are cut from without a pool */
} xjson_ctx_t;

/* One open container: where its slots begin and, for an object, the table being simulated. */
typedef struct XJSON_Level {
    xbool_t bObject;
    size_t nBase; /* first slot of the level (an object's table): the stack goes back here when it closes */
    uint32_t nTableSize; /* objects: the map's table size so far (2 at first, doubling as a map does) */
    size_t nCount;       /* members or items */
    uint32_t nNameHash;  /* objects: the FNV-1a of the name of the member being read */
} xjson_level_t;

#define XJSON_MAP_FIRST_SIZE 2
#define XJSON_ARRAY_FIRST_SIZE 2

/* The map's own hash of a name token (the bytes its node's name will copy), so that every name
 * lands in the slot a put would give it. */
static inline uint32_t XJSON_HashName(const xjson_token_t *pName) {
    uint32_t nHash = 0x811C9DC5u;
    const uint8_t *p = (const uint8_t *)pName->pData;
    for (size_t i = 0; i < pName->nLength; i++) {
        nHash ^= p[i];
        nHash *= 0x01000193u;
    }
    return nHash;
}

/* Slots beyond the parse's own stack buffer come from a heap block that each thread keeps from one
 * parse to the next, as it keeps the chunks of its trees (json_chunk.cpp): a stack grown anew in
 * every parse asked glibc for a block of a kilobyte or more, which glibc answers by first merging
 * every small block freed since (its fast bins), and a large one came as fresh pages from the
 * system. The block is kept while a recent parse used an eighth of it, and up to XJSON_KEPT_SLOTS
 * slots (64 MiB, as much as the spare chunks of either kind): with 8 MiB, an object of 200,000
 * members or an array of 560,000 items took a new stack of 16 MiB in every parse, and its first
 * use faulted every page in again, which took longer than the rest of the parse. */
#define XJSON_KEPT_SLOTS (((size_t)64 << 20) / sizeof(xjson_slot_t))

struct XJSON_KeptSlots {
    xjson_slot_t *pSlots = NULL;
    size_t nSize = 0;
    xjson_recent_t peaks = {0, 0, 0}; /* the most slots a recent parse had in use at once */
    ~XJSON_KeptSlots() { free(pSlots); }
};
static thread_local XJSON_KeptSlots g_keptSlots;

/* At the end of every parse: the parse's heap block of slots is kept for the thread's next parses
 * when it is larger than the one kept and not too large, else freed; and the kept one goes when no
 * recent parse has used an eighth of it, so that a thread that has turned to smaller texts does
 * not hold on to it. */
static void XJSON_KeepSlots(const xjson_ctx_t *pCtx) {
    XJSON_KeptSlots *pKept = &g_keptSlots;
    size_t nMost = XJSON_NoteRecent(&pKept->peaks, pCtx->nPeak);
    if (pCtx->bHeap) {
        if (pCtx->nSize > XJSON_KEPT_SLOTS || pCtx->nSize <= pKept->nSize) {
            free(pCtx->pSlots);
        } else {
            free(pKept->pSlots);
            pKept->pSlots = pCtx->pSlots;
            pKept->nSize = pCtx->nSize;
        }
    }
    if (pKept->pSlots != NULL && nMost < pKept->nSize / 8) {
        free(pKept->pSlots);
        pKept->pSlots = NULL;
        pKept->nSize = 0;
    }
}

/* The stack grown to hold nCount more slots; 0 when it cannot grow. */
static int XJSON_GrowStack(xjson_ctx_t *pCtx, size_t nCount) {
    XJSON_KeptSlots *pKept = &g_keptSlots;
    if (!pCtx->bHeap && pKept->nSize >= pCtx->nUsed && pKept->nSize - pCtx->nUsed >= nCount) {
        /* The parse owns the kept block until it ends: nothing else can take it meanwhile. */
        if (pCtx->nUsed) memcpy(pKept->pSlots, pCtx->pSlots, pCtx->nUsed * sizeof(xjson_slot_t));
        pCtx->pSlots = pKept->pSlots;
        pCtx->nSize = pKept->nSize;
        pCtx->bHeap = XTRUE;
        pKept->pSlots = NULL;
        pKept->nSize = 0;
        return 1;
    }

    size_t nNewSize = pCtx->nSize * 2;
    if (nNewSize < pCtx->nUsed + nCount) nNewSize = pCtx->nUsed + nCount;
    if (nNewSize > SIZE_MAX / sizeof(xjson_slot_t)) return 0;

    xjson_slot_t *pSlots = (xjson_slot_t *)malloc(nNewSize * sizeof(xjson_slot_t));
    if (pSlots == NULL) return 0;
    if (pCtx->nUsed) memcpy(pSlots, pCtx->pSlots, pCtx->nUsed * sizeof(xjson_slot_t));
    if (pCtx->bHeap) free(pCtx->pSlots);
    pCtx->pSlots = pSlots;
    pCtx->nSize = nNewSize;
    pCtx->bHeap = XTRUE;
    return 1;
}

/* nCount slots at the top of the stack, not initialised; null when the stack cannot grow. */
static inline xjson_slot_t *XJSON_Reserve(xjson_ctx_t *pCtx, size_t nCount) {
    if (pCtx->nSize - pCtx->nUsed < nCount && !XJSON_GrowStack(pCtx, nCount)) return NULL;
    xjson_slot_t *pTop = pCtx->pSlots + pCtx->nUsed;
    pCtx->nUsed += nCount;
    if (pCtx->nUsed > pCtx->nPeak) pCtx->nPeak = pCtx->nUsed;
    return pTop;
}

static inline __attribute__((always_inline)) int XJSON_OpenLevel(xjson_ctx_t *pCtx, xjson_level_t *pLevel,
                                                                 xbool_t bObject) {
    pLevel->bObject = bObject;
    pLevel->nBase = pCtx->nUsed;
    pLevel->nCount = 0;
    pLevel->nTableSize = 0;
    pLevel->nNameHash = 0;
    if (!bObject) return 1;

    xjson_slot_t *pTable = XJSON_Reserve(pCtx, XJSON_MAP_FIRST_SIZE);
    if (pTable == NULL) return 0;
    memset(pTable, 0, XJSON_MAP_FIRST_SIZE * sizeof(xjson_slot_t));
    pLevel->nTableSize = XJSON_MAP_FIRST_SIZE;
    return 1;
}

/* Frees what the level holds and takes its slots off the stack. */
static void XJSON_DropLevel(xjson_ctx_t *pCtx, xjson_level_t *pLevel) {
    size_t nEnd = pLevel->nBase + (pLevel->bObject ? pLevel->nTableSize : pLevel->nCount);
    for (size_t i = pLevel->nBase; i < nEnd; i++) XJSON_FreeObject(pCtx->pSlots[i].pNode);
    pCtx->nUsed = pLevel->nBase;
}

/* Doubles the simulated table the way the map grows: the members are placed again in old-slot
 * order, each in the first free slot from its home slot. */
static int XJSON_GrowTable(xjson_ctx_t *pCtx, xjson_level_t *pLevel) {
    uint32_t nOldSize = pLevel->nTableSize;
    if (nOldSize > XMAP_MAX_SIZE / 2) return 0;
    uint32_t nNewSize = nOldSize * 2;

    /* Only the innermost open level takes members, so its table ends the stack: the new table
     * takes the old one's place and the slots after it, and the members wait above it meanwhile.
     * A wide object so works in the cache lines its last table had, and holds one table and not
     * every one it grew through. One slot more than the members: the copy below writes one slot
     * past the last of them. */
    if (XJSON_Reserve(pCtx, nNewSize - nOldSize + pLevel->nCount + 1) == NULL) return 0;
    xjson_slot_t *pTable = pCtx->pSlots + pLevel->nBase;
    xjson_slot_t *pWait = pTable + nNewSize;

    /* The members are copied out in old-slot order without a branch: whether a slot is used is as
     * likely as not, and a branch on it was mispredicted every other slot. */
    size_t nMembers = 0;
    for (uint32_t i = 0; i < nOldSize; i++) {
        xjson_slot_t slot = pTable[i];
        pWait[nMembers] = slot;
        nMembers += slot.pNode != NULL;
    }

    /* A small object's tables (4 to 16 slots) are cleared by fixed-size stores; a call of memset
     * cost more than the clearing. Table sizes are powers of two from 4 on. */
    if (nNewSize <= 16) {
        for (uint32_t i = 0; i < nNewSize; i += 4) memset(pTable + i, 0, 4 * sizeof(xjson_slot_t));
    } else {
        memset(pTable, 0, nNewSize * sizeof(xjson_slot_t));
    }

    uint32_t nMask = nNewSize - 1; /* table sizes stay powers of two: the modulo is a mask */
    for (size_t i = 0; i < nMembers; i++) {
        uint32_t nSlot = pWait[i].nHash & nMask;
        while (pTable[nSlot].pNode != NULL) nSlot = (nSlot + 1) & nMask;
        pTable[nSlot] = pWait[i];
    }

    pCtx->nUsed = pLevel->nBase + nNewSize;
    pLevel->nTableSize = nNewSize;
    return 1;
}

/* A node that could not be added is freed, and the parse fails with eStatus. */
static int XJSON_RefuseNode(xjson_ctx_t *pCtx, xjson_obj_t *pNode, xjson_error_t eStatus) {
    XJSON_FreeObject(pNode);
    pCtx->pJson->nError = eStatus;
    return 0;
}

/* Appends an item made by the parse, with the item record in its block, to the open array. The
 * node is freed when it cannot be added. */
static inline int XJSON_AddItem(xjson_ctx_t *pCtx, xjson_level_t *pLevel, xjson_obj_t *pNode,
                                xarray_data_t *pItem) {
    xjson_slot_t *pSlot = XJSON_Reserve(pCtx, 1);
    if (pSlot == NULL) return XJSON_RefuseNode(pCtx, pNode, XJSON_ERR_ALLOC);
    pSlot->pNode = pNode;
    pSlot->pItem = pItem;
    pLevel->nCount++;
    return 1;
}

/* Puts a member made by the parse into the open object's table; the position is where the
 * duplicate (or failure) was seen. The node is freed when it cannot be added. Inlined in both
 * places that add a member: in a small object the call cost as much as the put. */
static inline __attribute__((always_inline)) int XJSON_AddMember(xjson_ctx_t *pCtx, xjson_level_t *pLevel,
                                                                 xjson_obj_t *pNode, uint32_t nHash) {
    /* The put rule of a map that allows no updates: grow at 70% before the lookup, then a
     * present name fails and an absent one takes the free slot that ended its probe. */
    if ((uint64_t)pLevel->nCount * 10 >= (uint64_t)pLevel->nTableSize * 7 && !XJSON_GrowTable(pCtx, pLevel))
        return XJSON_RefuseNode(pCtx, pNode, XJSON_ERR_ALLOC);

    xjson_slot_t *pTable = pCtx->pSlots + pLevel->nBase;
    uint32_t nMask = pLevel->nTableSize - 1;
    uint32_t nSlot = nHash & nMask;
    while (pTable[nSlot].pNode != NULL) {
        if (pTable[nSlot].nHash == nHash && !strcmp(pTable[nSlot].pNode->pName, pNode->pName))
            return XJSON_RefuseNode(pCtx, pNode, XJSON_ERR_EXITS);
        nSlot = (nSlot + 1) & nMask;
    }

    pTable[nSlot].pNode = pNode;
    pTable[nSlot].nHash = nHash;
    pLevel->nCount++;
    return 1;
}

/* Adds a node made by the parse to the open container: a member when it is named (pItem null),
 * else an item with pItem, the item record in its block. */
static inline int XJSON_AddParsed(xjson_ctx_t *pCtx, xjson_level_t *pLevel, const xjson_token_t *pName,
                                  xjson_obj_t *pNode, xarray_data_t *pItem) {
    return pName != NULL ? XJSON_AddMember(pCtx, pLevel, pNode, pLevel->nNameHash)
                         : XJSON_AddItem(pCtx, pLevel, pNode, pItem);
}

/* A map or array record in a node's block is followed right away by its table. */
static_assert(sizeof(xmap_t) % alignof(xmap_pair_t) == 0, "map table after its record");
static_assert(sizeof(xarray_t) % alignof(xarray_data_t *) == 0, "array table after its record");

/* What XMap_Init and XArray_Init give, with the table of the node's block: set here field by field,
 * since a text of tiny containers makes one every few bytes. */
static inline xmap_t *XJSON_InitMap(void *pRecord, xpool_t *pPool, void *pTable, size_t nSlots) {
    xmap_t *pMap = (xmap_t *)pRecord;
    pMap->eHashType = XMAP_HASH_FNV;
    pMap->clearCb = XJSON_ObjectClearCb;
    pMap->pPairs = (xmap_pair_t *)pTable;
    pMap->pPool = pPool;
    pMap->nTableSize = (uint32_t)nSlots;
    pMap->nDeleted = 0;
    pMap->nCount = 0;
    pMap->bAllowUpdate = XTRUE;
    pMap->bAlloc = XFALSE;
    pMap->bTableInBlock = XTRUE;
    pMap->bHashes = XFALSE;
    return pMap;
}

static inline xarray_t *XJSON_InitArray(void *pRecord, xpool_t *pPool, void *pTable, size_t nSlots) {
    xarray_t *pArray = (xarray_t *)pRecord;
    pArray->eStatus = XARRAY_STATUS_EMPTY;
    pArray->clearCb = XJSON_ArrayClearCb;
    pArray->pPool = pPool;
    pArray->nHasPool = 0;
    pArray->nAlloc = 0;
    pArray->nFixed = 0;
    pArray->pData = (xarray_data_t **)pTable;
    pArray->nSize = nSlots;
    pArray->nUsed = 0;
    pArray->nTableInBlock = 1;
    return pArray;
}

/* An empty object or array with the table of its first size, as XJSON_CloseLevel makes of a level
 * that read nothing. An empty object's table of 2 is the map's shared empty one: in a text of many
 * `{}` a table of its own would be a third of each one's block, and the map gives it a table of
 * the same size at its first put. */
static xjson_obj_t *XJSON_NewEmpty(xjson_ctx_t *pCtx, xbool_t bObject, const xjson_token_t *pName,
                                   xarray_data_t **ppItem) {
    xpool_t *pPool = pCtx->pJson->pPool;
    size_t nRecord = bObject ? sizeof(xmap_t) : sizeof(xarray_t);
    size_t nTable = bObject ? 0 : XJSON_ARRAY_FIRST_SIZE * sizeof(xarray_data_t *);
    void *pExtra = NULL;
    xjson_obj_t *pNode =
        XJSON_NewPacked(pCtx->pJson, &pCtx->chunks, bObject ? XJSON_TYPE_OBJECT : XJSON_TYPE_ARRAY,
                        pName != NULL ? pName->pData : NULL, pName != NULL ? pName->nLength : 0, NULL, 0,
                        nRecord + nTable, &pExtra, ppItem);
    if (pNode == NULL) return NULL;

    void *pTable = (char *)pExtra + nRecord;
    if (bObject) {
        pNode->pData =
            XJSON_InitMap(pExtra, pPool, XMap_SharedEmpty(XJSON_MAP_FIRST_SIZE), XJSON_MAP_FIRST_SIZE);
    } else {
        xarray_data_t **pItems = (xarray_data_t **)pTable;
        for (size_t i = 0; i < XJSON_ARRAY_FIRST_SIZE; i++) pItems[i] = NULL;
        pNode->pData = XJSON_InitArray(pExtra, pPool, pTable, XJSON_ARRAY_FIRST_SIZE);
    }
    return pNode;
}

/* The node of the level, made once its closing bracket is reached: one block with the name (pName,
 * null for an array item or the root), the map or array of what the level read, that one's table
 * at the size the puts or appends would leave, and the item record when ppItem is set. The level
 * leaves the stack; on failure everything it held is freed. */
static inline __attribute__((always_inline)) xjson_obj_t *XJSON_CloseLevel(xjson_ctx_t *pCtx,
                                                                           xjson_level_t *pLevel,
                                                                           const xjson_token_t *pName,
                                                                           xarray_data_t **ppItem) {
    xpool_t *pPool = pCtx->pJson->pPool;
    xbool_t bObject = pLevel->bObject;
    xjson_slot_t *pSlots = pCtx->pSlots + pLevel->nBase;

    /* An array's capacity is what doubling from its first size reaches as the items are appended. */
    size_t nSlots = pLevel->nTableSize;
    if (!bObject) {
        nSlots = XJSON_ARRAY_FIRST_SIZE;
        while (nSlots < pLevel->nCount) nSlots *= 2;
    }
    size_t nRecord = bObject ? sizeof(xmap_t) : sizeof(xarray_t);
    size_t nTable = nSlots * (bObject ? sizeof(xmap_pair_t) : sizeof(xarray_data_t *));
    /* An empty object (the root: the others are made by XJSON_NewEmpty) keeps the shared table. */
    xbool_t bNoPairs = bObject && pLevel->nCount == 0 && nSlots <= XMAP_SHARED_EMPTY_SLOTS;
    if (bNoPairs) nTable = 0;

    void *pExtra = NULL;
    xjson_obj_t *pNode =
        XJSON_NewPacked(pCtx->pJson, &pCtx->chunks, bObject ? XJSON_TYPE_OBJECT : XJSON_TYPE_ARRAY,
                        pName != NULL ? pName->pData : NULL, pName != NULL ? pName->nLength : 0, NULL, 0,
                        nRecord + nTable, &pExtra, ppItem);
    if (pNode == NULL) {
        XJSON_DropLevel(pCtx, pLevel);
        pCtx->pJson->nError = XJSON_ERR_ALLOC;
        return NULL;
    }
    void *pTable = (char *)pExtra + nRecord;

    if (bNoPairs) {
        pNode->pData = XJSON_InitMap(pExtra, pPool, XMap_SharedEmpty((uint32_t)nSlots), nSlots);
    } else if (bObject) {
        xmap_t *pMap = XJSON_InitMap(pExtra, pPool, pTable, nSlots);
        /* Without a branch: whether a slot is used is as likely as not in a large table, and a
         * branch on it was mispredicted every other slot. An empty slot's hash is already 0. */
        static_assert(XMAP_PAIR_UNUSED == 0 && XMAP_PAIR_USED == 1, "pair status from a comparison");
        for (size_t i = 0; i < nSlots; i++) {
            xjson_obj_t *pMember = pSlots[i].pNode;
            uintptr_t nUsed = pMember != NULL;
            pMap->pPairs[i].eStatus = (xmap_pair_status_t)nUsed;
            /* A parsed member's name follows its record: known without reading the member, which
             * in a wide object lies anywhere in the tree by the time its table is made. */
            pMap->pPairs[i].pKey = (char *)(((uintptr_t)pMember + sizeof(xjson_obj_t)) & (0 - nUsed));
            pMap->pPairs[i].pData = pMember;
            pMap->pPairs[i].nHash = pSlots[i].nHash;
        }
        pMap->nCount = (uint32_t)pLevel->nCount;
        pMap->bHashes = XTRUE;
        pNode->pData = pMap;
    } else {
        /* The appends would leave the same table; the item records are the nodes' own. */
        xarray_t *pArray = XJSON_InitArray(pExtra, pPool, pTable, nSlots);
        for (size_t i = 0; i < pLevel->nCount; i++) pArray->pData[i] = pSlots[i].pItem;
        for (size_t i = pLevel->nCount; i < nSlots; i++) pArray->pData[i] = NULL;
        pArray->nUsed = pLevel->nCount;
        pNode->pData = pArray;
    }

    pCtx->nUsed = pLevel->nBase;
    return pNode;
}

/* The scalar of the last token, appended to the open array. (A member's scalar waits to be put,
 * see XJSON_ParseMember.) */
static inline int XJSON_ParseScalar(xjson_ctx_t *pCtx, xjson_level_t *pLevel, xjson_type_t nType) {
    xjson_t *pJson = pCtx->pJson;
    const xjson_token_t *pValue = &pJson->lastToken;
    xarray_data_t *pItem = NULL;
    xjson_obj_t *pNode = XJSON_NewPacked(pJson, &pCtx->chunks, nType, NULL, 0, pValue->pData, pValue->nLength,
                                         0, NULL, &pItem);
    if (pNode == NULL) {
        pJson->nError = XJSON_ERR_ALLOC;
        return 0;
    }
    return XJSON_AddItem(pCtx, pLevel, pNode, pItem);
}

static int XJSON_ParseObjectNext(xjson_ctx_t *pCtx, xjson_level_t *pLevel, size_t nDepth);
static int XJSON_ParseArrayNext(xjson_ctx_t *pCtx, xjson_level_t *pLevel, size_t nDepth);

/* Reads the contents of the object or array whose opening bracket was the last token and makes its
 * node (see XJSON_CloseLevel). Null on failure, with everything read freed. */
static inline __attribute__((always_inline)) xjson_obj_t *XJSON_ReadLevel(xjson_ctx_t *pCtx, xbool_t bObject,
                                                                          const xjson_token_t *pName,
                                                                          xarray_data_t **ppItem,
                                                                          size_t nDepth) {
    xjson_level_t level;
    if (!XJSON_OpenLevel(pCtx, &level, bObject)) {
        pCtx->pJson->nError = XJSON_ERR_ALLOC;
        return NULL;
    }

    int nStatus =
        bObject ? XJSON_ParseObjectNext(pCtx, &level, nDepth) : XJSON_ParseArrayNext(pCtx, &level, nDepth);
    if (!nStatus) {
        XJSON_DropLevel(pCtx, &level);
        return NULL;
    }
    return XJSON_CloseLevel(pCtx, &level, pName, ppItem);
}

/* XJSON_ReadLevel made twice, once for each kind: every test of the kind in opening, reading and
 * closing the level is then decided where the copy is made. */
static xjson_obj_t *XJSON_ReadObject(xjson_ctx_t *pCtx, const xjson_token_t *pName, xarray_data_t **ppItem,
                                     size_t nDepth) {
    return XJSON_ReadLevel(pCtx, XTRUE, pName, ppItem, nDepth);
}

static xjson_obj_t *XJSON_ReadArray(xjson_ctx_t *pCtx, const xjson_token_t *pName, xarray_data_t **ppItem,
                                    size_t nDepth) {
    return XJSON_ReadLevel(pCtx, XFALSE, pName, ppItem, nDepth);
}

static xjson_obj_t *XJSON_ReadContents(xjson_ctx_t *pCtx, xbool_t bObject, const xjson_token_t *pName,
                                       xarray_data_t **ppItem, size_t nDepth) {
    return bObject ? XJSON_ReadObject(pCtx, pName, ppItem, nDepth)
                   : XJSON_ReadArray(pCtx, pName, ppItem, nDepth);
}

/* The object (bObject) or array opened by the last token, one level below nDepth, named by pName
 * (null for an array item). Inlined as a scalar is, once for each kind, which also leaves one call
 * a level instead of two. */
static inline __attribute__((always_inline)) int XJSON_ParseContainer(xjson_ctx_t *pCtx,
                                                                      xjson_level_t *pLevel,
                                                                      const xjson_token_t *pName,
                                                                      size_t nDepth, xbool_t bObject) {
    xjson_t *pJson = pCtx->pJson;

    /* Texts come from the network: without a bound a deep nesting of brackets runs the stack out. */
    if (nDepth >= XJSON_MAX_DEPTH) return XJSON_Fail(pJson, XJSON_ERR_INVALID, XJSON_TokenStart(pJson));

    xarray_data_t *pItem = NULL;
    xarray_data_t **ppItem = pName != NULL ? NULL : &pItem;
    char cClose = bObject ? '}' : ']';

    /* An empty container (a common value, and all of a text of tiny ones) is made at once, with
     * the table its first size gives it and the parser left in front of its closing bracket, as
     * reading its contents would leave it. */
    const char *pData = pJson->pData;
    size_t nNext = pJson->nOffset;
    while (nNext < pJson->nDataSize && XJSON_IsBlank(pData[nNext])) nNext++;

    if (nNext < pJson->nDataSize && pData[nNext] == cClose) {
        xjson_obj_t *pNode = XJSON_NewEmpty(pCtx, bObject, pName, ppItem);
        if (pNode == NULL) {
            pJson->nError = XJSON_ERR_ALLOC;
            return 0;
        }
        /* In front of the bracket for the add, as below, then past it as reading it would leave. */
        pJson->nOffset = nNext;
        if (!XJSON_AddParsed(pCtx, pLevel, pName, pNode, pItem)) return 0;
        XJSON_SetToken(pJson, bObject ? XJSON_TOKEN_RCURLY : XJSON_TOKEN_RSQUARE, nNext, 1);
        pJson->nOffset = nNext + 1;
        return 1;
    }

    xjson_obj_t *pNode = bObject ? XJSON_ReadObject(pCtx, pName, ppItem, nDepth + 1)
                                 : XJSON_ReadArray(pCtx, pName, ppItem, nDepth + 1);
    if (pNode == NULL) return 0;

    /* Added before its closing bracket is read: a duplicate name is reported at that bracket. The
     * contents ended on that bracket, which is still the last token, and stepped back in front of
     * it, so reading it again is only stepping past it. */
    if (!XJSON_AddParsed(pCtx, pLevel, pName, pNode, pItem)) return 0;
    pJson->nOffset++;
    return 1;
}

/* A member whose value is a scalar waits to be put into the table until the next member's name
 * has been read and hashed, or the object ends: its home slot, fetched when its name was read, has
 * then had a whole member's reading to arrive, and the put no longer waits on the hash of the name
 * just read. In a wide object both were waited for at every member. Whatever ends the wait puts it
 * first, so that a duplicate name (or a table that cannot grow) is still the failure reported,
 * with the position and the token the parse had after the value. */
typedef struct XJSON_Pending {
    xjson_obj_t *pNode; /* null when no member waits */
    uint32_t nHash;
    size_t nOffset;
    xjson_token_type_t nType;
    const char *pData;
    size_t nLength;
} xjson_pending_t;

/* Puts the waiting member, if any; 0 when the put fails, with the parse's state after its value. */
static inline __attribute__((always_inline)) int XJSON_PutPending(xjson_ctx_t *pCtx, xjson_level_t *pLevel,
                                                                  xjson_pending_t *pPending) {
    xjson_obj_t *pNode = pPending->pNode;
    if (pNode == NULL) return 1;
    pPending->pNode = NULL;
    if (XJSON_AddMember(pCtx, pLevel, pNode, pPending->nHash)) return 1;

    xjson_t *pJson = pCtx->pJson;
    pJson->nOffset = pPending->nOffset;
    pJson->lastToken.nType = pPending->nType;
    pJson->lastToken.pData = pPending->pData;
    pJson->lastToken.nLength = pPending->nLength;
    return 0;
}

/* A failure seen while a member waits: the member's own failure, which came first, is reported
 * when it has one. Always 0. */
static int XJSON_FailPending(xjson_ctx_t *pCtx, xjson_level_t *pLevel, xjson_pending_t *pPending) {
    XJSON_PutPending(pCtx, pLevel, pPending);
    return 0;
}

/* One member: the value token after "name:", then the value; a scalar is left waiting. */
static int XJSON_ParseMember(xjson_ctx_t *pCtx, xjson_level_t *pLevel, const xjson_token_t *pName,
                             size_t nDepth, xjson_pending_t *pPending) {
    xjson_t *pJson = pCtx->pJson;
    if (!XJSON_ReadToken(pJson)) return 0;

    xjson_token_type_t nToken = pJson->lastToken.nType;
    if (nToken == XJSON_TOKEN_LCURLY) return XJSON_ParseContainer(pCtx, pLevel, pName, nDepth, XTRUE);
    if (nToken == XJSON_TOKEN_LSQUARE) return XJSON_ParseContainer(pCtx, pLevel, pName, nDepth, XFALSE);

    xjson_type_t nType = XJSON_ScalarType(nToken);
    if (nType == XJSON_TYPE_INVALID) return XJSON_Unexpected(pJson);

    const char *pValue = pJson->lastToken.pData;
    size_t nLength = pJson->lastToken.nLength;
    xjson_obj_t *pNode = XJSON_NewPacked(pJson, &pCtx->chunks, nType, pName->pData, pName->nLength, pValue,
                                         nLength, 0, NULL, NULL);
    if (pNode == NULL) {
        pJson->nError = XJSON_ERR_ALLOC;
        return 0;
    }
    pPending->pNode = pNode;
    pPending->nHash = pLevel->nNameHash;
    pPending->nOffset = pJson->nOffset;
    pPending->nType = nToken;
    pPending->pData = pValue;
    pPending->nLength = nLength;
    return 1;
}

/* Whether the byte at the position is c. In a compact text the token the grammar expects next
 * nearly always stands right there, and is taken without the tokenizer's dispatch. A comma or a
 * colon taken so is not set as the last token: the read that follows it sets the token whole or
 * clears it, so it is never looked at. */
static inline bool XJSON_AtByte(const xjson_t *pJson, char c) {
    return pJson->nOffset < pJson->nDataSize && pJson->pData[pJson->nOffset] == c;
}

/* The closing bracket of type nType right at the position: the last token, and the position left
 * in front of it, as reading it and stepping back leaves them. */
static inline int XJSON_AtClose(xjson_t *pJson, xjson_token_type_t nType) {
    XJSON_SetToken(pJson, nType, pJson->nOffset, 1);
    return 1;
}

static int XJSON_ParseObjectNext(xjson_ctx_t *pCtx, xjson_level_t *pLevel, size_t nDepth) {
    xjson_t *pJson = pCtx->pJson;
    xbool_t bFirst = XTRUE;
    xjson_pending_t pending = {};

    for (;;) {
        if (!(XJSON_AtByte(pJson, '"') ? XJSON_ReadQuote(pJson) : XJSON_ReadToken(pJson)))
            return XJSON_FailPending(pCtx, pLevel, &pending);

        xjson_token_type_t nToken = pJson->lastToken.nType;
        if (nToken == XJSON_TOKEN_RCURLY) {
            if (!bFirst) {
                XJSON_Unexpected(pJson);
                return XJSON_FailPending(pCtx, pLevel, &pending);
            }
            pJson->nOffset -= pJson->lastToken.nLength;
            return 1;
        }
        /* A NUL where a name is expected ends the parse with no error kind of its own. */
        if (nToken == XJSON_TOKEN_EOF) return XJSON_FailPending(pCtx, pLevel, &pending);
        if (nToken != XJSON_TOKEN_QUOTE) {
            XJSON_Unexpected(pJson);
            return XJSON_FailPending(pCtx, pLevel, &pending);
        }

        /* The name is copied into the member's node once its value is known; until then it is
         * read where it stands in the text, which outlives the parse. Taken field by field: a copy
         * of the whole token read it back in one load across the stores that had just set it,
         * which the processor cannot forward, and waited for them at every member. */
        xjson_token_t name;
        name.nType = XJSON_TOKEN_QUOTE;
        name.pData = pJson->lastToken.pData;
        name.nLength = pJson->lastToken.nLength;
        pLevel->nNameHash = XJSON_HashName(&name);
        if (!XJSON_PutPending(pCtx, pLevel, &pending)) return 0;
        /* The home slot is wanted when the next name has been read: in a wide object the simulated
         * table is large, and fetching the slot now overlaps the miss with reading a member. */
        __builtin_prefetch(pCtx->pSlots + pLevel->nBase + (pLevel->nNameHash & (pLevel->nTableSize - 1)));
        if (XJSON_AtByte(pJson, ':'))
            pJson->nOffset++;
        else if (!XJSON_Expect(pJson, XJSON_TOKEN_COLON))
            return 0;

        if (!XJSON_ParseMember(pCtx, pLevel, &name, nDepth, &pending)) return 0;

        if (XJSON_AtByte(pJson, ',')) {
            pJson->nOffset++;
            bFirst = XFALSE;
            continue;
        }
        if (XJSON_AtByte(pJson, '}')) {
            if (!XJSON_PutPending(pCtx, pLevel, &pending)) return 0;
            return XJSON_AtClose(pJson, XJSON_TOKEN_RCURLY);
        }
        if (!XJSON_ReadToken(pJson)) return XJSON_FailPending(pCtx, pLevel, &pending);

        nToken = pJson->lastToken.nType;
        if (nToken == XJSON_TOKEN_COMMA) {
            bFirst = XFALSE;
            continue;
        }
        if (nToken != XJSON_TOKEN_RCURLY) {
            XJSON_Unexpected(pJson);
            return XJSON_FailPending(pCtx, pLevel, &pending);
        }
        if (!XJSON_PutPending(pCtx, pLevel, &pending)) return 0;
        pJson->nOffset -= pJson->lastToken.nLength;
        return 1;
    }
}

static int XJSON_ParseArrayNext(xjson_ctx_t *pCtx, xjson_level_t *pLevel, size_t nDepth) {
    xjson_t *pJson = pCtx->pJson;
    xbool_t bFirst = XTRUE;

    for (;;) {
        if (!XJSON_ReadToken(pJson)) return 0;

        xjson_token_type_t nToken = pJson->lastToken.nType;
        if (nToken == XJSON_TOKEN_RSQUARE) {
            if (!bFirst) return XJSON_Unexpected(pJson);
            pJson->nOffset -= pJson->lastToken.nLength;
            return 1;
        }

        int nStatus;
        if (nToken == XJSON_TOKEN_LCURLY) {
            nStatus = XJSON_ParseContainer(pCtx, pLevel, NULL, nDepth, XTRUE);
        } else if (nToken == XJSON_TOKEN_LSQUARE) {
            nStatus = XJSON_ParseContainer(pCtx, pLevel, NULL, nDepth, XFALSE);
        } else {
            xjson_type_t nType = XJSON_ScalarType(nToken);
            if (nType == XJSON_TYPE_INVALID) return XJSON_Unexpected(pJson);
            nStatus = XJSON_ParseScalar(pCtx, pLevel, nType);
        }

        if (!nStatus) return 0;

        if (XJSON_AtByte(pJson, ',')) {
            pJson->nOffset++;
            bFirst = XFALSE;
            continue;
        }
        if (XJSON_AtByte(pJson, ']')) return XJSON_AtClose(pJson, XJSON_TOKEN_RSQUARE);
        if (!XJSON_ReadToken(pJson)) return 0;

        nToken = pJson->lastToken.nType;
        if (nToken == XJSON_TOKEN_COMMA) {
            bFirst = XFALSE;
            continue;
        }
        if (nToken != XJSON_TOKEN_RSQUARE) return XJSON_Unexpected(pJson);
        pJson->nOffset -= pJson->lastToken.nLength;
        return 1;
    }
}

void XJSON_Init(xjson_t *pJson) {
    if (pJson == NULL) return;
    memset(pJson, 0, sizeof(*pJson));
}

/* Slots a parse keeps on its own stack before it takes any from the heap: enough for every
 * protocol header and most configuration files. */
#define XJSON_STACK_SLOTS 64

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

    xbool_t bObject = nToken == XJSON_TOKEN_LCURLY;
    xjson_slot_t aSlots[XJSON_STACK_SLOTS];
    xjson_ctx_t ctx = {pJson, aSlots, 0, XJSON_STACK_SLOTS, 0, XFALSE, {NULL, NULL, NULL, 0, 0, 0}};
    xjson_obj_t *pRoot = XJSON_ReadContents(&ctx, bObject, NULL, NULL, 1);
    XJSON_KeepSlots(&ctx);
    /* From here on the chunk lives as long as the blocks cut from it. */
    XJSON_DropChunk(&ctx.chunks);
    if (pPool == NULL) XJSON_KeepSpareChunks(ctx.chunks.nChunks, ctx.chunks.nLarge);

    if (pRoot == NULL || !XJSON_Expect(pJson, bObject ? XJSON_TOKEN_RCURLY : XJSON_TOKEN_RSQUARE)) {
        XJSON_FreeObject(pRoot);
        return 0;
    }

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
