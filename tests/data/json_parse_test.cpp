#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "data/json.h"
#include "heap.h"

namespace {

struct ParseCase {
    std::string text; /* may hold NUL bytes; the whole string is the parsed size */
    bool bOk;
    xjson_error_t nError;
    size_t nPosit;     /* error position; an accepted text ends at its size */
    std::string error; /* XJSON_GetErrorStr, compared over the returned length */
};

std::string ErrorStr(xjson_t *pJson) {
    char sBuf[128];
    size_t nLength = XJSON_GetErrorStr(pJson, sBuf, sizeof(sBuf));
    return std::string(sBuf, nLength);
}

/* The node's text as the writer gives it, without indentation. */
std::string Dump(xjson_obj_t *pObj) {
    size_t nLength = 0;
    char *pText = XJSON_DumpObj(pObj, 0, &nLength);
    if (pText == NULL) return "<none>";
    std::string text(pText, nLength);
    xfree(pObj->pPool, pText);
    return text;
}

std::string Nested(size_t nDepth, const char *pOpen, const char *pClose) {
    std::string text;
    for (size_t i = 0; i < nDepth; i++) text += pOpen;
    for (size_t i = 0; i < nDepth; i++) text += pClose;
    return text;
}

const ParseCase kCases[] = {
    /* Accepted documents. */
    {"{}", true, XJSON_ERR_NONE, 2, ""},
    {"[]", true, XJSON_ERR_NONE, 2, ""},
    {" \t\r\n[1] \n", true, XJSON_ERR_NONE, 10, ""},
    {"{\"a\":{\"a\":1}}", true, XJSON_ERR_NONE, 13, ""},
    {"[-0,0.5,1E+9,-1e-3,1e5,0,-12]", true, XJSON_ERR_NONE, 29, ""},
    {"[null,true,false]", true, XJSON_ERR_NONE, 17, ""},
    {"[\"a\\tb\\n\\\"\\\\\\/\\b\\f\\r\\u00e9\\uABcd\"]", true, XJSON_ERR_NONE, 35, ""},
    {"[\"\x80\xC3\xA9\xFE\xFF\"]", true, XJSON_ERR_NONE, 9, ""},
    {std::string("[1]", 3), true, XJSON_ERR_NONE, 3, ""},

    /* The root must be an object or an array, alone. */
    {"1", false, XJSON_ERR_UNEXPECTED, 0, "Unexpected symbol '1' at posit(0)"},
    {"\"s\"", false, XJSON_ERR_UNEXPECTED, 0, "Unexpected symbol '\"' at posit(0)"},
    {"null ", false, XJSON_ERR_UNEXPECTED, 0, "Unexpected symbol 'n' at posit(0)"},
    {"true", false, XJSON_ERR_BOUNDS, 4, "Unexpected EOF at posit(4)"},
    {"[1] x", false, XJSON_ERR_UNEXPECTED, 4, "Unexpected symbol 'x' at posit(4)"},
    {"[1][2]", false, XJSON_ERR_UNEXPECTED, 3, "Unexpected symbol '[' at posit(3)"},
    {"", false, XJSON_ERR_BOUNDS, 0, "Unexpected EOF at posit(0)"},
    {"   ", false, XJSON_ERR_BOUNDS, 3, "Unexpected EOF at posit(3)"},

    /* Commas and separators. */
    {"[1,]", false, XJSON_ERR_UNEXPECTED, 3, "Unexpected symbol ']' at posit(3)"},
    {"[,1]", false, XJSON_ERR_UNEXPECTED, 1, "Unexpected symbol ',' at posit(1)"},
    {"{\"a\":1,}", false, XJSON_ERR_UNEXPECTED, 7, "Unexpected symbol '}' at posit(7)"},
    {"[1 2]", false, XJSON_ERR_UNEXPECTED, 3, "Unexpected symbol '2' at posit(3)"},
    {"{\"a\" 1}", false, XJSON_ERR_UNEXPECTED, 5, "Unexpected symbol '1' at posit(5)"},
    {"{1:2}", false, XJSON_ERR_UNEXPECTED, 1, "Unexpected symbol '1' at posit(1)"},
    {"{\"a\":}", false, XJSON_ERR_UNEXPECTED, 5, "Unexpected symbol '}' at posit(5)"},
    {"{\"a\":1]", false, XJSON_ERR_UNEXPECTED, 6, "Unexpected symbol ']' at posit(6)"},
    {"[\x01]", false, XJSON_ERR_UNEXPECTED, 1, "Unexpected symbol '\x01' at posit(1)"},

    /* Duplicate keys: after the duplicate's value, or at a container's closing bracket. */
    {"{\"a\":1,\"a\":2}", false, XJSON_ERR_EXITS, 12, "Duplicate Key at posit(12)"},
    {"{\"a\":{},\"a\":{}}", false, XJSON_ERR_EXITS, 13, "Duplicate Key at posit(13)"},
    {"{\"a\":[],\"b\":{\"c\":1,\"c\":[1]}}", false, XJSON_ERR_EXITS, 25, "Duplicate Key at posit(25)"},

    /* Number grammar; errors at the byte after the number's first byte, cut-offs at the end. */
    {"[01]", false, XJSON_ERR_UNEXPECTED, 2, "Unexpected symbol '1' at posit(2)"},
    {"[-01]", false, XJSON_ERR_UNEXPECTED, 2, "Unexpected symbol '0' at posit(2)"},
    {"[-]", false, XJSON_ERR_UNEXPECTED, 2, "Unexpected symbol ']' at posit(2)"},
    {"[1.]", false, XJSON_ERR_UNEXPECTED, 2, "Unexpected symbol '.' at posit(2)"},
    {"[.5]", false, XJSON_ERR_UNEXPECTED, 1, "Unexpected symbol '.' at posit(1)"},
    {"[1e]", false, XJSON_ERR_UNEXPECTED, 2, "Unexpected symbol 'e' at posit(2)"},
    {"[1e+]", false, XJSON_ERR_UNEXPECTED, 2, "Unexpected symbol 'e' at posit(2)"},
    {"[+1]", false, XJSON_ERR_UNEXPECTED, 1, "Unexpected symbol '+' at posit(1)"},
    {"[1x]", false, XJSON_ERR_UNEXPECTED, 2, "Unexpected symbol 'x' at posit(2)"},
    {"[-", false, XJSON_ERR_BOUNDS, 2, "Unexpected EOF at posit(2)"},
    {"[1.", false, XJSON_ERR_BOUNDS, 3, "Unexpected EOF at posit(3)"},
    {"[1e", false, XJSON_ERR_BOUNDS, 3, "Unexpected EOF at posit(3)"},
    {"[1e-", false, XJSON_ERR_BOUNDS, 4, "Unexpected EOF at posit(4)"},
    {"[12", false, XJSON_ERR_BOUNDS, 3, "Unexpected EOF at posit(3)"},

    /* Literals are exact and case-sensitive. */
    {"[True]", false, XJSON_ERR_UNEXPECTED, 1, "Unexpected symbol 'T' at posit(1)"},
    {"[nul]", false, XJSON_ERR_UNEXPECTED, 1, "Unexpected symbol 'n' at posit(1)"},
    {"[nulls]", false, XJSON_ERR_UNEXPECTED, 1, "Unexpected symbol 'n' at posit(1)"},
    {"[NULL]", false, XJSON_ERR_UNEXPECTED, 1, "Unexpected symbol 'N' at posit(1)"},
    {"[tru", false, XJSON_ERR_BOUNDS, 4, "Unexpected EOF at posit(4)"},

    /* Strings: raw control bytes and bad escapes, one past the offending byte. */
    {"[\"a\tb\"]", false, XJSON_ERR_UNEXPECTED, 4, "Unexpected symbol 'b' at posit(4)"},
    {"[\"a\nb\"]", false, XJSON_ERR_UNEXPECTED, 4, "Unexpected symbol 'b' at posit(4)"},
    {"[\"\\x\"]", false, XJSON_ERR_UNEXPECTED, 4, "Unexpected symbol '\"' at posit(4)"},
    {"[\"\\u12\"]", false, XJSON_ERR_UNEXPECTED, 7, "Unexpected symbol ']' at posit(7)"},
    {"[\"\\u12G4\"]", false, XJSON_ERR_UNEXPECTED, 7, "Unexpected symbol '4' at posit(7)"},
    {std::string("[\"\\\0\"]", 6), false, XJSON_ERR_UNEXPECTED, 4, "Unexpected symbol '\"' at posit(4)"},
    {"[\"", false, XJSON_ERR_BOUNDS, 2, "Unexpected EOF at posit(2)"},
    {"[\"abc", false, XJSON_ERR_BOUNDS, 5, "Unexpected EOF at posit(5)"},
    {"[\"ab\\", false, XJSON_ERR_BOUNDS, 5, "Unexpected EOF at posit(5)"},
    {"[\"\\u00", false, XJSON_ERR_BOUNDS, 6, "Unexpected EOF at posit(6)"},
    {"{\"a", false, XJSON_ERR_BOUNDS, 3, "Unexpected EOF at posit(3)"},

    /* NUL (and 0xFF) bytes inside the given size. */
    {std::string("[1]\0", 4), false, XJSON_ERR_UNEXPECTED, 3,
     std::string("Unexpected symbol '\0' at posit(3)", 33)},
    {std::string("[\0]", 3), false, XJSON_ERR_UNEXPECTED, 1,
     std::string("Unexpected symbol '\0' at posit(1)", 33)},
    {"[\xFF]", false, XJSON_ERR_UNEXPECTED, 1, "Unexpected symbol '\xFF' at posit(1)"},
    {std::string("{\0}", 3), false, XJSON_ERR_NONE, 1, "Undeclared error"},
    {std::string("{\"a\":1,\0}", 9), false, XJSON_ERR_NONE, 7, "Undeclared error"},
    {std::string("{\"a\":\0}", 7), false, XJSON_ERR_UNEXPECTED, 5,
     std::string("Unexpected symbol '\0' at posit(5)", 33)},

    /* Cut-off documents. */
    {"[", false, XJSON_ERR_BOUNDS, 1, "Unexpected EOF at posit(1)"},
    {"[1", false, XJSON_ERR_BOUNDS, 2, "Unexpected EOF at posit(2)"},
    {"{\"a\":1", false, XJSON_ERR_BOUNDS, 6, "Unexpected EOF at posit(6)"},
    {"{\"a\":[1,2]", false, XJSON_ERR_BOUNDS, 10, "Unexpected EOF at posit(10)"},

    /* Nesting: the root is the first level, the 129th opening bracket crosses the bound. */
    {Nested(XJSON_MAX_DEPTH, "[", "]"), true, XJSON_ERR_NONE, 2 * XJSON_MAX_DEPTH, ""},
    {Nested(XJSON_MAX_DEPTH + 1, "[", "]"), false, XJSON_ERR_INVALID, XJSON_MAX_DEPTH,
     "Invalid item at posit(128)"},
    {Nested(100000, "[", "]"), false, XJSON_ERR_INVALID, XJSON_MAX_DEPTH, "Invalid item at posit(128)"},
    {"{" + Nested(XJSON_MAX_DEPTH, "\"k\":{", "}") + "}", false, XJSON_ERR_INVALID, 1 + 5 * 127 + 4,
     "Invalid item at posit(640)"},
    {Nested(XJSON_MAX_DEPTH - 1, "[", "]").insert(XJSON_MAX_DEPTH - 1, "{}"), true, XJSON_ERR_NONE,
     2 * XJSON_MAX_DEPTH, ""},
};

} // namespace

