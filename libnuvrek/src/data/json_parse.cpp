/*
 * JSON tokenizer and parser: strict about the syntax, lazy about the content. String and number
 * texts are copied into the nodes as they stand, escapes validated but left undecoded.
 */
#include "data/json.h"
#include "data/str.h"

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
static inline bool XJSON_IsHex(char c) {
    return XJSON_IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

static int XJSON_Fail(xjson_t *pJson, xjson_error_t eError, size_t nPosit) {
    pJson->nError = eError;
    pJson->nOffset = nPosit;
    return 0;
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

    while (nOffset < nSize && XJSON_IsBlank(pData[nOffset])) nOffset++;
    pJson->nOffset = nOffset;
    if (nOffset < nSize) return 1;

    pJson->lastToken.nType = XJSON_TOKEN_EOF;
    pJson->nError = XJSON_ERR_BOUNDS;
    XSTD_ASSERT_LINE();
    return 0;
}

static int XJSON_ParseQuote(xjson_t *pJson) {
    const char *pData = pJson->pData;
    size_t nSize = pJson->nDataSize;
    size_t nStart = pJson->nOffset + 1;

    if (nStart >= nSize) {
        XSTD_ASSERT_LINE();
        return XJSON_Fail(pJson, XJSON_ERR_BOUNDS, nSize);
    }

    size_t i = nStart;
    for (;;) {
        while (i < nSize && !g_stringStops.aStop[(uint8_t)pData[i]]) i++;
        if (i >= nSize) return XJSON_Fail(pJson, XJSON_ERR_BOUNDS, nSize);

        char c = pData[i];
        if (c == '"') break;
        if (c != '\\') return XJSON_Fail(pJson, XJSON_ERR_UNEXPECTED, i + 1);

        if (i + 1 >= nSize) return XJSON_Fail(pJson, XJSON_ERR_BOUNDS, nSize);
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
                    if (j >= nSize) return XJSON_Fail(pJson, XJSON_ERR_BOUNDS, nSize);
                    if (!XJSON_IsHex(pData[j])) return XJSON_Fail(pJson, XJSON_ERR_UNEXPECTED, j + 1);
                }
                i += 6;
                break;
            default:
                return XJSON_Fail(pJson, XJSON_ERR_UNEXPECTED, i + 2);
        }
    }

    XJSON_SetToken(pJson, XJSON_TOKEN_QUOTE, nStart, i - nStart);
    pJson->nOffset = i + 1;
    return 1;
}

