/*
 * Builds small JSON trees by hand or by parsing, writes them out compact, indented or coloured,
 * and compares the result with the exact text. Most tests go through a helper that calls the
 * writer, copies the returned C buffer into a std::string and releases it, so the comparison works
 * on a copy. The tree must outlive that helper call, because the buffer goes back through the
 * tree's own pool. Later tests drive the writer structure directly, to show how fixed and growing
 * buffers differ, and feed it broken nodes.
 */
#include <gtest/gtest.h>

#include <string>

#include "data/json.h"

namespace {

// A failed dump becomes the text "<null>", so callers can compare it like other results. The
// strlen check ties the reported length to the terminator: a miscounted length or a stray zero
// byte inside the text fails here.
std::string Dump(xjson_obj_t *pObj, size_t nTabSize) {
    size_t nLength = 0;
    char *pText = XJSON_DumpObj(pObj, nTabSize, &nLength);
    if (pText == NULL) return "<null>";
    std::string text(pText, nLength);
    EXPECT_EQ(strlen(pText), nLength);
    xfree(pObj->pPool, pText);
    return text;
}

std::string Colour(xjson_obj_t *pObj, size_t nTabSize) {
    size_t nLength = 0;
    // NULL as the format selects the default colours, the ones spelled out in the byte-for-byte
    // test.
    char *pText = XJSON_FormatObj(pObj, nTabSize, NULL, &nLength);
    if (pText == NULL) return "<null>";
    std::string text(pText, nLength);
    xfree(pObj->pPool, pText);
    return text;
}

/* The object of the layout example: a = 1 and b = [true, null], a walked first. */
xjson_obj_t *Example() {
    xjson_obj_t *pRoot = XJSON_NewObject(NULL, NULL, 0);
    XJSON_AddInt(pRoot, "a", 1);
    // The array is already attached to pRoot when it comes back, so filling it changes the tree,
    // and the tests free only the root.
    xjson_obj_t *pArr = XJSON_GetOrCreateArray(pRoot, "b", 0);
    XJSON_AddBool(pArr, NULL, 1);
    XJSON_AddNull(pArr, NULL);
    return pRoot;
}

std::string Escape(const std::string &in) {
    char *pOut = XJSON_EscapeString(NULL, in.c_str());
    // Building a std::string from a null pointer is undefined, so a failed call is turned into a
    // marker text first. The input was passed as a C string and therefore ends at its first zero
    // byte.
    std::string out = pOut != NULL ? pOut : "<null>";
    free(pOut);
    return out;
}

} // namespace

TEST(JsonWrite, CompactHasNoWhiteSpace) {
    xjson_obj_t *pRoot = Example();
    EXPECT_EQ("{\"a\":1,\"b\":[true,null]}", Dump(pRoot, 0));
    XJSON_FreeObject(pRoot);
}

TEST(JsonWrite, IndentedLayoutMatchesTheSevenLines) {
    xjson_obj_t *pRoot = Example();
    EXPECT_EQ("{\n"
              "  \"a\": 1,\n"
              "  \"b\": [\n"
              "    true,\n"
              "    null\n"
              "  ]\n"
              "}",
              Dump(pRoot, 2));
    // Indentation is depth times tab size: the array items sit at depth 2, so they get 8 spaces
    // here and 4 in the layout above.
    EXPECT_EQ("{\n    \"a\": 1,\n    \"b\": [\n        true,\n        null\n    ]\n}", Dump(pRoot, 4));
    XJSON_FreeObject(pRoot);
}