TEST(JsonParse, AcceptsOrRejectsWithKindPositionAndText) {
    for (const ParseCase &c : kCases) {
        SCOPED_TRACE(testing::PrintToString(c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text));
        xjson_t json;
        testing::internal::CaptureStdout(); /* failures print argument-check lines */
        int nResult = XJSON_Parse(&json, NULL, c.text.data(), c.text.size());
        testing::internal::GetCapturedStdout();

        EXPECT_EQ(c.bOk ? 1 : 0, nResult);
        EXPECT_EQ(c.nError, json.nError);
        EXPECT_EQ(c.bOk ? c.text.size() : c.nPosit, json.nOffset);
        if (c.bOk) {
            EXPECT_NE(nullptr, json.pRootObj);
        } else {
            EXPECT_EQ(nullptr, json.pRootObj);
            EXPECT_EQ(c.error, ErrorStr(&json));
        }
        XJSON_Destroy(&json);
    }
}

TEST(JsonParse, SameTableInAPool) {
    xpool_t *pPool = XPool_Create(0);
    ASSERT_NE(nullptr, pPool);
    for (const ParseCase &c : kCases) {
        SCOPED_TRACE(testing::PrintToString(c.text.size() > 80 ? c.text.substr(0, 80) + "..." : c.text));
        xjson_t json;
        testing::internal::CaptureStdout();
        EXPECT_EQ(c.bOk ? 1 : 0, XJSON_Parse(&json, pPool, c.text.data(), c.text.size()));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.nError, json.nError);
        EXPECT_EQ(c.bOk ? c.text.size() : c.nPosit, json.nOffset);
        XJSON_Destroy(&json);
        XPool_Reset(pPool);
    }
    XPool_Destroy(pPool);
}

TEST(JsonParse, KeepsScalarTextsAsWritten) {
    const char *pText = "{\"s\":\"a\\\"b\\u00e9\xC3\xA9\",\"n\":-0,\"f\":1E+9,\"t\":true,\"z\":null,"
                        "\"a\":[\"\\n\",{}]}";
    xjson_t json;
    ASSERT_EQ(1, XJSON_Parse(&json, NULL, pText, strlen(pText)));
    xjson_obj_t *pRoot = json.pRootObj;
    EXPECT_STREQ("a\\\"b\\u00e9\xC3\xA9", XJSON_GetString(XJSON_GetObject(pRoot, "s")));

    struct Case {
        const char *pName;
        xjson_type_t nType;
        const char *pText;
    };
    for (const Case &c : {Case{"n", XJSON_TYPE_NUMBER, "-0"}, Case{"f", XJSON_TYPE_FLOAT, "1E+9"},
                          Case{"t", XJSON_TYPE_BOOLEAN, "true"}, Case{"z", XJSON_TYPE_NULL, "null"}}) {
        SCOPED_TRACE(c.pName);
        xjson_obj_t *pNode = XJSON_GetObject(pRoot, c.pName);
        ASSERT_NE(nullptr, pNode);
        EXPECT_EQ(c.nType, pNode->nType);
        EXPECT_STREQ(c.pText, (const char *)pNode->pData);
        EXPECT_STREQ(c.pName, pNode->pName);
    }

    xjson_obj_t *pArr = XJSON_GetObject(pRoot, "a");
    ASSERT_EQ(2u, XJSON_GetArrayLength(pArr));
    EXPECT_STREQ("\\n", XJSON_GetString(XJSON_GetArrayItem(pArr, 0)));
    EXPECT_EQ(nullptr, XJSON_GetArrayItem(pArr, 0)->pName);
    EXPECT_EQ(XJSON_TYPE_OBJECT, XJSON_GetArrayItem(pArr, 1)->nType);
    EXPECT_EQ(0, pRoot->nAllowUpdate) << "parsed objects never allow updates";
    EXPECT_EQ(1e9, XJSON_GetFloat(XJSON_GetObject(pRoot, "f")));

    XJSON_Destroy(&json);
    EXPECT_EQ(nullptr, json.pRootObj);
    EXPECT_EQ(nullptr, json.pData);
    EXPECT_EQ(0u, json.nDataSize);
}

TEST(JsonParse, TextNeedsNoTerminator) {
    const char sText[] = {'[', '1', ',', '2', ']', 'x'};
    xjson_t json;
    ASSERT_EQ(1, XJSON_Parse(&json, NULL, sText, 5));
    EXPECT_EQ(2u, XJSON_GetArrayLength(json.pRootObj));
    XJSON_Destroy(&json);
}

TEST(JsonParse, NullTextWithASizeIsInvalid) {
    xjson_t json;
    EXPECT_EQ(0, XJSON_Parse(&json, NULL, NULL, 4));
    EXPECT_EQ(XJSON_ERR_INVALID, json.nError);
    EXPECT_EQ(0, XJSON_Parse(NULL, NULL, "[]", 2));
}

TEST(JsonParse, DestroyKeepsTheErrorKind) {
    xjson_t json;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, XJSON_Parse(&json, NULL, "[1,]", 4));
    testing::internal::GetCapturedStdout();
    XJSON_Destroy(&json);
    EXPECT_EQ(XJSON_ERR_UNEXPECTED, json.nError);
    EXPECT_EQ(0u, XJSON_GetErrorStr(&json, NULL, 8));
    char sBuf[8];
    EXPECT_EQ(0u, XJSON_GetErrorStr(&json, sBuf, 0));
    EXPECT_EQ(7u, XJSON_GetErrorStr(&json, sBuf, sizeof(sBuf))) << "bounded";
}

