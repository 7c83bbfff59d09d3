/*
 * Drives the string helpers of data/str_tools.h through rows of input and expected output,
 * covering tokenizing, splitting, cutting, replacing, matching, padding, colouring and
 * percent-escaping. Many tests loop over a local table and name the current row with SCOPED_TRACE,
 * so a failure tells which row broke. Return values are checked beside the text because several
 * helpers report a position or length that differs from what fitted into the buffer. Heap text is
 * released here with free and arrays with XArray_Destroy, while xstrfill hands out one shared
 * buffer that is not freed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/str_tools.h"

namespace {

// Copies the items into a vector so a whole split compares in one step. A NULL array gives an
// empty vector. Item sizes must include the terminator, so "a" is stored with size 2.
std::vector<std::string> Tokens(xarray_t *pArray) {
    std::vector<std::string> tokens;
    for (size_t i = 0; pArray != NULL && i < XArray_Used(pArray); i++) {
        const char *pText = (const char *)XArray_GetData(pArray, i);
        EXPECT_EQ(strlen(pText) + 1, XArray_GetSize(pArray, i)) << "item " << i << " owns text + terminator";
        tokens.emplace_back(pText);
    }
    return tokens;
}

using Strings = std::vector<std::string>;

} // namespace

// The result is the position to go on from: in "a,b" the token "a" gives 2, just past the comma. 0
// marks the last token and -1 a start at the end of the text, so a caller's loop has to stop on 0
// or it would begin again.
TEST(StrTok, WalksTokensAndReportsPositions) {
    struct Case {
        const char *pStr;
        size_t nPosit;
        int nResult;
        const char *pToken;
    };
    for (const Case &c : {Case{"a,b", 0, 2, "a"}, Case{"a,b", 2, 0, "b"}, Case{"a,b", 3, -1, ""},
                          Case{",b", 0, 1, ""}, Case{"key==value", 0, 5, "key"}}) {
        SCOPED_TRACE(std::string(c.pStr) + " from " + std::to_string(c.nPosit));
        // Filled beforehand so the -1 row proves that the buffer is emptied even when no token is
        // found.
        char sToken[16] = "junk";
        // A delimiter of several characters counts as one unit: "==" at index 3 makes the next
        // position 5.
        const char *pDlmt = strstr(c.pStr, "==") ? "==" : ",";
        EXPECT_EQ(c.nResult, xstrntok(sToken, sizeof(sToken), c.pStr, c.nPosit, pDlmt));
        EXPECT_STREQ(c.pToken, sToken);
    }
}

TEST(StrTok, BoundsTheTokenAndToleratesNullDestination) {
    char sToken[4];
    EXPECT_EQ(0, xstrntok(sToken, sizeof(sToken), "abcdef", 0, ","));
    EXPECT_STREQ("abc", sToken);
    // The position follows the source, not the copy: the comma stands at 6, so 7 comes back
    // although only "abc" fits into four bytes.
    EXPECT_EQ(7, xstrntok(sToken, sizeof(sToken), "abcdef,x", 0, ","));
    EXPECT_STREQ("abc", sToken);
    EXPECT_EQ(2, xstrntok(NULL, 0, "a,b", 0, ","));
    EXPECT_EQ(0, xstrntokn(NULL, 0, "abc", 3, 0, ","));
    EXPECT_EQ(-1, xstrntok(sToken, sizeof(sToken), NULL, 0, ","));
}

// Keeping empty tokens covers a leading delimiter and a doubled one, but a trailing one adds
// nothing: "a,b,,c," ends with "c". With delimiters as tokens, the doubled comma gives two ","
// items in a row.
TEST(StrSplit, FollowsTheDelimiterAndEmptyTokenRules) {
    struct Case {
        const char *pText;
        const char *pDlmt;
        int nMode; /* 0 plain, 1 delimiters as tokens, 2 empty tokens kept */
        Strings expect;
    };
    for (const Case &c : {
             Case{"a,b,,c,", ",", 0, {"a", "b", "c"}},
             Case{"a,b,,c,", ",", 2, {"a", "b", "", "c"}},
             Case{"a,b,,c,", ",", 1, {"a", ",", "b", ",", "c", ","}},
             Case{",a", ",", 2, {"", "a"}},
             Case{",a", ",", 1, {",", "a"}},
             Case{"a.b.c", ".", 0, {"a", "b", "c"}},
             Case{"x::y", "::", 0, {"x", "y"}},
         }) {
        SCOPED_TRACE(std::string(c.pText) + " mode " + std::to_string(c.nMode));
        xarray_t *pArray = c.nMode == 0   ? xstrsplit(c.pText, c.pDlmt)
                           : c.nMode == 1 ? xstrsplitd(c.pText, c.pDlmt)
                                          : xstrsplite(c.pText, c.pDlmt);
        ASSERT_NE(nullptr, pArray);
        EXPECT_EQ(c.expect, Tokens(pArray));
        XArray_Destroy(pArray);
    }
}