TEST(JsonWrite, ColouredLayoutMatchesByteForByte) {
    xjson_obj_t *pRoot = Example();
    XJSON_AddString(pRoot, "c", "x");
    XJSON_AddFloat(pRoot, "d", 0.5);
    /* Four members grow the map to 8 slots; FNV-1a mod 8 puts c at 2, d at 3, a at 4, b at 5. */
    const std::string name = "\033[2m\033[35;1m";
    const std::string reset = "\033[0m";
    // The codes stand inside the quotes, directly around the text, and the reset comes before the
    // closing quote. Names and strings carry two codes, while numbers and literals carry one. The
    // float is written with six decimals, so 0.5 appears as 0.500000.
    EXPECT_EQ("{"
              "\"" +
                  name + "c" + reset + "\":\"\033[2m\033[33mx" + reset + "\"," + "\"" + name + "d" + reset +
                  "\":\033[34m0.500000" + reset + "," + "\"" + name + "a" + reset + "\":\033[34m1" + reset +
                  "," + "\"" + name + "b" + reset + "\":[\033[36mtrue" + reset + ",\033[31mnull" + reset +
                  "]" + "}",
              Colour(pRoot, 0));

    std::string indented = Colour(pRoot, 2);
    // A find result of 0 means the text starts with this piece. With a tab size, a space follows
    // the colon and a line break follows the comma, both outside the colour codes.
    EXPECT_EQ(0u, indented.find("{\n  \"" + name + "c" + reset + "\": \"\033[2m\033[33mx" + reset + "\",\n"))
        << indented;
    // The output ends at the closing brace, with no line break after it.
    EXPECT_EQ('}', indented.back());
    XJSON_FreeObject(pRoot);
}

TEST(JsonWrite, ColoursComeFromTheGivenFormat) {
    xjson_obj_t *pRoot = XJSON_NewArray(NULL, NULL, 0);
    XJSON_AddString(pRoot, NULL, "s");
    XJSON_AddInt(pRoot, NULL, 3);
    xjson_format_t format;
    // The defaults go in first, so that the fields not replaced below still hold usable values.
    XJSON_FormatInit(&format);
    format.pStrFmt = "";
    format.pStrClr = "<S>";
    format.pNumFmt = "<N1>";
    format.pNumClr = "<N2>";
    size_t nLength = 0;
    char *pText = XJSON_FormatObj(pRoot, 0, &format, &nLength);
    ASSERT_NE(nullptr, pText);
    // For a number the order is format code, colour code, digits, reset: 3 becomes <N1><N2>3 and
    // then the reset sequence, which appears although none of the four replaced fields contains
    // it.
    EXPECT_STREQ("[\"<S>s\033[0m\",<N1><N2>3\033[0m]", pText);
    free(pText);
    XJSON_FreeObject(pRoot);
}

TEST(JsonWrite, EmptyContainersStayOnOneLine) {
    xjson_obj_t *pObj = XJSON_NewObject(NULL, NULL, 0);
    xjson_obj_t *pArr = XJSON_NewArray(NULL, NULL, 0);
    EXPECT_EQ("{}", Dump(pObj, 2));
    EXPECT_EQ("[]", Dump(pArr, 2));
    XJSON_GetOrCreateArray(pObj, "x", 0);
    // The parent still breaks its lines around the member; the empty array adds none of its own.
    EXPECT_EQ("{\n  \"x\": []\n}", Dump(pObj, 2));
    XJSON_FreeObject(pObj);
    XJSON_FreeObject(pArr);
}

TEST(JsonWrite, ArrayWithoutLinterStaysOnItsLine) {
    xjson_obj_t *pRoot = Example();
    // The flag belongs to one node. The array loses its line breaks and indentation, while the
    // object around it keeps its layout.
    XJSON_GetObject(pRoot, "b")->nAllowLinter = 0;
    EXPECT_EQ("{\n  \"a\": 1,\n  \"b\": [true,null]\n}", Dump(pRoot, 2));
    XJSON_FreeObject(pRoot);
}

TEST(JsonWrite, NestedObjectsAndArraysOfObjects) {
    xjson_obj_t *pRoot = XJSON_FromStr(NULL, "[{\"k\":{\"v\":[1]}},[]]");
    ASSERT_NE(nullptr, pRoot);
    // The value 1 lies inside four containers, so it is indented by 4 times 2, or 8 spaces. Each
    // closing bracket returns to the indentation of the line that opened it.
    EXPECT_EQ("[\n"
              "  {\n"
              "    \"k\": {\n"
              "      \"v\": [\n"
              "        1\n"
              "      ]\n"
              "    }\n"
              "  },\n"
              "  []\n"
              "]",
              Dump(pRoot, 2));
    XJSON_FreeObject(pRoot);
}