// A refused text is a status and a position for the caller's one line, never a trail of check
// lines: not where the tokenizer runs off the end, nor from each level a failure passes through.
TEST(JsonParse, RefusalsLeaveTheWhereAndPrintNothing) {
    struct Case {
        std::string text;
        const char *line;
    };
    const Case cases[] = {
        {"[1", "Unexpected EOF at posit(2)"},
        {"[\"", "Unexpected EOF at posit(2)"},
        {"[tru", "Unexpected EOF at posit(4)"},
        {"{\"signalingUrl\": \"wss://h/ws\", ", "Unexpected EOF at posit(31)"},
        {"{\"a\":[[{\"b\":", "Unexpected EOF at posit(12)"},
        {"{\"a\":[1,}", "Unexpected symbol '}' at posit(8)"},
        {"{\"a\":{\"b\":[1 2]}}", "Unexpected symbol '2' at posit(13)"},
        {"{\"a\":1,\"a\":2}", "Duplicate Key at posit(12)"},
        {std::string(1000000, '['), "Invalid item at posit(128)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        xjson_t json;
        testing::internal::CaptureStdout();
        EXPECT_EQ(0, XJSON_Parse(&json, NULL, c.text.data(), c.text.size()));
        EXPECT_EQ("", testing::internal::GetCapturedStdout());
        char sLine[128];
        XJSON_GetErrorStr(&json, sLine, sizeof(sLine));
        EXPECT_STREQ(c.line, sLine);
        EXPECT_EQ(nullptr, json.pRootObj);
    }
}

TEST(JsonParse, SyntaxErrorsInsideTheTextPrintNothingOfTheirOwn) {
    xjson_t json;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, XJSON_Parse(&json, NULL, "[1] x", 5));
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST(JsonParse, TokenizerStepsThroughTokens) {
    const char *pText = " {\"k\" : [12, -1.5e3, true, null]} ";
    xjson_t json;
    XJSON_Init(&json);
    json.pData = pText;
    json.nDataSize = strlen(pText);

    struct Tok {
        xjson_token_type_t nType;
        std::string text;
    };
    std::vector<Tok> expect = {
        {XJSON_TOKEN_LCURLY, "{"},     {XJSON_TOKEN_QUOTE, "k"},    {XJSON_TOKEN_COLON, ":"},
        {XJSON_TOKEN_LSQUARE, "["},    {XJSON_TOKEN_INTEGER, "12"}, {XJSON_TOKEN_COMMA, ","},
        {XJSON_TOKEN_FLOAT, "-1.5e3"}, {XJSON_TOKEN_COMMA, ","},    {XJSON_TOKEN_BOOL, "true"},
        {XJSON_TOKEN_COMMA, ","},      {XJSON_TOKEN_NULL, "null"},  {XJSON_TOKEN_RSQUARE, "]"},
        {XJSON_TOKEN_RCURLY, "}"}};
    for (const Tok &t : expect) {
        SCOPED_TRACE(t.text);
        ASSERT_EQ(1, XJSON_GetNextToken(&json));
        EXPECT_EQ(t.nType, json.lastToken.nType);
        EXPECT_EQ(t.text, std::string(json.lastToken.pData, json.lastToken.nLength));
    }
    EXPECT_EQ(strlen(pText) - 1, json.nOffset);

    testing::internal::CaptureStdout();
    EXPECT_EQ(0, XJSON_GetNextToken(&json));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(XJSON_TOKEN_EOF, json.lastToken.nType);
    EXPECT_EQ(XJSON_ERR_BOUNDS, json.nError);
}

TEST(JsonParse, FailedTokenReadLeavesTheTokenCleared) {
    struct FailCase {
        const char *pText; /* a good token, then one that fails */
        xjson_token_type_t nType;
        xjson_error_t eError;
    };
    for (const FailCase &c : {FailCase{"[ ", XJSON_TOKEN_EOF, XJSON_ERR_BOUNDS},
                              FailCase{"[\"a", XJSON_TOKEN_INVALID, XJSON_ERR_BOUNDS},
                              FailCase{"[\"\\x\"", XJSON_TOKEN_INVALID, XJSON_ERR_UNEXPECTED},
                              FailCase{"[01", XJSON_TOKEN_INVALID, XJSON_ERR_UNEXPECTED},
                              FailCase{"[nul]", XJSON_TOKEN_INVALID, XJSON_ERR_UNEXPECTED},
                              FailCase{"[#", XJSON_TOKEN_INVALID, XJSON_ERR_UNEXPECTED}}) {
        SCOPED_TRACE(c.pText);
        xjson_t json;
        XJSON_Init(&json);
        json.pData = c.pText;
        json.nDataSize = strlen(c.pText);
        ASSERT_EQ(1, XJSON_GetNextToken(&json));
        ASSERT_EQ(XJSON_TOKEN_LSQUARE, json.lastToken.nType);

        testing::internal::CaptureStdout();
        EXPECT_EQ(0, XJSON_GetNextToken(&json));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.nType, json.lastToken.nType);
        EXPECT_EQ(nullptr, json.lastToken.pData);
        EXPECT_EQ(0u, json.lastToken.nLength);
        EXPECT_EQ(c.eError, json.nError);
    }
}

TEST(JsonParse, EndTokenHasNoText) {
    const char aText[] = {'[', '\0', ']'};
    xjson_t json;
    XJSON_Init(&json);
    json.pData = aText;
    json.nDataSize = sizeof(aText);
    ASSERT_EQ(1, XJSON_GetNextToken(&json));
    ASSERT_EQ(1, XJSON_GetNextToken(&json));
    EXPECT_EQ(XJSON_TOKEN_EOF, json.lastToken.nType);
    EXPECT_EQ(nullptr, json.lastToken.pData);
    EXPECT_EQ(0u, json.lastToken.nLength);
}

TEST(JsonParse, FromStrFormatsAndParses) {
    xjson_obj_t *pRoot = XJSON_FromStr(NULL, "{\"id\":%d,\"name\":\"%s\"}", 7, "dev");
    ASSERT_NE(nullptr, pRoot);
    EXPECT_EQ(7, XJSON_GetInt(XJSON_GetObject(pRoot, "id")));
    EXPECT_STREQ("dev", XJSON_GetString(XJSON_GetObject(pRoot, "name")));
    XJSON_FreeObject(pRoot);

    xpool_t *pPool = XPool_Create(0);
    pRoot = XJSON_FromStr(pPool, "[%s]", "1,2");
    ASSERT_NE(nullptr, pRoot);
    EXPECT_EQ(2u, XJSON_GetArrayLength(pRoot));
    XJSON_FreeObject(pRoot);
    XPool_Destroy(pPool);

    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, XJSON_FromStr(NULL, "[%s", "1"));
    EXPECT_EQ(nullptr, XJSON_FromStr(NULL, "%s", ""));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("XJSON_FromStr()")) << out;
}