// Text made only of delimiters, empty text, an empty delimiter and NULL all give NULL rather than
// an empty array, so callers test the pointer before using it.
TEST(StrSplit, NothingToSplitGivesNull) {
    EXPECT_EQ(nullptr, xstrsplit("...", "."));
    EXPECT_EQ(nullptr, xstrsplit("", "."));
    EXPECT_EQ(nullptr, xstrsplit("a.b", ""));
    EXPECT_EQ(nullptr, xstrsplit(NULL, "."));
}

TEST(StrSplit, AppendsToAnArrayAndCountsWhatItHeld) {
    xarray_t *pArray = XArray_New(NULL, 0, 0);
    ASSERT_NE(nullptr, pArray);
    EXPECT_EQ(2u, xstrsplita("a b", " ", pArray, 0, 0));
    // The count is what the array holds after the call, not what was added: two tokens on top of
    // two give 4.
    EXPECT_EQ(4u, xstrsplita("c d", " ", pArray, 0, 0));
    EXPECT_EQ((Strings{"a", "b", "c", "d"}), Tokens(pArray));
    // 0 means that nothing was split; the array still holds its four items.
    EXPECT_EQ(0u, xstrsplita("", " ", pArray, 0, 0));
    EXPECT_EQ(0u, xstrsplita("x", " ", NULL, 0, 0));
    XArray_Destroy(pArray);
}

// A token keeps at most 8191 characters and the rest of it is dropped: the remaining 809 of the
// 9000 do not turn up as a token of their own, and "y" comes next.
TEST(StrSplit, CutsLongTokens) {
    std::string text(9000, 'x');
    text += ",y";
    xarray_t *pArray = xstrsplit(text.c_str(), ",");
    ASSERT_NE(nullptr, pArray);
    Strings tokens = Tokens(pArray);
    ASSERT_EQ(2u, tokens.size());
    EXPECT_EQ(8191u, tokens[0].size());
    EXPECT_EQ("y", tokens[1]);
    XArray_Destroy(pArray);
}

// Each successful cut gets a fresh writable array, since ending "value" at the ';' changes the
// caller's text. A NULL start marker begins at the front and a NULL end marker runs to the end,
// but one of them must be given.
TEST(StrCut, CutsInPlace) {
    char sData[] = "name=value;rest";
    EXPECT_STREQ("value;rest", xstrcut(sData, "=", NULL));
    char sData2[] = "name=value;rest";
    EXPECT_STREQ("value", xstrcut(sData2, "=", ";"));
    char sData3[] = "a;b";
    EXPECT_STREQ("a", xstrcut(sData3, NULL, ";"));
    char sData4[] = "abc";
    EXPECT_EQ(nullptr, xstrcut(sData4, "=", NULL));
    EXPECT_EQ(nullptr, xstrcut(sData4, NULL, NULL));
}

TEST(StrCut, PieceLengthIgnoresTheDestinationCut) {
    char sWide[8];
    EXPECT_EQ(5u, xstrncut(sWide, sizeof(sWide), "hello world", 6, 5)) << "c = min(5, 8, 5)";
    EXPECT_STREQ("world", sWide);
    char sDst[4];
    // min(10 asked, 4 bytes of room, 5 left) is 4, yet the terminator takes one of those bytes and
    // "wor" remains. The result can therefore exceed the stored length and must not be used as the
    // index of the terminator.
    EXPECT_EQ(4u, xstrncut(sDst, sizeof(sDst), "hello world", 6, 10)) << "c bounded by the destination size";
    EXPECT_STREQ("wor", sDst);
    // Without a destination the size still bounds the count: min(10, 8, 3) is 3.
    EXPECT_EQ(3u, xstrncut(NULL, 8, "abcdef", 3, 10));
    EXPECT_EQ(0u, xstrncut(sDst, sizeof(sDst), "abc", 3, 1));
    EXPECT_EQ(0u, xstrncut(sDst, 0, "abc", 0, 1));
}