// Numbers such as 1E+9 and -0 and escapes such as \/ must come back in the spelling they had, so
// the tree has to keep their source text. Members are written in map slot order, so a new input
// with several names has to list them in that order, as typ before alg does here.
TEST(JsonWrite, CompactInputComesBackByteForByte) {
    for (const char *pText : {
             "{\"typ\":\"JWT\",\"alg\":\"HS256\"}",
             "[1,-0,0.5,1E+9,-1e-3,true,false,null,{},[],\"\"]",
             "[\"a\\\"b\\\\c\\/d\\b\\f\\n\\r\\t\\u00e9\\uABCD\",\"\xC3\xA9\x7F\xFF\"]",
             "{\"hdr\":{\"type\":\"data\"}}",
             "[[[[[[{\"x\":[{\"y\":null}]}]]]]]]",
         }) {
        SCOPED_TRACE(pText);
        // Each input runs once on the heap and once in a pool; xfree receives the same pool
        // pointer that the parse was given, NULL included.
        for (bool bPool : {false, true}) {
            xpool_t *pPool = bPool ? XPool_Create(0) : NULL;
            xjson_t json;
            ASSERT_EQ(1, XJSON_Parse(&json, pPool, pText, strlen(pText)));
            size_t nLength = 0;
            char *pOut = XJSON_Dump(&json, 0, &nLength);
            ASSERT_NE(nullptr, pOut);
            EXPECT_EQ(std::string(pText), std::string(pOut, nLength));
            xfree(pPool, pOut);

            char sBuf[256];
            EXPECT_EQ(1, XJSON_Write(&json, sBuf, sizeof(sBuf)));
            EXPECT_STREQ(pText, sBuf);
            XJSON_Destroy(&json);
            // The pool goes last, since the document was parsed into it and is destroyed just
            // before.
            if (pPool != NULL) XPool_Destroy(pPool);
        }
    }
}

TEST(JsonWrite, EscapesWhatIsNotAlreadyEscaped) {
    struct Case {
        std::string in, out;
    };
    for (const Case &c : {Case{"a\nb\"c", "a\\nb\\\"c"}, Case{"a\\nb", "a\\nb"}, Case{"a\\xb", "a\\\\xb"},
                          Case{"end\\", "end\\\\"}, Case{"\\\\", "\\\\"}, Case{"\\u00e9", "\\u00e9"},
                          Case{"\\u00g9", "\\\\u00g9"}, Case{"\\u00e", "\\\\u00e"}, Case{"\x01", "\\u0001"},
                          Case{"\x1F", "\\u001f"}, Case{"\b\t\f\r", "\\b\\t\\f\\r"},
                          Case{"/\x7F\xC3\xA9", "/\x7F\xC3\xA9"}, Case{"", ""}}) {
        SCOPED_TRACE(testing::PrintToString(c.in));
        EXPECT_EQ(c.out, Escape(c.in));

        /* The writer applies the same rules to names and string values. */
        xjson_obj_t *pRoot = XJSON_NewObject(NULL, NULL, 0);
        // The empty case borrows the name k, so that only its value is empty.
        XJSON_AddString(pRoot, c.in.empty() ? "k" : c.in.c_str(), c.in.c_str());
        std::string name = c.in.empty() ? "k" : c.out;
        EXPECT_EQ("{\"" + name + "\":\"" + c.out + "\"}", Dump(pRoot, 0));
        XJSON_FreeObject(pRoot);
    }
    EXPECT_EQ(nullptr, XJSON_EscapeString(NULL, NULL));
}

TEST(JsonWrite, EscapedStringReadsBackAsTheSameText) {
    xjson_obj_t *pRoot = XJSON_NewArray(NULL, NULL, 0);
    XJSON_AddString(pRoot, NULL, "line\nquote\"tab\tback\\slash\\n");
    size_t nLength = 0;
    char *pText = XJSON_DumpObj(pRoot, 0, &nLength);
    ASSERT_NE(nullptr, pText);
    xjson_t json;
    ASSERT_EQ(1, XJSON_Parse(&json, NULL, pText, nLength));
    // The parser does not decode escapes, so the value read back is the escaped spelling. The \n
    // already present as two characters in the source was kept, whereas the backslash before
    // "slash" was doubled.
    EXPECT_STREQ("line\\nquote\\\"tab\\tback\\\\slash\\n",
                 XJSON_GetString(XJSON_GetArrayItem(json.pRootObj, 0)));
    XJSON_Destroy(&json);
    free(pText);
    XJSON_FreeObject(pRoot);
}