namespace {

/* The same records as the builders make them: maps slot by slot (status, key, member), arrays with
 * the same capacity and item records, scalars with the same text. Only where the map or array
 * record itself was allocated differs. */
void ExpectSameRecords(xjson_obj_t *pParsed, xjson_obj_t *pBuilt) {
    ASSERT_NE(nullptr, pParsed);
    ASSERT_NE(nullptr, pBuilt);
    ASSERT_EQ(pBuilt->nType, pParsed->nType);
    EXPECT_EQ(pBuilt->nAllowUpdate, pParsed->nAllowUpdate);
    EXPECT_EQ(pBuilt->nAllowLinter, pParsed->nAllowLinter);
    EXPECT_EQ(pBuilt->nAllocated, pParsed->nAllocated);
    EXPECT_EQ(pBuilt->pPool, pParsed->pPool);
    EXPECT_EQ(pBuilt->pName == NULL, pParsed->pName == NULL);
    if (pBuilt->pName != NULL) {
        EXPECT_STREQ(pBuilt->pName, pParsed->pName);
    }

    if (pBuilt->nType == XJSON_TYPE_OBJECT) {
        xmap_t *pA = (xmap_t *)pParsed->pData, *pB = (xmap_t *)pBuilt->pData;
        ASSERT_EQ(pB->nTableSize, pA->nTableSize);
        EXPECT_EQ(pB->nCount, pA->nCount);
        EXPECT_EQ(pB->nDeleted, pA->nDeleted);
        EXPECT_EQ(pB->bAllowUpdate, pA->bAllowUpdate);
        EXPECT_FALSE(pA->bAlloc) << "a parsed map's record lives in its node's block";
        EXPECT_EQ(pB->eHashType, pA->eHashType);
        EXPECT_EQ(pB->clearCb, pA->clearCb);
        EXPECT_EQ(pB->pPool, pA->pPool);
        for (uint32_t i = 0; i < pB->nTableSize; i++) {
            SCOPED_TRACE(i);
            ASSERT_EQ(pB->pPairs[i].eStatus, pA->pPairs[i].eStatus);
            if (pB->pPairs[i].eStatus != XMAP_PAIR_USED) continue;
            EXPECT_STREQ(pB->pPairs[i].pKey, pA->pPairs[i].pKey);
            EXPECT_EQ(((xjson_obj_t *)pA->pPairs[i].pData)->pName, pA->pPairs[i].pKey)
                << "the member's own name";
            ExpectSameRecords((xjson_obj_t *)pA->pPairs[i].pData, (xjson_obj_t *)pB->pPairs[i].pData);
        }
    } else if (pBuilt->nType == XJSON_TYPE_ARRAY) {
        xarray_t *pA = (xarray_t *)pParsed->pData, *pB = (xarray_t *)pBuilt->pData;
        EXPECT_EQ(pB->nSize, pA->nSize);
        ASSERT_EQ(pB->nUsed, pA->nUsed);
        EXPECT_EQ(pB->eStatus, pA->eStatus);
        EXPECT_EQ(pB->nFixed, pA->nFixed);
        EXPECT_EQ(0, pA->nAlloc) << "a parsed array's record lives in its node's block";
        EXPECT_EQ(pB->nHasPool, pA->nHasPool);
        EXPECT_EQ(pB->clearCb, pA->clearCb);
        EXPECT_EQ(pB->pPool, pA->pPool);
        for (size_t i = 0; i < pB->nUsed; i++) {
            SCOPED_TRACE(i);
            xarray_data_t *pItemA = XArray_Get(pA, i), *pItemB = XArray_Get(pB, i);
            EXPECT_EQ(pItemB->nSize, pItemA->nSize);
            EXPECT_EQ(pItemB->nKey, pItemA->nKey);
            EXPECT_EQ(pItemB->pPool, pItemA->pPool);
            ExpectSameRecords((xjson_obj_t *)pItemA->pData, (xjson_obj_t *)pItemB->pData);
        }
    } else {
        EXPECT_STREQ((const char *)pBuilt->pData, (const char *)pParsed->pData);
    }
}

/* Parses the text (into the pool, when there is one) and holds its tree to the built one, then
 * frees both. */
void ExpectParsedAsBuilt(const std::string &text, xpool_t *pPool, xjson_obj_t *pBuilt) {
    xjson_t json;
    ASSERT_EQ(1, XJSON_Parse(&json, pPool, text.data(), text.size()));
    ExpectSameRecords(json.pRootObj, pBuilt);
    XJSON_Destroy(&json);
    XJSON_FreeObject(pBuilt);
}

/* nMembers names, some of them sharing home slots at every table size (k0, k2, k4 ... collide
 * often in small tables), each holding its index. */
std::string NumberedObject(size_t nMembers, const char *pPrefix) {
    std::string text = "{";
    for (size_t i = 0; i < nMembers; i++)
        text += (i ? ",\"" : "\"") + std::string(pPrefix) + std::to_string(i) + "\":" + std::to_string(i);
    return text + "}";
}

} // namespace

TEST(JsonParse, ObjectsHoldTheMapOfPutsInTextOrder) {
    /* Sizes around every growth of a 2-slot map (3, 4, 6, 12, 23, 45, 90 members) and beyond. */
    for (size_t nMembers : {0, 1, 2, 3, 4, 5, 6, 7, 11, 12, 22, 23, 45, 46, 90, 91, 300}) {
        for (const char *pPrefix : {"k", "member-", ""}) {
            SCOPED_TRACE(std::to_string(nMembers) + " members named " + pPrefix + "N");
            for (bool bPool : {false, true}) {
                xpool_t *pPool = bPool ? XPool_Create(0) : NULL;
                xjson_obj_t *pBuilt = XJSON_NewObject(pPool, NULL, 0);
                ASSERT_NE(nullptr, pBuilt);
                for (size_t i = 0; i < nMembers; i++)
                    ASSERT_EQ(XJSON_ERR_NONE,
                              XJSON_AddInt(pBuilt, (pPrefix + std::to_string(i)).c_str(), (int)i));

                ExpectParsedAsBuilt(NumberedObject(nMembers, pPrefix), pPool, pBuilt);
                if (pPool != NULL) XPool_Destroy(pPool);
            }
        }
    }
}

TEST(JsonParse, MembersOfEveryKindTakeTheSlotsOfPutsInTextOrder) {
    /* Scalars, empty and filled containers side by side: each member is put in text order whatever
     * its kind, so the table is the one the builders make, through every growth. The names all
     * share their home slot in tables of up to 256 slots, so that any two members put in the other
     * order swap their slots. */
    xmap_t homes;
    ASSERT_EQ(1, XMap_Init(&homes, NULL, 256));
    const int nHome = XMap_HashFNV(&homes, "m0");
    std::vector<std::string> names;
    for (size_t i = 0; names.size() < 300; i++) {
        std::string name = "m" + std::to_string(i);
        if (XMap_HashFNV(&homes, name.c_str()) == nHome) names.push_back(name);
    }
    XMap_Destroy(&homes);
    for (size_t nMembers : {5, 23, 46, 300}) {
        SCOPED_TRACE(std::to_string(nMembers) + " members");
        xjson_obj_t *pBuilt = XJSON_NewObject(NULL, NULL, 0);
        ASSERT_NE(nullptr, pBuilt);
        std::string text = "{";
        for (size_t i = 0; i < nMembers; i++) {
            const std::string &name = names[i];
            text += (i ? ",\"" : "\"") + name + "\":";
            switch (i % 5) {
                case 0:
                    text += std::to_string(i);
                    ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddInt(pBuilt, name.c_str(), (int)i));
                    break;
                case 1:
                    text += "{}";
                    ASSERT_NE(nullptr, XJSON_GetOrCreateObject(pBuilt, name.c_str(), 0));
                    break;
                case 2:
                    text += "\"s\"";
                    ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddString(pBuilt, name.c_str(), "s"));
                    break;
                case 3:
                    text += "[1]";
                    ASSERT_EQ(XJSON_ERR_NONE,
                              XJSON_AddInt(XJSON_GetOrCreateArray(pBuilt, name.c_str(), 0), NULL, 1));
                    break;
                default:
                    text += "{\"a\":null}";
                    ASSERT_EQ(XJSON_ERR_NONE,
                              XJSON_AddNull(XJSON_GetOrCreateObject(pBuilt, name.c_str(), 0), "a"));
                    break;
            }
        }
        text += "}";
        ExpectParsedAsBuilt(text, NULL, pBuilt);
    }
}