// The search goes on behind each match, so "aaa" loses its first two letters to "b" and keeps the
// last one. Rows where nothing is replaced also return heap text, which the caller frees.
TEST(StrRep, ReplacesLeftToRightWithoutOverlap) {
    struct Case {
        const char *pOrig, *pRep, *pWith, *pExpect;
    };
    for (const Case &c :
         {Case{"aaa", "aa", "b", "ba"}, Case{"aaa", "x", "b", "aaa"}, Case{"a.b.c", ".", "--", "a--b--c"},
          Case{"a.b", ".", "", "ab"}, Case{"", "a", "b", ""}, Case{"abc", "", "x", "abc"}}) {
        SCOPED_TRACE(c.pOrig);
        char *pResult = xstrrep(c.pOrig, c.pRep, c.pWith);
        ASSERT_NE(nullptr, pResult);
        EXPECT_STREQ(c.pExpect, pResult);
        free(pResult);
    }
}

TEST(StrRep, BoundedFormReportsWhetherTheWholeTextFit) {
    char sSmall[4];
    // 0 tells that a replacement was cut: "aXYZ" needs five bytes with its terminator and only
    // "aXY" fits.
    EXPECT_EQ(0, xstrnrep(sSmall, sizeof(sSmall), "abcabc", "b", "XYZ"));
    EXPECT_STREQ("aXY", sSmall);

    char sBig[32];
    EXPECT_EQ(1, xstrnrep(sBig, sizeof(sBig), "abcabc", "b", "XYZ"));
    EXPECT_STREQ("aXYZcaXYZc", sBig);

    char sTail[6];
    // 1 does not promise the complete text. The "+" went in whole, and only the plain characters
    // after "ab+cd" were lost.
    EXPECT_EQ(1, xstrnrep(sTail, sizeof(sTail), "ab-cdefgh", "-", "+")) << "only the tail is cut";
    EXPECT_STREQ("ab+cd", sTail);

    // The refused call prints a message with its own name, so stdout is captured to check it.
    testing::internal::CaptureStdout();
    EXPECT_EQ(-2, xstrnrep(NULL, 4, "a", "a", "b"));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStdout().find("xstrnrep()"));
}

TEST(StrMatch, WildcardsMatchTheWholeText) {
    struct Case {
        const char *pStr, *pPattern;
        bool bMatch;
    };
    // "*" does not match empty text, while an empty pattern does. The last row has many stars and
    // no final 'c', which would keep a matcher that retries every star for a very long time.
    for (const Case &c :
         {Case{"file.txt", "*.txt", true}, Case{"file.txt", "f?le.*", true}, Case{"file.txt", "*.TXT", false},
          Case{"", "*", false}, Case{"", "", true}, Case{"abc", "a*c", true}, Case{"abc", "a*b", false},
          Case{"abc", "***", true}, Case{"ab", "a?b", false},
          Case{"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*a*a*a*a*a*c", false}}) {
        SCOPED_TRACE(std::string(c.pStr) + " ~ " + c.pPattern);
        EXPECT_EQ(c.bMatch, xstrmatch(c.pStr, strlen(c.pStr), c.pPattern) == 1);
    }
    EXPECT_TRUE(xstrnmatch("abcdef", 3, "a*c", 3)) << "only the first bytes take part";
    EXPECT_FALSE(xstrnmatch(NULL, 0, "*", 1));
}

TEST(StrMatch, ListOfPatterns) {
    struct Case {
        const char *pStr, *pList, *pDlmt;
        bool bMatch;
    };
    // A NULL delimiter stands for ";", while an empty one matches nothing, even where the pattern
    // would fit. The text ";x" matches the list ";x" although neither "" nor "x" alone would match
    // it.
    for (const Case &c : {Case{"a.log", "*.txt;*.log", NULL, true}, Case{"a.bin", "*.txt;*.log", NULL, false},
                          Case{"a.log", "*.txt|*.log", "|", true}, Case{"a.log", "", NULL, false},
                          Case{"a.log", "*.log", "", false}, Case{";x", ";x", NULL, true},
                          Case{"", "", NULL, true}, Case{"", "*", NULL, false}}) {
        SCOPED_TRACE(std::string(c.pStr) + " ~ " + c.pList);
        EXPECT_EQ(c.bMatch, xstrmatchm(c.pStr, strlen(c.pStr), c.pList, c.pDlmt) == 1);
    }
}

TEST(StrMatch, StarGlob) {
    struct Case {
        const char *pStr, *pPattern;
        bool bMatch;
    };
    // These rules differ from xstrmatch. A pattern without a star needs only to match the
    // beginning, so "abc" accepts "abcdef". After a star the first occurrence counts: in "a.c.c"
    // the ".c" is found at index 1, text is left over, and the match fails.
    for (const Case &c :
         {Case{"abc.c", "*.c", true}, Case{"a.c.c", "*.c", false}, Case{"abcdef", "abc", true},
          Case{"xabc", "abc", false}, Case{"abXcdYef", "ab*cd*ef", true},
          Case{"abXcdYefZ", "ab*cd*ef", false}, Case{"", "", true}, Case{"abc", "", false}}) {
        SCOPED_TRACE(std::string(c.pStr) + " ~ " + c.pPattern);
        EXPECT_EQ(c.bMatch, xstrregex(c.pStr, strlen(c.pStr), c.pPattern) == 1);
    }
}