TEST(JsonWrite, WriteNeedsRoomForTheTerminator) {
    const char *pText = "{\"a\":[1,2]}";
    xjson_t json;
    ASSERT_EQ(1, XJSON_Parse(&json, NULL, pText, strlen(pText)));
    size_t nLength = strlen(pText);

    // The text has 11 characters and needs 12 bytes with its terminator. A size of 11 is refused
    // before anything is copied, so the fill characters survive.
    std::string exact(nLength, '#');
    EXPECT_EQ(0, XJSON_Write(&json, exact.data(), nLength));
    EXPECT_EQ(std::string(nLength, '#'), exact) << "untouched";

    std::string fits(nLength + 1, '#');
    EXPECT_EQ(1, XJSON_Write(&json, fits.data(), nLength + 1));
    EXPECT_STREQ(pText, fits.c_str());

    EXPECT_EQ(0, XJSON_Write(&json, NULL, 64));
    EXPECT_EQ(0, XJSON_Write(&json, fits.data(), 0));
    XJSON_Destroy(&json);
    EXPECT_EQ(0, XJSON_Write(&json, fits.data(), nLength + 1)) << "no root";
}

TEST(JsonWrite, FixedBufferFailsWhereAnOwnedOneGrows) {
    xjson_obj_t *pRoot = XJSON_NewObject(NULL, NULL, 0);
    // The 200 bytes are 12 for the opening brace, name, colon and quote, 186 for the value and 2
    // for the closing quote and brace.
    XJSON_AddString(pRoot, "payload", std::string(186, 'p').c_str()); /* 200 bytes written */

    char sFixed[128];
    xjson_writer_t writer;
    // Passing a buffer makes the writer work inside it without growing; passing NULL with a size,
    // as further down, makes it allocate its own and enlarge it.
    ASSERT_EQ(1, XJSON_InitWriter(&writer, NULL, sFixed, sizeof(sFixed)));
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, XJSON_WriteObject(pRoot, &writer));
    testing::internal::GetCapturedStdout();
    EXPECT_LT(writer.nLength, sizeof(sFixed));
    EXPECT_EQ(writer.nLength, strlen(sFixed)) << "the partial text stays terminated";
    EXPECT_EQ(sizeof(sFixed), writer.nSize);
    XJSON_DestroyWriter(&writer);

    ASSERT_EQ(1, XJSON_InitWriter(&writer, NULL, NULL, 128));
    EXPECT_EQ(1, XJSON_WriteObject(pRoot, &writer));
    EXPECT_EQ(200u, writer.nLength);
    // nAvail must follow every append and every growth, since it is the room left behind nLength.
    // That room also has to hold the terminator, found at index 200 after 200 characters.
    EXPECT_EQ(writer.nSize - writer.nLength, writer.nAvail);
    EXPECT_EQ('}', writer.pData[199]);
    EXPECT_EQ('\0', writer.pData[200]);
    XJSON_DestroyWriter(&writer);
    EXPECT_EQ(nullptr, writer.pData);
    XJSON_FreeObject(pRoot);
}