// Empty objects and arrays, blank or not inside, as items, as members and nested, are the records
// the builders make; they take members afterwards, a second empty member of a name is refused at
// its closing bracket, and freeing the whole tree gives everything back (checked by the sanitizers).
TEST(JsonParse, WideObjectsRefuseDuplicatesAndChangeLikeBuiltOnes) {
    /* Objects whose maps grow through many tables, nested in each other and in a long array: a repeated name
     * is found wherever it falls, what was read is freed (LSan), and a parsed wide object is read, grown and
     * shrunk as a built one. */
    std::string wide = NumberedObject(300, "m");
    std::string text = "{\"list\":[";
    for (int i = 0; i < 70; i++) text += (i ? "," : "") + wide;
    text += "],\"inner\":" + wide + "," + wide.substr(1, wide.size() - 2) + "}";
    for (bool bPool : {false, true}) {
        SCOPED_TRACE(bPool ? "pool" : "heap");
        xpool_t *pPool = bPool ? XPool_Create(0) : NULL;
        xjson_t json;
        ASSERT_EQ(1, XJSON_Parse(&json, pPool, text.data(), text.size()));
        xjson_obj_t *pRoot = json.pRootObj;
        EXPECT_EQ(302, XMap_UsedSize((xmap_t *)pRoot->pData));
        EXPECT_EQ(512u, ((xmap_t *)pRoot->pData)->nTableSize);
        xjson_obj_t *pInner = XJSON_GetObject(pRoot, "inner");
        for (int i = 0; i < 300; i++) {
            std::string name = "m" + std::to_string(i);
            ASSERT_EQ(i, XJSON_GetInt(XJSON_GetObject(pRoot, name.c_str()))) << name;
            ASSERT_EQ(i, XJSON_GetInt(XJSON_GetObject(XJSON_GetArrayItem(XJSON_GetObject(pRoot, "list"), 69),
                                                      name.c_str())))
                << name;
        }
        for (int i = 300; i < 700; i++)
            ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddInt(pInner, ("m" + std::to_string(i)).c_str(), i));
        EXPECT_EQ(1024u, ((xmap_t *)pInner->pData)->nTableSize);
        for (int i = 0; i < 700; i += 2)
            ASSERT_EQ(1, XMap_Remove((xmap_t *)pInner->pData, ("m" + std::to_string(i)).c_str()));
        EXPECT_EQ(350, XMap_UsedSize((xmap_t *)pInner->pData));
        EXPECT_EQ(699, XJSON_GetInt(XJSON_GetObject(pInner, "m699")));
        EXPECT_EQ(nullptr, XJSON_GetObject(pInner, "m698"));
        pRoot->nAllowUpdate = 1;
        ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddNull(pRoot, "list"));
        XJSON_Destroy(&json);

        struct Case {
            std::string text;
            size_t nPosit; /* just after the repeated member's value */
        };
        std::string head = wide.substr(0, wide.size() - 1);
        for (const Case &c :
             {Case{head + ",\"m7\":1}", head.size() + 7}, Case{head + ",\"m299\":{}}", head.size() + 9},
              Case{"[" + wide + "," + head + ",\"m0\":[1]}]", wide.size() + head.size() + 10},
              Case{"{\"a\":" + head + ",\"m150\":\"x\"}}", head.size() + 16}}) {
            SCOPED_TRACE(c.text.substr(c.text.size() - 12));
            EXPECT_EQ(0, XJSON_Parse(&json, pPool, c.text.data(), c.text.size()));
            EXPECT_EQ(XJSON_ERR_EXITS, json.nError);
            EXPECT_EQ(c.nPosit, json.nOffset);
            EXPECT_EQ(nullptr, json.pRootObj);
        }
        if (pPool != NULL) XPool_Destroy(pPool);
    }
}

// A repeated name is the failure reported even when the text goes wrong right after its value:
// the position and the token are the ones the parse had just after that value, in a small object
// and in one that has grown its table, whatever fault follows.
TEST(JsonParse, ARepeatedNameIsReportedBeforeTheFaultThatFollowsIt) {
    const std::string wide = NumberedObject(300, "m");
    const std::string heads[] = {"{\"a\":1,\"a\":\"xy\"", wide.substr(0, wide.size() - 1) + ",\"m7\":\"xy\""};
    const std::string tails[] = {"}",      ",",       ",}",   " x}", "]",        "",
                                 ",\"b\"", ",\"b\":", ",\"b", ", 1", ",\"b\":{", std::string(",\0", 2)};
    for (const std::string &head : heads) {
        for (const std::string &tail : tails) {
            std::string text = head + tail;
            SCOPED_TRACE(text.substr(text.size() - 12));
            xjson_t json;
            EXPECT_EQ(0, XJSON_Parse(&json, NULL, text.data(), text.size()));
            EXPECT_EQ(XJSON_ERR_EXITS, json.nError);
            EXPECT_EQ(head.size(), json.nOffset);
            EXPECT_EQ(XJSON_TOKEN_QUOTE, json.lastToken.nType);
            EXPECT_NE(nullptr, json.lastToken.pData);
            if (json.lastToken.pData != nullptr) {
                EXPECT_EQ("xy", std::string(json.lastToken.pData, json.lastToken.nLength));
            }
            EXPECT_EQ(nullptr, json.pRootObj);
        }
    }

    // A fault before any name repeats is reported as it is.
    std::string text = "{\"a\":1,\"b\":2,}";
    xjson_t json;
    EXPECT_EQ(0, XJSON_Parse(&json, NULL, text.data(), text.size()));
    EXPECT_EQ(XJSON_ERR_UNEXPECTED, json.nError);
    EXPECT_EQ(13u, json.nOffset);
}

TEST(JsonParse, EmptyContainersAreTheBuildersOnes) {
    const char *pText = "[{}, [], { }, [ \n\t], {\"o\": {}, \"a\": [], \"n\": {\"e\": [ ]}}, [[], [{}]]]";
    for (bool bPool : {false, true}) {
        SCOPED_TRACE(bPool ? "pool" : "heap");
        xpool_t *pPool = bPool ? XPool_Create(0) : NULL;
        xjson_obj_t *pBuilt = XJSON_NewArray(pPool, NULL, 0);
        ASSERT_NE(nullptr, pBuilt);
        for (int i = 0; i < 2; i++) {
            ASSERT_NE(nullptr, XJSON_GetOrCreateObject(pBuilt, NULL, 0));
            ASSERT_NE(nullptr, XJSON_GetOrCreateArray(pBuilt, NULL, 0));
        }
        xjson_obj_t *pObj = XJSON_GetOrCreateObject(pBuilt, NULL, 0);
        ASSERT_NE(nullptr, XJSON_GetOrCreateObject(pObj, "o", 0));
        ASSERT_NE(nullptr, XJSON_GetOrCreateArray(pObj, "a", 0));
        ASSERT_NE(nullptr, XJSON_GetOrCreateArray(XJSON_GetOrCreateObject(pObj, "n", 0), "e", 0));
        xjson_obj_t *pArr = XJSON_GetOrCreateArray(pBuilt, NULL, 0);
        ASSERT_NE(nullptr, XJSON_GetOrCreateArray(pArr, NULL, 0));
        ASSERT_NE(nullptr, XJSON_GetOrCreateObject(XJSON_GetOrCreateArray(pArr, NULL, 0), NULL, 0));

        xjson_t json;
        ASSERT_EQ(1, XJSON_Parse(&json, pPool, pText, strlen(pText)));
        ExpectSameRecords(json.pRootObj, pBuilt);

        // The parsed empties grow out of their blocks like any other.
        xjson_obj_t *pEmpty = XJSON_GetArrayItem(json.pRootObj, 0);
        xjson_obj_t *pList = XJSON_GetArrayItem(json.pRootObj, 1);
        for (int i = 0; i < 20; i++) {
            ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddInt(pEmpty, ("m" + std::to_string(i)).c_str(), i));
            ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddInt(pList, NULL, i));
        }
        EXPECT_EQ(19, XJSON_GetInt(XJSON_GetObject(pEmpty, "m19")));
        EXPECT_EQ(20u, XJSON_GetArrayLength(pList));
        XJSON_RemoveArrayItem(json.pRootObj, 2);
        EXPECT_EQ(5u, XJSON_GetArrayLength(json.pRootObj));

        XJSON_Destroy(&json);
        XJSON_FreeObject(pBuilt);
        if (pPool != NULL) XPool_Destroy(pPool);
    }

    struct Case {
        const char *text;
        const char *line;
    };
    for (const Case &c :
         {Case{"{\"a\": 1, \"a\": {}}", "Duplicate Key at posit(15)"},
          Case{"{\"a\": [], \"a\": [ ]}", "Duplicate Key at posit(17)"},
          Case{"[{}, {]", "Unexpected symbol ']' at posit(6)"},
          Case{"[[] []]", "Unexpected symbol '[' at posit(4)"}, Case{"[{}", "Unexpected EOF at posit(3)"}}) {
        SCOPED_TRACE(c.text);
        xjson_t json;
        EXPECT_EQ(0, XJSON_Parse(&json, NULL, c.text, strlen(c.text)));
        char sLine[64];
        XJSON_GetErrorStr(&json, sLine, sizeof(sLine));
        EXPECT_STREQ(c.line, sLine);
    }
}