TEST(StrFill, FillsAndPads) {
    char sBuf[8];
    EXPECT_EQ(7u, xstrnfill(sBuf, sizeof(sBuf), 20, '*'));
    EXPECT_STREQ("*******", sBuf);
    EXPECT_EQ(0u, xstrnfill(NULL, 8, 3, '*'));

    char *pFill = xstrfill(10, '-');
    EXPECT_STREQ("----------", pFill);
    // The second call overwrites the text of the first, so a result must be copied if it is needed
    // after the next call.
    EXPECT_EQ(pFill, xstrfill(2, '+')) << "one shared buffer";
    EXPECT_STREQ("++", pFill);
    EXPECT_EQ(8191u, strlen(xstrfill(10000, 'x')));
}

TEST(StrFill, PaddedFormats) {
    struct Case {
        int nSide; /* 0 right (xstrncpyfl), 1 left (xstrnlcpyf) */
        const char *pText;
        size_t nField;
        char cFill;
        size_t nSize;
        const char *pExpect;
        size_t nResult;
    };
    // The field is a minimum width: "100.0%" keeps its six characters in a field of 4. A small
    // buffer shortens left padding before the text, so "42" in a field of 10 with six bytes
    // becomes "00042".
    for (const Case &c : {Case{0, "5.0%", 4, ' ', 16, "5.0%", 4}, Case{0, "0.5", 4, ' ', 16, "0.5 ", 4},
                          Case{0, "100.0%", 4, ' ', 16, "100.0%", 6}, Case{0, "ab", 10, '.', 6, "ab...", 5},
                          Case{1, "42", 5, '0', 16, "00042", 5}, Case{1, "123456", 3, '0', 16, "123456", 6},
                          Case{1, "42", 10, '0', 6, "00042", 5}}) {
        SCOPED_TRACE(std::string(c.nSide ? "left " : "right ") + c.pText);
        char sBuf[16];
        size_t nResult = c.nSide ? xstrnlcpyf(sBuf, c.nSize, c.nField, c.cFill, "%s", c.pText)
                                 : xstrncpyfl(sBuf, c.nSize, c.nField, c.cFill, "%s", c.pText);
        EXPECT_EQ(c.nResult, nResult);
        EXPECT_STREQ(c.pExpect, sBuf);
    }
    // The right-padding form reports a NULL destination as SIZE_MAX, so its result needs a check
    // before it is used as a length.
    EXPECT_EQ(SIZE_MAX, xstrncpyfl(NULL, 8, 4, ' ', "%s", "x"));
    char sBuf[8];
    EXPECT_EQ(0u, xstrnlcpyf(sBuf, sizeof(sBuf), 4, ' ', "%s", ""));
}

TEST(StrColor, RgbAndYuvSequences) {
    char *pRgb = xstrrgb(255, 0, 16);
    ASSERT_NE(nullptr, pRgb);
    EXPECT_STREQ("\033[38;2;255;0;16m", pRgb);
    EXPECT_EQ(16u, strlen(pRgb));
    free(pRgb);

    char sBuf[32];
    EXPECT_EQ(15u, xstrnyuv(sBuf, sizeof(sBuf), 0, 0, 255));
    EXPECT_STREQ("\033[38;2;178;0;0m", sBuf) << "R 178.75 truncated, G negative clamped";

    char *pYuv = xstryuv(255, 255, 255);
    ASSERT_NE(nullptr, pYuv);
    // Red is over the limit here: the 178.75 seen above on top of 255 is held at 255.
    EXPECT_STREQ("\033[38;2;255;120;255m", pYuv);
    free(pYuv);

    EXPECT_EQ(0u, xstrnrgb(NULL, 8, 1, 2, 3));
    EXPECT_EQ(0u, xstrnrgb(sBuf, 0, 1, 2, 3));
}

