#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/json.h"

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

TEST(JsonParse, RunningOffTheEndNamesTheTokenizerStep) {
    struct Case {
        const char *pText;
        const char *pFunction;
    };
    for (const Case &c : {Case{"[1", "XJSON_NextChar()"}, Case{"[\"", "XJSON_ParseQuote()"},
                          Case{"[tru", "XJSON_ParseAlphabet()"}}) {
        SCOPED_TRACE(c.pText);
        xjson_t json;
        testing::internal::CaptureStdout();
        EXPECT_EQ(0, XJSON_Parse(&json, NULL, c.pText, strlen(c.pText)));
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string::npos, out.find(c.pFunction)) << out;
        EXPECT_NE(std::string::npos, out.find("XJSON_Parse()")) << out;
        EXPECT_NE(std::string::npos, out.find("\033[31m<error>\033[0m Assert failed: ")) << out;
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