TEST(JsonParse, EmptyObjectsShareNoTableWithEachOther) {
    /* A parsed empty object has no table of its own until its first member: members added to one
     * never show in another, its map grows 2, 4, 8 as a built one does, and freeing it, full or still
     * empty, gives back only what it took (ASan). The root too may be an empty object. */
    const char *pText = "[{}, {}, {\"in\": {}}, {}]";
    for (bool bPool : {false, true}) {
        SCOPED_TRACE(bPool ? "pool" : "heap");
        xpool_t *pPool = bPool ? XPool_Create(0) : NULL;
        xjson_t json;
        ASSERT_EQ(1, XJSON_Parse(&json, pPool, pText, strlen(pText)));
        xjson_obj_t *pRoot = json.pRootObj;
        xjson_obj_t *pFirst = XJSON_GetArrayItem(pRoot, 0);
        xjson_obj_t *pInner = XJSON_GetObject(XJSON_GetArrayItem(pRoot, 2), "in");
        ASSERT_NE(nullptr, pInner);

        ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddString(pFirst, "alg", "HS256"));
        ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddString(pFirst, "typ", "JWT"));
        EXPECT_EQ(2u, ((xmap_t *)pFirst->pData)->nTableSize);
        EXPECT_EQ("{\"typ\":\"JWT\",\"alg\":\"HS256\"}", Dump(pFirst));
        ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddInt(pFirst, "n", 1));
        EXPECT_EQ(4u, ((xmap_t *)pFirst->pData)->nTableSize);
        ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddNull(pInner, "z"));

        EXPECT_EQ(nullptr, XJSON_GetObject(XJSON_GetArrayItem(pRoot, 1), "alg"));
        EXPECT_EQ(nullptr, XJSON_GetObject(XJSON_GetArrayItem(pRoot, 3), "z"));
        EXPECT_EQ(nullptr, XJSON_GetObjects(XJSON_GetArrayItem(pRoot, 3)));
        EXPECT_EQ("[{\"alg\":\"HS256\",\"typ\":\"JWT\",\"n\":1},{},{\"in\":{\"z\":null}},{}]", Dump(pRoot));
        XJSON_RemoveArrayItem(pRoot, 1);
        XJSON_RemoveArrayItem(pRoot, 0);
        XJSON_Destroy(&json);

        ASSERT_EQ(1, XJSON_Parse(&json, pPool, " { } ", 5));
        EXPECT_EQ("{}", Dump(json.pRootObj));
        ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddBool(json.pRootObj, "ok", 1));
        EXPECT_EQ("{\"ok\":true}", Dump(json.pRootObj));
        XJSON_Destroy(&json);
        if (pPool != NULL) XPool_Destroy(pPool);
    }
}

TEST(JsonParse, ArraysHoldTheArrayOfAppends) {
    for (size_t nItems : {0, 1, 2, 3, 4, 5, 8, 9, 64, 65, 1000}) {
        SCOPED_TRACE(nItems);
        xjson_obj_t *pBuilt = XJSON_NewArray(NULL, NULL, 0);
        ASSERT_NE(nullptr, pBuilt);
        std::string text = "[";
        for (size_t i = 0; i < nItems; i++) {
            /* Every third item a container, so that nested levels sit between the items. */
            if (i % 3 == 2) {
                xjson_obj_t *pObj = XJSON_GetOrCreateObject(pBuilt, NULL, 0);
                ASSERT_NE(nullptr, pObj);
                ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddBool(pObj, "b", 1));
                xjson_obj_t *pInner = XJSON_GetOrCreateArray(pObj, "a", 0);
                ASSERT_NE(nullptr, pInner);
                ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddNull(pInner, NULL));
                text += i ? ",{\"b\":true,\"a\":[null]}" : "{\"b\":true,\"a\":[null]}";
            } else {
                ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddString(pBuilt, NULL, ("s" + std::to_string(i)).c_str()));
                text += (i ? ",\"s" : "\"s") + std::to_string(i) + "\"";
            }
        }
        text += "]";

        ExpectParsedAsBuilt(text, NULL, pBuilt);
    }
}

TEST(JsonParse, LongArraysInsideLongArraysHoldTheArraysOfAppends) {
    /* Long arrays nested in long arrays, beside short ones, in either mode: the same records as
     * the appends make; refused after many items, everything read so far is freed (LSan). */
    for (bool bPool : {false, true}) {
        SCOPED_TRACE(bPool ? "pool" : "heap");
        xpool_t *pPool = bPool ? XPool_Create(0) : NULL;
        xjson_obj_t *pBuilt = XJSON_NewArray(pPool, NULL, 0);
        ASSERT_NE(nullptr, pBuilt);
        std::string text = "[";
        for (size_t i = 0; i < 130; i++) {
            xjson_obj_t *pInner = XJSON_GetOrCreateArray(pBuilt, NULL, 0);
            ASSERT_NE(nullptr, pInner);
            text += i ? ",[" : "[";
            size_t nItems = i % 3 == 0 ? 200 : i % 3 == 1 ? 64 : 65;
            for (size_t j = 0; j < nItems; j++) {
                ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddInt(pInner, NULL, (int)j));
                text += (j ? "," : "") + std::to_string(j);
            }
            text += "]";
        }
        text += "]";

        xjson_t json;
        ASSERT_EQ(1, XJSON_Parse(&json, pPool, text.data(), text.size()));
        ExpectSameRecords(json.pRootObj, pBuilt);
        ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddNull(XJSON_GetArrayItem(json.pRootObj, 0), NULL));
        XJSON_RemoveArrayItem(json.pRootObj, 3);
        EXPECT_EQ(129u, XJSON_GetArrayLength(json.pRootObj));
        XJSON_Destroy(&json);
        XJSON_FreeObject(pBuilt);

        struct Tail {
            const char *text;
            size_t nFromEnd; /* the error position, counted back from the end */
        };
        for (const Tail &t : {Tail{",]", 1}, Tail{",[1,]]", 2}, Tail{",{\"a\":[1,2,}]", 2}}) {
            SCOPED_TRACE(t.text);
            std::string bad = text.substr(0, text.size() - 1) + t.text;
            EXPECT_EQ(0, XJSON_Parse(&json, pPool, bad.data(), bad.size()));
            EXPECT_EQ(XJSON_ERR_UNEXPECTED, json.nError);
            EXPECT_EQ(bad.size() - t.nFromEnd, json.nOffset);
            EXPECT_EQ(nullptr, json.pRootObj);
        }
        if (pPool != NULL) XPool_Destroy(pPool);
    }
}

namespace {

/* nItems numbers in an array, every seventh one inside an object inside an array, as the writer
 * gives it back (one member per object, so the text order is the slot order). */
std::string MixedArray(size_t nItems) {
    std::string text = "[";
    for (size_t i = 0; i < nItems; i++) {
        text += i ? "," : "";
        text += i % 7 == 6 ? "{\"a\":[" + std::to_string(i) + "]}" : std::to_string(i);
    }
    return text + "]";
}

/* Texts of every size in turn, each after one smaller or larger, one of them refused halfway: no
 * parse leaves anything of its text to the next. */
void ParseInTurn() {
    struct Turn {
        std::string text;
        size_t nRefusedAt; /* 0: accepted */
    };
    std::string cut = MixedArray(3000);
    cut.insert(cut.size() - 1, ",");
    const Turn turns[] = {
        {MixedArray(5000), 0}, {"[1]", 0},           {Nested(60, "{\"d\":[", "]}"), 0},
        {cut, cut.size() - 1}, {MixedArray(200), 0}, {MixedArray(20000), 0},
        {MixedArray(70), 0},
    };
    for (int nRound = 0; nRound < 2; nRound++) {
        for (const Turn &t : turns) {
            SCOPED_TRACE(t.text.size());
            xjson_t json;
            if (t.nRefusedAt) {
                EXPECT_EQ(0, XJSON_Parse(&json, NULL, t.text.data(), t.text.size()));
                EXPECT_EQ(XJSON_ERR_UNEXPECTED, json.nError);
                EXPECT_EQ(t.nRefusedAt, json.nOffset);
                continue;
            }
            ASSERT_EQ(1, XJSON_Parse(&json, NULL, t.text.data(), t.text.size()));
            EXPECT_EQ(t.text, Dump(json.pRootObj));
            XJSON_Destroy(&json);
        }
    }
}

} // namespace

TEST(JsonParse, ParsesInTurnGiveEachTextItsOwnTree) {
    ParseInTurn();
    /* Two threads at once: each parse has slots of its own. */
    std::thread other(ParseInTurn);
    ParseInTurn();
    other.join();
}