TEST(JsonWrite, WriteStringAppendsIndentedPieces) {
    xjson_writer_t writer;
    ASSERT_EQ(1, XJSON_InitWriter(&writer, NULL, NULL, 4));
    EXPECT_EQ(0, writer.nTabSize);
    EXPECT_EQ(1, XJSON_WriteString(&writer, 1, "%s", "a"));
    writer.nTabSize = 2;
    // nIndents counts spaces, not levels: with a tab size of 2 and nIndents 3, three spaces appear
    // before 42. The first piece got none although it asked for indentation, because nTabSize was
    // still 0.
    writer.nIndents = 3;
    EXPECT_EQ(1, XJSON_WriteString(&writer, 1, "%d-%s", 42, "long piece that grows"));
    EXPECT_EQ(1, XJSON_WriteString(&writer, 0, "%c", '!'));
    EXPECT_STREQ("a   42-long piece that grows!", writer.pData);
    EXPECT_EQ(strlen(writer.pData), writer.nLength);
    EXPECT_EQ(0, XJSON_WriteString(&writer, 0, "%s", "")) << "a piece that formats to nothing";
    XJSON_DestroyWriter(&writer);

    char sFixed[8];
    ASSERT_EQ(1, XJSON_InitWriter(&writer, NULL, sFixed, sizeof(sFixed)));
    EXPECT_EQ(1, XJSON_WriteString(&writer, 0, "%s", "1234567"));
    // Seven characters and the terminator fill the 8 bytes. The eighth character is refused and
    // the earlier text stays intact.
    EXPECT_EQ(0, XJSON_WriteString(&writer, 0, "%s", "8"));
    EXPECT_STREQ("1234567", sFixed);
    EXPECT_EQ(0, XJSON_InitWriter(&writer, NULL, NULL, 0));
    EXPECT_EQ(0, XJSON_InitWriter(NULL, NULL, NULL, 8));
}

TEST(JsonWrite, BrokenNodesFail) {
    xjson_obj_t *pRoot = XJSON_NewArray(NULL, NULL, 0);
    // A string node with no value behind it. Once added, it belongs to the array, so the single
    // free of pRoot at the end covers both nodes.
    xjson_obj_t *pBad = XJSON_CreateObject(NULL, NULL, NULL, XJSON_TYPE_STRING);
    ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddObject(pRoot, pBad));
    testing::internal::CaptureStdout();
    EXPECT_EQ("<null>", Dump(pRoot, 0));
    std::string out = testing::internal::GetCapturedStdout();
    // The failure travels upwards: the item reports it first, then the array holding it, and the
    // dump returns NULL instead of partial text.
    EXPECT_NE(std::string::npos, out.find("XJSON_WriteItem()")) << out;
    EXPECT_NE(std::string::npos, out.find("XJSON_WriteArray()")) << out;

    pBad->nType = XJSON_TYPE_INVALID;
    testing::internal::CaptureStdout();
    EXPECT_EQ("<null>", Dump(pBad, 0));
    EXPECT_EQ(nullptr, XJSON_DumpObj(NULL, 0, NULL));
    xjson_t empty;
    XJSON_Init(&empty);
    EXPECT_EQ(nullptr, XJSON_Dump(&empty, 0, NULL));
    EXPECT_EQ(nullptr, XJSON_Format(NULL, 0, NULL, NULL));
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("XJSON_DumpObj()")) << out;
    EXPECT_NE(std::string::npos, out.find("XJSON_Dump()")) << out;
    XJSON_FreeObject(pRoot);
}

TEST(JsonWrite, DumpInAPoolTakesTheTextFromThePool) {
    xpool_t *pPool = XPool_Create(0);
    xjson_obj_t *pRoot = XJSON_NewObject(pPool, NULL, 0);
    for (int i = 0; i < 200; i++) XJSON_AddInt(pRoot, std::to_string(i).c_str(), i);
    size_t nBefore = 0;
    // Usage is summed over the whole chain of blocks, because the text may land in a block added
    // during the dump.
    for (xpool_t *p = pPool; p != NULL; p = p->pNext) nBefore += p->nUsed;

    size_t nLength = 0;
    char *pText = XJSON_DumpObj(pRoot, 2, &nLength);
    ASSERT_NE(nullptr, pText);
    EXPECT_EQ(strlen(pText), nLength);
    size_t nAfter = 0;
    for (xpool_t *p = pPool; p != NULL; p = p->pNext) nAfter += p->nUsed;
    // With doubling, all buffers together stay below twice the last one, and the last stays below
    // twice the text, hence the factor 4. Growing by small fixed steps would leave a sum that
    // rises with the square of the length.
    EXPECT_LT(nAfter - nBefore, 4 * (nLength + 1)) << "growth leaves no quadratic trail in the pool";

    XJSON_FreeObject(pRoot);
    XPool_Destroy(pPool);
}