TEST(StrColor, ColouredText) {
    char sBuf[64];
    size_t nLength = xstrnclr(sBuf, sizeof(sBuf), "\033[31m", "%d items", 3);
    EXPECT_STREQ("\033[31m3 items\033[0m", sBuf);
    EXPECT_EQ(strlen(sBuf), nLength);

    char sSmall[8];
    // Five colour bytes and "ab" fill the buffer, and the reset sequence is lost. Room for the
    // text plus 5 + 4 + 1 bytes keeps it.
    EXPECT_EQ(7u, xstrnclr(sSmall, sizeof(sSmall), "\033[31m", "%s", "abc"));
    EXPECT_STREQ("\033[31mab", sSmall);

    std::vector<char> big(5000);
    std::string text(4500, 'z');
    EXPECT_EQ(4500u + 5 + 4, xstrnclr(big.data(), big.size(), "\033[31m", "%s", text.c_str()));
    EXPECT_EQ(0u, xstrnclr(NULL, 8, "", "x"));
}

TEST(StrExtra, CountsInvisibleBytes) {
    struct Case {
        const char *pSeq;
        size_t nLength;
    };
    // The result is the number of bytes that take no column. The two-byte degree sign shows one
    // character and so counts 1; sequences that are not recognised, such as the 24-bit colour,
    // count 0.
    for (const Case &c : {Case{"\033[35;1m", 7}, Case{"\033[31;1m", 7}, Case{"\033[31m", 5},
                          Case{"\033[44m", 5}, Case{"\033[0m", 4}, Case{"\033[2m", 4}, Case{"\xC2\xB0", 1},
                          Case{"\033[38;2;1;2;3m", 0}, Case{"x", 0}, Case{"\xC2\xA9", 0}}) {
        // PrintToString escapes the control bytes, which would otherwise colour the terminal.
        SCOPED_TRACE(testing::PrintToString(std::string(c.pSeq)));
        EXPECT_EQ(c.nLength, xstrisextra(c.pSeq));
    }

    const char *pText = "\033[31mred\033[0m";
    size_t nChars = 0, nPosit = 0;
    EXPECT_EQ(9u, xstrextra(pText, strlen(pText), 0, &nChars, &nPosit));
    EXPECT_EQ(3u, nChars);
    EXPECT_EQ(strlen(pText), nPosit);

    // A limit of 2 stops behind "re": 5 colour bytes + 2 letters = position 7, and the reset is
    // not counted.
    EXPECT_EQ(5u, xstrextra(pText, strlen(pText), 2, &nChars, &nPosit));
    EXPECT_EQ(2u, nChars);
    EXPECT_EQ(7u, nPosit) << "cut after the second visible character";

    // The literal is split because "C" would otherwise be read as another hex digit of the escape.
    const char *pDegree = "20\xC2\xB0"
                          "C";
    EXPECT_EQ(1u, xstrextra(pDegree, strlen(pDegree), 0, &nChars, NULL));
    EXPECT_EQ(4u, nChars);
    EXPECT_EQ(0u, xstrextra(NULL, 3, 0, &nChars, NULL));
}

TEST(StrTok, ReentrantTokenizerTakesCharacterSets) {
    char sText[] = "a, b;;c";
    char *pContext = NULL;
    std::vector<std::string> tokens;
    // Each character of the set separates, and runs of them give no empty tokens. The text is
    // passed once; later calls pass NULL and go on from pContext.
    for (char *p = xstrtok(sText, ", ;", &pContext); p != NULL; p = xstrtok(NULL, ", ;", &pContext))
        tokens.push_back(p);
    EXPECT_EQ((Strings{"a", "b", "c"}), tokens);
}

struct PercentCase {
    const char *pName;
    // A std::string, since one input holds a zero byte and needs an explicit length.
    std::string sIn;
    size_t nSize;
    const char *pOut;
};

TEST(StrPercent, EscapesAllButTheUnreservedAndNeverCutsAnEscape) {
    // "ab%2F" needs six bytes with the terminator. With five the output ends at "ab", and the "c"
    // behind the escape is not written either.
    for (const PercentCase &c : {PercentCase{"unreserved pass", "Az09-._~", 64, "Az09-._~"},
                                 PercentCase{"reserved and space", "rk-1/+x y", 64, "rk-1%2F%2Bx%20y"},
                                 PercentCase{"high and zero bytes", std::string("\xff\0a", 3), 64, "%FF%00a"},
                                 PercentCase{"escape that does not fit stops", "ab/c", 5, "ab"},
                                 PercentCase{"escape that just fits", "ab/c", 6, "ab%2F"},
                                 PercentCase{"plain text cut at the size", "abcdef", 4, "abc"}}) {
        SCOPED_TRACE(c.pName);
        char out[64];
        EXPECT_EQ(strlen(c.pOut), xstrnpercent(out, c.nSize, c.sIn.data(), c.sIn.size()));
        EXPECT_STREQ(c.pOut, out);
    }
}