TEST(JsonParse, LongParsedArraysFreeEveryItemTheyHold) {
    /* A parsed array whose table is large, in either mode, holding parsed items and items appended
     * after the parse (with item records of their own), as the root and as a named member: every
     * block is freed once (ASan, LSan). */
    for (bool bPool : {false, true}) {
        SCOPED_TRACE(bPool ? "pool" : "heap");
        xpool_t *pPool = bPool ? XPool_Create(0) : NULL;
        std::string text = MixedArray(9000);
        xjson_t json;
        ASSERT_EQ(1, XJSON_Parse(&json, pPool, text.data(), text.size()));
        xjson_obj_t *pRoot = json.pRootObj;
        ASSERT_EQ(16384u, ((xarray_t *)pRoot->pData)->nSize);

        /* Appends within the table's room keep it in the node's block. */
        ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddString(pRoot, NULL, "tail"));
        xjson_obj_t *pList = XJSON_GetOrCreateArray(pRoot, NULL, 0);
        ASSERT_NE(nullptr, pList);
        ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddInt(pList, NULL, 1));
        ASSERT_EQ(9002u, XJSON_GetArrayLength(pRoot));
        EXPECT_EQ(16384u, ((xarray_t *)pRoot->pData)->nSize);
        EXPECT_EQ(text.substr(0, text.size() - 1) + ",\"tail\",[1]]", Dump(pRoot));

        /* The same as a member, whose name goes with it. */
        std::string named = "{\"list\":" + text + "}";
        xjson_t outer;
        ASSERT_EQ(1, XJSON_Parse(&outer, pPool, named.data(), named.size()));
        EXPECT_EQ(named, Dump(outer.pRootObj));

        XJSON_Destroy(&outer);
        XJSON_Destroy(&json);
        if (pPool != NULL) XPool_Destroy(pPool);
    }
}

TEST(JsonParse, ParsedNodesAreFreedByEveryPathThatFreesANode) {
    const char *pText =
        "{\"keep\":\"k\",\"old\":{\"deep\":[1,{\"x\":\"y\"}]},\"list\":[\"a\",{\"b\":2},[3],\"c\"],"
        "\"num\":7}";
    xjson_t json;
    ASSERT_EQ(1, XJSON_Parse(&json, NULL, pText, strlen(pText)));
    xjson_obj_t *pRoot = json.pRootObj;

    /* Replacing members frees the parsed ones (a scalar and a whole subtree). */
    pRoot->nAllowUpdate = 1;
    ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddString(pRoot, "old", "new"));
    ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddU32(pRoot, "num", 8));
    EXPECT_STREQ("new", XJSON_GetString(XJSON_GetObject(pRoot, "old")));
    EXPECT_EQ(8u, XJSON_GetU32(XJSON_GetObject(pRoot, "num")));

    /* Removing items frees a scalar, an object and an array. */
    xjson_obj_t *pList = XJSON_GetObject(pRoot, "list");
    EXPECT_EQ(0, XJSON_RemoveArrayItem(pList, 0));
    EXPECT_EQ(0, XJSON_RemoveArrayItem(pList, 0));
    EXPECT_EQ(0, XJSON_RemoveArrayItem(pList, 0));
    ASSERT_EQ(1u, XJSON_GetArrayLength(pList));
    EXPECT_STREQ("c", XJSON_GetString(XJSON_GetArrayItem(pList, 0)));

    /* A parsed tree grows like a built one. */
    xjson_obj_t *pMore = XJSON_GetOrCreateObject(pRoot, "more", 1);
    ASSERT_NE(nullptr, pMore);
    ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddInt(pList, NULL, 4));
    EXPECT_STREQ("k", XJSON_GetString(XJSON_GetObject(pRoot, "keep")));

    size_t nLength = 0;
    char *pOut = XJSON_DumpObj(pRoot, 0, &nLength);
    ASSERT_NE(nullptr, pOut);
    xjson_t again;
    EXPECT_EQ(1, XJSON_Parse(&again, NULL, pOut, nLength));
    XJSON_Destroy(&again);
    free(pOut);

    /* A detached member is freed on its own (ASan checks that nothing is freed twice or left). */
    xjson_t other;
    ASSERT_EQ(1, XJSON_Parse(&other, NULL, "{\"m\":[\"z\"]}", 11));
    xjson_obj_t *pItem = XJSON_GetArrayItem(XJSON_GetObject(other.pRootObj, "m"), 0);
    xarray_data_t *pRecord = XArray_Remove((xarray_t *)XJSON_GetObject(other.pRootObj, "m")->pData, 0);
    ASSERT_NE(nullptr, pRecord);
    XArray_FreeData(pRecord);
    XJSON_FreeObject(pItem);
    XJSON_Destroy(&other);
    XJSON_Destroy(&json);
}

TEST(JsonParse, ParsedContainersChangeLikeBuiltOnes) {
    /* A parsed object or array keeps its table in its node's block and every array item its item
     * record in its own: growing past those tables, shrinking, moving an item to another array and
     * freeing nodes one by one must work as on a built tree (ASan: nothing freed twice, freed from
     * inside a block, or touched after its free). */
    const char *pText = "{\"list\":[\"a\",{\"b\":[2,3]},[4],\"c\"],\"obj\":{\"x\":1,\"y\":2}}";
    for (bool bPool : {false, true}) {
        SCOPED_TRACE(bPool ? "pool" : "heap");
        xpool_t *pPool = bPool ? XPool_Create(0) : NULL;
        xjson_t json;
        ASSERT_EQ(1, XJSON_Parse(&json, pPool, pText, strlen(pText)));
        xjson_obj_t *pRoot = json.pRootObj;
        xjson_obj_t *pList = XJSON_GetObject(pRoot, "list");
        xjson_obj_t *pObj = XJSON_GetObject(pRoot, "obj");

        for (int i = 0; i < 40; i++) {
            ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddInt(pList, NULL, i));
            ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddInt(pObj, ("m" + std::to_string(i)).c_str(), i));
        }
        EXPECT_EQ(44u, XJSON_GetArrayLength(pList));
        EXPECT_EQ(42, XMap_UsedSize((xmap_t *)pObj->pData));
        EXPECT_EQ(2, XJSON_GetInt(XJSON_GetObject(pObj, "y")));
        EXPECT_EQ(39, XJSON_GetInt(XJSON_GetArrayItem(pList, 43)));
        while (XJSON_GetArrayLength(pList) > 4) XJSON_RemoveArrayItem(pList, 4);
        EXPECT_EQ(16u, ((xarray_t *)pList->pData)->nSize) << "shrunk again";

        /* The item [4] goes into the array of another item, its parsed record left behind. */
        xarray_data_t *pRecord = XArray_Remove((xarray_t *)pList->pData, 2);
        ASSERT_NE(nullptr, pRecord);
        xjson_obj_t *pMoved = (xjson_obj_t *)pRecord->pData;
        XArray_FreeData(pRecord);
        xjson_obj_t *pInner = XJSON_GetObject(XJSON_GetArrayItem(pList, 1), "b");
        ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddObject(pInner, pMoved));
        ASSERT_EQ(3u, XJSON_GetArrayLength(pInner));
        EXPECT_EQ(4, XJSON_GetInt(XJSON_GetArrayItem(XJSON_GetArrayItem(pInner, 2), 0)));

        size_t nLength = 0;
        char *pOut = XJSON_DumpObj(pList, 0, &nLength);
        ASSERT_NE(nullptr, pOut);
        EXPECT_EQ("\"list\":[\"a\",{\"b\":[2,3,[4]]},\"c\"]", std::string(pOut, nLength));
        xfree(pPool, pOut);

        /* A grown parsed object replaced, a parsed item holding the moved one removed. */
        pRoot->nAllowUpdate = 1;
        ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddString(pRoot, "obj", "gone"));
        EXPECT_EQ(0, XJSON_RemoveArrayItem(pList, 1));
        EXPECT_STREQ("c", XJSON_GetString(XJSON_GetArrayItem(pList, 1)));
        XJSON_Destroy(&json);
        if (pPool != NULL) XPool_Destroy(pPool);
    }
}

TEST(JsonParse, StringsEndAtTheirFirstStopByteWhereverItFalls) {
    /* Plain runs of every length around the eight-byte steps, of bytes that never stop a string
     * (0x7F and 0x80 to 0xFF among them), ended by each kind of byte that does. */
    std::string plain;
    for (int c = 0x20; c <= 0xFF; c++)
        if (c != '"' && c != '\\') plain += (char)c;

    struct Stop {
        std::string tail;
        bool bOk;
        xjson_error_t nError;
        size_t nAfter; /* error position past the run's end */
    };
    const Stop kStops[] = {
        {"\"]", true, XJSON_ERR_NONE, 0},
        {"\\n\"]", true, XJSON_ERR_NONE, 0},
        {"\x1F\"]", false, XJSON_ERR_UNEXPECTED, 1},
        {std::string("\0\"]", 3), false, XJSON_ERR_UNEXPECTED, 1},
        {"\\x\"]", false, XJSON_ERR_UNEXPECTED, 2},
    };
    for (size_t nRun = 0; nRun <= 40; nRun++) {
        for (const Stop &stop : kStops) {
            std::string content;
            for (size_t i = 0; i < nRun; i++) content += plain[(i * 37) % plain.size()];
            std::string text = "[\"" + content + stop.tail;
            SCOPED_TRACE(std::to_string(nRun) + " bytes, then " + testing::PrintToString(stop.tail));

            xjson_t json;
            testing::internal::CaptureStdout();
            EXPECT_EQ(stop.bOk ? 1 : 0, XJSON_Parse(&json, NULL, text.data(), text.size()));
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(stop.nError, json.nError);
            if (stop.bOk) {
                std::string expect = content + (stop.tail == "\"]" ? "" : "\\n");
                EXPECT_EQ(expect, XJSON_GetString(XJSON_GetArrayItem(json.pRootObj, 0)));
            } else {
                EXPECT_EQ(2 + nRun + stop.nAfter, json.nOffset);
            }
            XJSON_Destroy(&json);
        }
    }
}