static int XJSON_ParseDigit(xjson_t *pJson) {
    const char *pData = pJson->pData;
    size_t nSize = pJson->nDataSize;
    size_t nStart = pJson->nOffset;
    size_t i = nStart;
    xbool_t bFloat = XFALSE;

    if (pData[i] == '-') {
        if (++i >= nSize) return XJSON_Fail(pJson, XJSON_ERR_BOUNDS, nSize);
        if (!XJSON_IsDigit(pData[i])) return XJSON_Fail(pJson, XJSON_ERR_UNEXPECTED, nStart + 1);
    }

    if (pData[i] == '0') {
        i++;
        if (i < nSize && XJSON_IsDigit(pData[i])) return XJSON_Fail(pJson, XJSON_ERR_UNEXPECTED, nStart + 1);
    } else {
        while (i < nSize && XJSON_IsDigit(pData[i])) i++;
    }

    if (i < nSize && pData[i] == '.') {
        bFloat = XTRUE;
        if (++i >= nSize) return XJSON_Fail(pJson, XJSON_ERR_BOUNDS, nSize);
        if (!XJSON_IsDigit(pData[i])) return XJSON_Fail(pJson, XJSON_ERR_UNEXPECTED, nStart + 1);
        while (i < nSize && XJSON_IsDigit(pData[i])) i++;
    }

    if (i < nSize && (pData[i] == 'e' || pData[i] == 'E')) {
        bFloat = XTRUE;
        if (++i >= nSize) return XJSON_Fail(pJson, XJSON_ERR_BOUNDS, nSize);
        if (pData[i] == '+' || pData[i] == '-') {
            if (++i >= nSize) return XJSON_Fail(pJson, XJSON_ERR_BOUNDS, nSize);
        }
        if (!XJSON_IsDigit(pData[i])) return XJSON_Fail(pJson, XJSON_ERR_UNEXPECTED, nStart + 1);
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
    if (i >= nSize) {
        XSTD_ASSERT_LINE();
        return XJSON_Fail(pJson, XJSON_ERR_BOUNDS, nSize);
    }

    const char *pWord = pData + nStart;
    size_t nLength = i - nStart;
    xjson_token_type_t nType = XJSON_TOKEN_INVALID;
    if ((nLength == 4 && !memcmp(pWord, "true", 4)) || (nLength == 5 && !memcmp(pWord, "false", 5)))
        nType = XJSON_TOKEN_BOOL;
    else if (nLength == 4 && !memcmp(pWord, "null", 4))
        nType = XJSON_TOKEN_NULL;
    else
        return XJSON_Fail(pJson, XJSON_ERR_UNEXPECTED, nStart);

    XJSON_SetToken(pJson, nType, nStart, nLength);
    pJson->nOffset = i;
    return 1;
}

static int XJSON_Expect(xjson_t *pJson, xjson_token_type_t nType) {
    if (!XJSON_GetNextToken(pJson)) {
        XSTD_ASSERT_LINE();
        return 0;
    }
    if (pJson->lastToken.nType != nType) return XJSON_Unexpected(pJson);
    return 1;
}

/* Copy of the last token's text in an allocation of its exact length + 1. */
static char *XJSON_CopyToken(xjson_t *pJson) {
    const xjson_token_t *pToken = &pJson->lastToken;
    char *pText = (char *)xalloc(pJson->pPool, pToken->nLength + 1);
    if (pText == NULL) return NULL;
    if (pToken->nLength) memcpy(pText, pToken->pData, pToken->nLength);
    pText[pToken->nLength] = '\0';
    return pText;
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

/* Adds a node made by the parse; the position is where the duplicate (or failure) was seen. */
static int XJSON_AddParsed(xjson_t *pJson, xjson_obj_t *pParent, xjson_obj_t *pNode) {
    xjson_error_t eStatus;
    if (pParent->nType == XJSON_TYPE_OBJECT) {
        /* Parsed objects never allow updates: one put that refuses a present key does the lookup
         * and the insert at once, where XJSON_AddObject would hash and probe twice. */
        xmap_t *pMap = (xmap_t *)pParent->pData;
        xbool_t bAllowUpdate = pMap->bAllowUpdate;
        pMap->bAllowUpdate = 0;
        int nStatus = XMap_Put(pMap, pNode->pName, pNode);
        pMap->bAllowUpdate = bAllowUpdate;
        eStatus = nStatus == XMAP_EXISTS ? XJSON_ERR_EXITS : nStatus < 0 ? XJSON_ERR_ALLOC : XJSON_ERR_NONE;
    } else {
        eStatus = XJSON_AddObject(pParent, pNode);
    }

    if (eStatus == XJSON_ERR_NONE) return 1;
    XJSON_FreeObject(pNode);
    pJson->nError = eStatus;
    return 0;
}

/* The scalar of the last token, named pName (which the node takes over). */
static int XJSON_ParseScalar(xjson_t *pJson, xjson_obj_t *pParent, char *pName, xjson_type_t nType) {
    xpool_t *pPool = pJson->pPool;
    char *pText = XJSON_CopyToken(pJson);
    xjson_obj_t *pNode = pText != NULL ? (xjson_obj_t *)xalloc(pPool, sizeof(xjson_obj_t)) : NULL;
    if (pNode == NULL) {
        xfree(pPool, pText);
        xfree(pPool, pName);
        pJson->nError = XJSON_ERR_ALLOC;
        return 0;
    }

    pNode->nType = nType;
    pNode->nAllowUpdate = 0;
    pNode->nAllowLinter = 1;
    pNode->nAllocated = 1;
    pNode->pPool = pPool;
    pNode->pData = pText;
    pNode->pName = pName;
    return XJSON_AddParsed(pJson, pParent, pNode);
}

static int XJSON_ParseObjectNext(xjson_t *pJson, xjson_obj_t *pObj, size_t nDepth);
static int XJSON_ParseArrayNext(xjson_t *pJson, xjson_obj_t *pArr, size_t nDepth);

/* The object or array opened by the last token, one level below nDepth, named pName. */
static int XJSON_ParseContainer(xjson_t *pJson, xjson_obj_t *pParent, char *pName, size_t nDepth) {
    xpool_t *pPool = pJson->pPool;
    xbool_t bObject = pJson->lastToken.nType == XJSON_TOKEN_LCURLY;

    /* Texts come from the network: without a bound a deep nesting of brackets runs the stack out. */
    if (nDepth >= XJSON_MAX_DEPTH) {
        xfree(pPool, pName);
        return XJSON_Fail(pJson, XJSON_ERR_INVALID, XJSON_TokenStart(pJson));
    }

    xjson_obj_t *pNode = bObject ? XJSON_NewObject(pPool, NULL, 0) : XJSON_NewArray(pPool, NULL, 0);
    if (pNode == NULL) {
        xfree(pPool, pName);
        pJson->nError = XJSON_ERR_ALLOC;
        return 0;
    }
    pNode->pName = pName;

    int nStatus = bObject ? XJSON_ParseObjectNext(pJson, pNode, nDepth + 1)
                          : XJSON_ParseArrayNext(pJson, pNode, nDepth + 1);
    if (!nStatus) {
        XJSON_FreeObject(pNode);
        return 0;
    }

    /* Added before its closing bracket is read: a duplicate name is reported at that bracket. */
    if (!XJSON_AddParsed(pJson, pParent, pNode)) return 0;
    return XJSON_Expect(pJson, bObject ? XJSON_TOKEN_RCURLY : XJSON_TOKEN_RSQUARE);
}

/* One member: the value token after "name:", then the value. */
static int XJSON_ParsePair(xjson_t *pJson, xjson_obj_t *pObj, char *pName, size_t nDepth) {
    if (!XJSON_GetNextToken(pJson)) {
        xfree(pJson->pPool, pName);
        XSTD_ASSERT_LINE();
        return 0;
    }

    xjson_token_type_t nToken = pJson->lastToken.nType;
    if (nToken == XJSON_TOKEN_LCURLY || nToken == XJSON_TOKEN_LSQUARE) {
        if (XJSON_ParseContainer(pJson, pObj, pName, nDepth)) return 1;
        XSTD_ASSERT_LINE();
        return 0;
    }

    xjson_type_t nType = XJSON_ScalarType(nToken);
    if (nType == XJSON_TYPE_INVALID) {
        xfree(pJson->pPool, pName);
        return XJSON_Unexpected(pJson);
    }
    return XJSON_ParseScalar(pJson, pObj, pName, nType);
}

static int XJSON_ParseObjectNext(xjson_t *pJson, xjson_obj_t *pObj, size_t nDepth) {
    xbool_t bFirst = XTRUE;

    for (;;) {
        if (!XJSON_GetNextToken(pJson)) {
            XSTD_ASSERT_LINE();
            return 0;
        }

        xjson_token_type_t nToken = pJson->lastToken.nType;
        if (nToken == XJSON_TOKEN_RCURLY) {
            if (!bFirst) return XJSON_Unexpected(pJson);
            pJson->nOffset -= pJson->lastToken.nLength;
            return 1;
        }
        /* A NUL where a name is expected ends the parse with no error kind of its own. */
        if (nToken == XJSON_TOKEN_EOF) return 0;
        if (nToken != XJSON_TOKEN_QUOTE) return XJSON_Unexpected(pJson);

        char *pName = XJSON_CopyToken(pJson);
        if (pName == NULL) {
            pJson->nError = XJSON_ERR_ALLOC;
            return 0;
        }

        if (!XJSON_Expect(pJson, XJSON_TOKEN_COLON)) {
            xfree(pJson->pPool, pName);
            return 0;
        }

        if (!XJSON_ParsePair(pJson, pObj, pName, nDepth)) {
            XSTD_ASSERT_LINE();
            return 0;
        }

        if (!XJSON_GetNextToken(pJson)) {
            XSTD_ASSERT_LINE();
            return 0;
        }

        nToken = pJson->lastToken.nType;
        if (nToken == XJSON_TOKEN_COMMA) {
            bFirst = XFALSE;
            continue;
        }
        if (nToken != XJSON_TOKEN_RCURLY) return XJSON_Unexpected(pJson);
        pJson->nOffset -= pJson->lastToken.nLength;
        return 1;
    }
}

static int XJSON_ParseArrayNext(xjson_t *pJson, xjson_obj_t *pArr, size_t nDepth) {
    xbool_t bFirst = XTRUE;

    for (;;) {
        if (!XJSON_GetNextToken(pJson)) {
            XSTD_ASSERT_LINE();
            return 0;
        }

        xjson_token_type_t nToken = pJson->lastToken.nType;
        if (nToken == XJSON_TOKEN_RSQUARE) {
            if (!bFirst) return XJSON_Unexpected(pJson);
            pJson->nOffset -= pJson->lastToken.nLength;
            return 1;
        }

        int nStatus;
        if (nToken == XJSON_TOKEN_LCURLY || nToken == XJSON_TOKEN_LSQUARE) {
            nStatus = XJSON_ParseContainer(pJson, pArr, NULL, nDepth);
        } else {
            xjson_type_t nType = XJSON_ScalarType(nToken);
            if (nType == XJSON_TYPE_INVALID) return XJSON_Unexpected(pJson);
            nStatus = XJSON_ParseScalar(pJson, pArr, NULL, nType);
        }

        if (!nStatus) {
            XSTD_ASSERT_LINE();
            return 0;
        }

        if (!XJSON_GetNextToken(pJson)) {
            XSTD_ASSERT_LINE();
            return 0;
        }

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

    if (!XJSON_GetNextToken(pJson)) {
        XSTD_ASSERT_LINE();
        return 0;
    }

    xjson_token_type_t nToken = pJson->lastToken.nType;
    xjson_obj_t *pRoot = NULL;
    if (nToken == XJSON_TOKEN_LCURLY)
        pRoot = XJSON_NewObject(pPool, NULL, 0);
    else if (nToken == XJSON_TOKEN_LSQUARE)
        pRoot = XJSON_NewArray(pPool, NULL, 0);
    else
        return XJSON_Unexpected(pJson);

    if (pRoot == NULL) {
        pJson->nError = XJSON_ERR_ALLOC;
        return 0;
    }

    xbool_t bObject = nToken == XJSON_TOKEN_LCURLY;
    int nStatus = bObject ? XJSON_ParseObjectNext(pJson, pRoot, 1) : XJSON_ParseArrayNext(pJson, pRoot, 1);
    if (!nStatus || !XJSON_Expect(pJson, bObject ? XJSON_TOKEN_RCURLY : XJSON_TOKEN_RSQUARE)) {
        XSTD_ASSERT_LINE();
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
    pJson->lastToken.nType = XJSON_TOKEN_INVALID;
    pJson->lastToken.pData = NULL;
    pJson->lastToken.nLength = 0;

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
            pJson->lastToken.nType = XJSON_TOKEN_EOF;
            return 1;
        case '"':
            return XJSON_ParseQuote(pJson);
        default:
            if (c == '-' || XJSON_IsDigit(c)) return XJSON_ParseDigit(pJson);
            if (XJSON_IsLetter(c)) return XJSON_ParseAlphabet(pJson);
            return XJSON_Fail(pJson, XJSON_ERR_UNEXPECTED, nOffset);
    }

    XJSON_SetToken(pJson, nType, nOffset, 1);
    pJson->nOffset = nOffset + 1;
    return 1;
}