TEST(JsonParse, NamesAndNumbersOfEveryShortLengthAreCopiedWhole) {
    /* Lengths around every size the copies of short texts treat apart, each byte distinct so that
     * a piece copied to the wrong place shows. */
    for (size_t nLength = 0; nLength <= 24; nLength++) {
        SCOPED_TRACE(nLength);
        std::string name, number = "-";
        for (size_t i = 0; i < nLength; i++) name += (char)('A' + i);
        for (size_t i = 0; i < nLength; i++) number += (char)('1' + i % 9);
        if (nLength == 0) number = "0";
        std::string text = "{\"" + name + "\":" + number + ",\"s\":\"" + name + "\"}";

        for (xpool_t *pPool : {(xpool_t *)NULL, XPool_Create(0)}) {
            xjson_t json;
            ASSERT_EQ(1, XJSON_Parse(&json, pPool, text.data(), text.size()));
            xjson_obj_t *pMember = XJSON_GetObject(json.pRootObj, name.c_str());
            ASSERT_NE(nullptr, pMember);
            EXPECT_EQ(name, pMember->pName);
            EXPECT_EQ(number, (const char *)pMember->pData);
            EXPECT_EQ(name, XJSON_GetString(XJSON_GetObject(json.pRootObj, "s")));
            XJSON_Destroy(&json);
            XPool_Destroy(pPool);
        }
    }
}

TEST(JsonParse, BlanksAreSkippedBetweenAnyTokensAndNoOtherByteIs) {
    const std::vector<std::string> tokens = {"{",     "\"a\"", ":",    "[", "1", ",",     "{",
                                             "\"b\"", ":",     "null", "}", ",", "\"s\"", "]",
                                             ",",     "\"c\"", ":",    "{", "}", "}"};
    std::string compact;
    for (const std::string &t : tokens) compact += t;
    xjson_t json;
    ASSERT_EQ(1, XJSON_Parse(&json, NULL, compact.data(), compact.size()));
    std::string expect = Dump(json.pRootObj);
    XJSON_Destroy(&json);

    for (std::string blank : {" ", "\t", "\n", "\r", " \t\r\n"}) {
        SCOPED_TRACE(testing::PrintToString(blank));
        std::string text = blank;
        for (const std::string &t : tokens) text += t + blank;
        ASSERT_EQ(1, XJSON_Parse(&json, NULL, text.data(), text.size()));
        EXPECT_EQ(expect, Dump(json.pRootObj));
        XJSON_Destroy(&json);
    }

    for (char c : {'\x01', '\x0B', '\x0C', '\x1F'}) {
        for (size_t nAfter = 1; nAfter < tokens.size(); nAfter++) {
            SCOPED_TRACE(testing::Message() << (int)c << " after token " << nAfter);
            std::string text;
            for (size_t i = 0; i < tokens.size(); i++) {
                if (i == nAfter) text += c;
                text += tokens[i];
            }
            size_t nAt = text.find(c);
            testing::internal::CaptureStdout();
            EXPECT_EQ(0, XJSON_Parse(&json, NULL, text.data(), text.size()));
            testing::internal::GetCapturedStdout();
            EXPECT_EQ(XJSON_ERR_UNEXPECTED, json.nError);
            EXPECT_EQ(nAt, json.nOffset);
            XJSON_Destroy(&json);
        }
    }
}

namespace {

/* An array of nItems objects with a string, a number and an array each: a text whose tree spans
 * many of the chunks a heap-mode parse cuts its nodes from. */
std::string Records(size_t nItems) {
    std::string text = "[";
    for (size_t i = 0; i < nItems; i++)
        text += (i ? ",{\"id\":\"r" : "{\"id\":\"r") + std::to_string(i) + "\",\"n\":" + std::to_string(i) +
                ",\"t\":[\"x\",{}]}";
    return text + "]";
}

std::string WideObject(size_t nMembers) {
    std::string text = "{";
    for (size_t i = 0; i < nMembers; i++) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    return text + "}";
}

} // namespace

TEST(JsonParse, ParsedNodesOutliveTheirDocumentUntilEachIsFreed) {
    /* Items taken out of a large tree, from its first, middle and last chunks, stay whole after the
     * document is gone, one of them inside a tree built afterwards; each is freed on its own, in no
     * order of the parse (ASan: nothing read after its memory went back; LSan: nothing kept). */
    const size_t kItems = 6000;
    std::string text = Records(kItems);
    xjson_t json;
    ASSERT_EQ(1, XJSON_Parse(&json, NULL, text.data(), text.size()));
    xjson_obj_t *pRoot = json.pRootObj;

    std::vector<std::pair<size_t, xjson_obj_t *>> kept;
    for (size_t nIndex : {kItems - 1, kItems / 2, (size_t)0}) {
        xarray_data_t *pRecord = XArray_Remove((xarray_t *)pRoot->pData, nIndex);
        ASSERT_NE(nullptr, pRecord);
        kept.push_back({nIndex, (xjson_obj_t *)pRecord->pData});
        XArray_FreeData(pRecord);
    }
    xjson_obj_t *pTag = XJSON_GetArrayItem(XJSON_GetObject(kept[1].second, "t"), 0);
    XJSON_Destroy(&json);

    xjson_obj_t *pBuilt = XJSON_NewArray(NULL, NULL, 0);
    ASSERT_NE(nullptr, pBuilt);
    ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddObject(pBuilt, kept[1].second));
    EXPECT_STREQ("x", XJSON_GetString(pTag));
    for (auto &[nIndex, pItem] : kept) {
        SCOPED_TRACE(nIndex);
        EXPECT_EQ("{\"id\":\"r" + std::to_string(nIndex) + "\",\"n\":" + std::to_string(nIndex) +
                      ",\"t\":[\"x\",{}]}",
                  Dump(pItem));
    }
    XJSON_FreeObject(kept[2].second);
    XJSON_FreeObject(pBuilt);
    XJSON_FreeObject(kept[0].second);
}

TEST(JsonParse, AThreadHoldsNoHeapAfterItsTreesAreFreed) {
    if (getenv("CORV_SANITIZED") != NULL) GTEST_SKIP() << "the sanitizer's heap keeps freed blocks itself";
    /* Texts of several MB of each shape that takes memory (tiny objects, records, a wide object's
     * growing map, a long array's growing table), parsed and freed in turn on a thread of their
     * own: once each tree is freed, the thread holds at most 1 MiB more than before it began. */
    std::string tiny = "[{}";
    while (tiny.size() < ((size_t)4 << 20)) tiny += ",{}";
    tiny += "]";
    std::string numbers = "[1";
    while (numbers.size() < ((size_t)2 << 20)) numbers += ",1";
    numbers += "]";
    struct Case {
        const char *pWhat;
        std::string text;
    };
    const Case cases[] = {
        {"4 MB of {}", tiny},
        {"3 MB of records", Records(45000)},
        {"an object of 200,000 members", WideObject(200000)},
        {"2 MB of numbers", numbers},
    };
    const size_t kMost = (size_t)1 << 20;
    size_t nBase = corv_test::HeapInUse();
    std::thread parser([&] {
        for (int nRound = 0; nRound < 2; nRound++) {
            for (const Case &c : cases) {
                SCOPED_TRACE(c.pWhat);
                xjson_t json;
                ASSERT_EQ(1, XJSON_Parse(&json, NULL, c.text.data(), c.text.size()));
                EXPECT_GT(corv_test::HeapInUse() - nBase, c.text.size()) << "the tree is measured";
                XJSON_Destroy(&json);
                size_t nHeld = corv_test::HeapInUse();
                EXPECT_LE(nHeld, nBase + kMost) << "held after the tree is freed: " << (nHeld - nBase);
            }
        }
    });
    parser.join();
}
