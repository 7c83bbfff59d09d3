/*
 * Checks the string helpers of data/str.h by their return values and by the bytes they leave in
 * buffers. The three wrappers at the top turn "..." into a va_list, so that the variants taking an
 * argument list can be called from a test. Most cases probe limits: a size that cuts the text, a
 * zero size, a null pointer, an empty result. Each test builds its own buffers and pools, and heap
 * results are released with free(), while pool results go with their pool. The random text test is
 * the one that depends on process-wide state, the rand() sequence, and it seeds that itself.
 */
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "data/str.h"

namespace {

// Returns the full length the format needs, while pResult receives what the bounded writer
// reports. The two differ when the text is cut, so a test can check both from one call.
size_t CpyArg(char *pDst, size_t nSize, int *pResult, const char *pFmt, ...) {
    va_list args;
    va_start(args, pFmt);
    size_t nLen = xstrarglen(pFmt, args);
    *pResult = xstrncpyarg(pDst, nSize, pFmt, args); // the same list again: measuring must copy it
    va_end(args);
    return nLen;
}

// The block belongs to pPool, or to the caller when pPool is NULL, who must then free() it.
char *PoolFmt(xpool_t *pPool, size_t *pLen, const char *pFmt, ...) {
    va_list args;
    va_start(args, pFmt);
    char *pOut = xstrpcpyargs(pPool, pFmt, args, pLen);
    va_end(args);
    return pOut;
}

char *HeapFmtArg(const char *pFmt, ...) {
    va_list args;
    va_start(args, pFmt);
    char *pOut = xstracpyarg(pFmt, args);
    va_end(args);
    return pOut;
}

const char *kEmpty = "";

} // namespace

TEST(Str, UsedAndNul) {
    EXPECT_EQ(0, xstrused(NULL));
    EXPECT_EQ(0, xstrused(""));
    EXPECT_EQ(1, xstrused("x"));

    char buf[4] = "abc";
    xstrnul(buf);
    EXPECT_EQ('\0', buf[0]);
    EXPECT_EQ('b', buf[1]);
    xstrnul(NULL);

    char buf2[4] = "abc";
    xstrnull(buf2, 0);
    EXPECT_EQ('\0', buf2[0]);
    EXPECT_EQ('b', buf2[1]);
    // The number acts as a size, not an index: 3 puts the terminator at index 2, the last of three
    // bytes. The 0 above still clears index 0.
    xstrnull(buf2, 3);
    EXPECT_EQ('\0', buf2[2]);
}

TEST(Str, AllocAndDup) {
    EXPECT_EQ(nullptr, xstralloc(0));
    char *p = xstralloc(8);
    ASSERT_NE(nullptr, p);
    // A fresh block must already read as an empty string, before anything is copied into it.
    EXPECT_STREQ("", p);
    free(p);

    EXPECT_EQ(nullptr, xstrdup(NULL));
    // Empty text still gets a block of its own, unlike NULL, so the caller has something to free.
    p = xstrdup("");
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("", p);
    free(p);
    p = xstrdup("hello");
    EXPECT_STREQ("hello", p);
    free(p);

    xpool_t *pPool = XPool_Create(64);
    p = xstrpdup(pPool, "pooled");
    EXPECT_STREQ("pooled", p);
    // Six characters and the terminator.
    EXPECT_EQ(7u, XPool_GetUsed(pPool));
    XPool_Destroy(pPool);
}

TEST(Str, BoundedCopyStoresWhatFits) {
    // ret counts the characters stored, without the terminator. Size 4 with "hello" keeps "hel"
    // and gives 3, so a result below the source length tells that the text was cut.
    struct Case {
        size_t size;
        const char *src;
        const char *expect;
        size_t ret;
    };
    for (const Case &c : {Case{1, "hello", "", 0}, Case{4, "hello", "hel", 3}, Case{6, "hello", "hello", 5},
                          Case{64, "hello", "hello", 5}, Case{8, "", "", 0}, Case{8, NULL, "", 0}}) {
        SCOPED_TRACE(testing::Message() << c.size << " " << (c.src ? c.src : "(null)"));
        // Must stay larger than the largest size in the table (64), since buf[c.size] is read
        // below.
        char buf[80];
        memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(c.ret, xstrncpy(buf, c.size, c.src));
        EXPECT_STREQ(c.expect, buf);
        EXPECT_EQ('x', buf[c.size]); // nothing past the given size
    }
    char untouched = 'x';
    // With size 0 there is no room even for a terminator, so the byte must stay as it was.
    EXPECT_EQ(0u, xstrncpy(&untouched, 0, "abc"));
    EXPECT_EQ('x', untouched);
    EXPECT_EQ(0u, xstrncpy(NULL, 8, "abc"));
}

TEST(Str, CopyWithLengthTakesZeroBytes) {
    char buf[16];
    memset(buf, 'x', sizeof(buf));
    // The length is passed in, so the zero byte inside the text does not end the copy. Comparing
    // six bytes also covers the terminator added after the fifth.
    EXPECT_EQ(5u, xstrncpys(buf, sizeof(buf), "ab\0cd", 5));
    EXPECT_EQ(0, memcmp(buf, "ab\0cd\0", 6));
    EXPECT_EQ(3u, xstrncpys(buf, 4, "abcdef", 6));
    EXPECT_STREQ("abc", buf);
    // A null source still empties the buffer, so old text cannot be read as the result.
    EXPECT_EQ(0u, xstrncpys(buf, sizeof(buf), NULL, 3));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(0u, xstrncpys(NULL, 8, "ab", 2));
}

TEST(Str, BoundedFormatReturnsStoredLength) {
    char buf[16];
    // Unlike snprintf, which would return 10 here, the result is the 7 characters that fit into 8
    // bytes.
    EXPECT_EQ(7u, xstrncpyf(buf, 8, "%s", "0123456789"));
    EXPECT_STREQ("0123456", buf);
    EXPECT_EQ(5u, xstrncpyf(buf, sizeof(buf), "%d-%s", 42, "ab"));
    EXPECT_STREQ("42-ab", buf);
    EXPECT_EQ(0u, xstrncpyf(buf, sizeof(buf), "%s", kEmpty));
    EXPECT_STREQ("", buf);

    char untouched = 'x';
    // SIZE_MAX marks a refused call, because 0 is already the valid result of an empty expansion.
    EXPECT_EQ(SIZE_MAX, xstrncpyf(&untouched, 0, "%s", "abc"));
    EXPECT_EQ('x', untouched);
    EXPECT_EQ(SIZE_MAX, xstrncpyf(NULL, 8, "%s", "abc"));
}

TEST(Str, FormatOnArgListMeasuresOnCopy) {
    char buf[8];
    int nResult = 0;
    // Eight letters and two digits measure 10, of which the 8-byte buffer takes 7.
    EXPECT_EQ(10u, CpyArg(buf, sizeof(buf), &nResult, "%s%d", "abcdefgh", 42));
    EXPECT_EQ(7, nResult);
    EXPECT_STREQ("abcdefg", buf);
    // Measuring does not depend on the target: the length is still 3 when the writer refuses a
    // null buffer or a zero size with -1.
    EXPECT_EQ(3u, CpyArg(NULL, 8, &nResult, "%d", 123));
    EXPECT_EQ(-1, nResult);
    EXPECT_EQ(3u, CpyArg(buf, 0, &nResult, "%d", 123));
    EXPECT_EQ(-1, nResult);
}

TEST(Str, HeapFormats) {
    char *p = xstracpy("%s=%d", "key", 7);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("key=7", p);
    free(p);
    // An expansion without characters gives NULL rather than an empty string, so callers cannot
    // take NULL as a sign of failed allocation alone.
    EXPECT_EQ(nullptr, xstracpy("%s", kEmpty));

    size_t nLen = 99;
    p = xstracpyn(&nLen, "%05d", 42);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("00042", p);
    EXPECT_EQ(5u, nLen);
    free(p);
    // The length is written even when no string comes back, replacing the 5 of the call before.
    EXPECT_EQ(nullptr, xstracpyn(&nLen, "%s", kEmpty));
    EXPECT_EQ(0u, nLen);

    p = HeapFmtArg("[%s]", "x");
    EXPECT_STREQ("[x]", p);
    free(p);

    EXPECT_EQ(nullptr, xstrxcpy("abc"));
    // The address of nLen is just a recognisable non-null value: a call that returns 0 must leave
    // the caller's pointer alone.
    char *pUntouched = (char *)&nLen;
    EXPECT_EQ(0u, xstrxcpyf(&pUntouched, "abc"));
    EXPECT_EQ((char *)&nLen, pUntouched);
}

TEST(Str, PoolFormatTakesExactBlock) {
    xpool_t *pPool = XPool_Create(256);
    size_t nLen = 0;
    char *p = PoolFmt(pPool, &nLen, "%s-%s", "ab", "cd");
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("ab-cd", p);
    EXPECT_EQ(5u, nLen);
    // Five characters and the terminator, with no padding added.
    EXPECT_EQ(6u, XPool_GetUsed(pPool));
    EXPECT_EQ(nullptr, PoolFmt(pPool, &nLen, "%s", kEmpty));
    EXPECT_EQ(0u, nLen);
    XPool_Destroy(pPool);

    p = PoolFmt(NULL, &nLen, "%d", 1234); // heap without a pool
    EXPECT_STREQ("1234", p);
    free(p);
}

// The three appenders count differently. xstrncat takes the whole buffer size and returns the
// characters added. xstrncatf takes the room left, terminator included, and returns the room left
// afterwards. xstrncatsf takes both the size and the room, and also returns the new room.
TEST(Str, AppendersReturnWhatTheirCallersNeed) {
    char buf[8] = "ab";
    EXPECT_EQ(5u, xstrncat(buf, sizeof(buf), "%s", "cdefgh"));
    EXPECT_STREQ("abcdefg", buf);
    EXPECT_EQ(0u, xstrncat(buf, sizeof(buf), "%s", "z")); // full
    EXPECT_STREQ("abcdefg", buf);
    EXPECT_EQ(0u, xstrncat(NULL, 8, "%s", "z"));
    EXPECT_EQ(0u, xstrncat(buf, 0, "%s", "z"));

    char buf2[8] = "ab";
    // Room 6 is the 8 bytes less "ab". Five characters are stored, and the 1 left over is the
    // terminator's byte.
    EXPECT_EQ(1u, xstrncatf(buf2, 6, "%s", "cdefgh"));
    EXPECT_STREQ("abcdefg", buf2);
    char buf3[8] = "ab";
    EXPECT_EQ(6u, xstrncatf(buf3, 6, "%s", kEmpty)); // nothing appended: the room is unchanged
    EXPECT_STREQ("ab", buf3);
    EXPECT_EQ(0u, xstrncatf(NULL, 6, "%s", "x"));
    EXPECT_EQ(0u, xstrncatf(buf3, 0, "%s", "x"));

    char buf4[8] = "ab";
    EXPECT_EQ(4u, xstrncatsf(buf4, sizeof(buf4), 6, "%s", "cd"));
    EXPECT_STREQ("abcd", buf4);
    EXPECT_EQ(1u, xstrncatsf(buf4, sizeof(buf4), 4, "%s", "xyzw"));
    EXPECT_STREQ("abcdxyz", buf4);
    EXPECT_EQ(0u, xstrncatsf(buf4, 0, 4, "%s", "x"));
    EXPECT_EQ(0u, xstrncatsf(buf4, sizeof(buf4), 0, "%s", "x"));
    EXPECT_EQ(0u, xstrncatsf(buf4, sizeof(buf4), 9, "%s", "x")); // room beyond the buffer
    EXPECT_STREQ("abcdxyz", buf4);

    // A long chain of appends fed by the room each call returns stays within the buffer.
    char line[16] = "";
    size_t nAvail = sizeof(line);
    // Each append uses 2 bytes, so the room falls from 16 to 2 after "6,". The next one fits only
    // "7" and leaves 1, and with room 1 the last two add nothing and return 1 again.
    for (int i = 0; i < 10; i++) nAvail = xstrncatf(line, nAvail, "%d,", i);
    EXPECT_STREQ("0,1,2,3,4,5,6,7", line);
    EXPECT_EQ(1u, nAvail);
}

TEST(Str, EqualityAnswersTrueForEqual) {
    // The results are 1 for equal and 0 for different, the reverse of strcmp. cmp takes the whole
    // strings, ncmp and casecmp the first n bytes. Two null pointers do not count as equal, nor do
    // zero bytes compared.
    struct Case {
        const char *a;
        const char *b;
        size_t n;
        int cmp;
        int ncmp;
        int casecmp;
    };
    for (const Case &c :
         {Case{"abc", "abc", 3, 1, 1, 1}, Case{"abc", "abd", 3, 0, 0, 0}, Case{"abcdef", "abc", 3, 0, 1, 1},
          Case{"ABC", "abc", 3, 0, 0, 1}, Case{"Keep-Alive, x", "keep-alive", 10, 0, 0, 1},
          Case{NULL, NULL, 3, 0, 0, 0}, Case{"abc", NULL, 3, 0, 0, 0}, Case{"abc", "abc", 0, 1, 0, 0},
          Case{"ab", "abc", 3, 0, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << (c.a ? c.a : "(null)") << " / " << (c.b ? c.b : "(null)"));
        EXPECT_EQ(c.cmp, xstrcmp(c.a, c.b));
        EXPECT_EQ(c.ncmp, xstrncmp(c.a, c.b, c.n));
        EXPECT_EQ(c.casecmp, xstrncasecmp(c.a, c.b, c.n));
    }
    EXPECT_EQ(1, xstrncmpn("abc", 3, "abc", 3));
    // Both lengths must match too: the first three bytes agree, but 4 is not 3.
    EXPECT_EQ(0, xstrncmpn("abcd", 4, "abc", 3));
    EXPECT_EQ(0, xstrncmpn("abc", 0, "abc", 0));
}

TEST(Str, SearchOffsets) {
    EXPECT_EQ(-1, xstrsrc("abc", ""));
    EXPECT_EQ(-1, xstrsrc(NULL, "a"));
    EXPECT_EQ(-1, xstrsrc("abc", "d"));
    EXPECT_EQ(1, xstrsrc("abcabc", "bc"));
    // The search starts at index 3 and the result counts from there: "c" at index 5 gives 2. A
    // caller must add the start to get an index into the string.
    EXPECT_EQ(2, xstrnsrc("abcabc", 6, "c", 3));
    EXPECT_EQ(-1, xstrnsrc("abcabc", 6, "c", 6));
    EXPECT_EQ(0, xstrnsrc("abcabc", 6, "a", 3));
    EXPECT_EQ(-1, xstrnsrc("abc", 10, "a", 3)); // at the terminator
    EXPECT_EQ(-1, xstrnsrc("abc", 3, "", 0));
    EXPECT_EQ(2, xstrsrcp("abcabc", "c", 3));
    EXPECT_EQ(-1, xstrsrcp("abcabc", "c", 6));
    // This result counts from the start of the string; from index 1 it would be 2.
    EXPECT_EQ(3, xstrsrcb("abcdef", 1, "def"));
}

TEST(Str, CaseConversion) {
    char buf[8] = "ABC";
    EXPECT_EQ(3u, xstrcase(buf, XSTR_LOWER));
    EXPECT_STREQ("abc", buf);
    EXPECT_EQ(3u, xstrcase(buf, XSTR_UPPER));
    EXPECT_STREQ("ABC", buf);
    // A value that is neither case leaves the text alone. In place that returns 0, while the
    // copying variants below still copy the text unchanged and return its length.
    EXPECT_EQ(0u, xstrcase(buf, (xstr_case_t)7));
    EXPECT_STREQ("ABC", buf);
    char empty[1] = "";
    EXPECT_EQ(0u, xstrcase(empty, XSTR_LOWER));

    char out[4];
    EXPECT_EQ(3u, xstrncase(out, sizeof(out), XSTR_UPPER, "hello"));
    EXPECT_STREQ("HEL", out);
    EXPECT_EQ(2u, xstrncase(out, sizeof(out), (xstr_case_t)7, "Ab"));
    EXPECT_STREQ("Ab", out);
    EXPECT_EQ(0u, xstrncase(NULL, sizeof(out), XSTR_UPPER, "a"));
    EXPECT_EQ(2u, xstrncases(out, sizeof(out), XSTR_LOWER, "ABCD", 2));
    EXPECT_STREQ("ab", out);

    char *p = xstracase("MiXed \xc3\xa9", XSTR_LOWER); // multi-byte UTF-8 passes unchanged
    EXPECT_STREQ("mixed \xc3\xa9", p);
    free(p);
    p = xstracase("Keep", (xstr_case_t)7);
    EXPECT_STREQ("Keep", p);
    free(p);
    EXPECT_EQ(nullptr, xstracase("", XSTR_LOWER));
    EXPECT_EQ(nullptr, xstracase(NULL, XSTR_LOWER));
    p = xstracasen("abcdef", XSTR_UPPER, 3);
    EXPECT_STREQ("ABC", p);
    free(p);
    EXPECT_EQ(nullptr, xstracasen("abc", XSTR_UPPER, 0));
}

TEST(Str, CutBetweenMarkers) {
    struct Case {
        const char *src;
        const char *start;
        const char *end;
        const char *expect;
        size_t ret;
    };
    // A missing start marker gives nothing, but a missing end marker takes the rest of the text. A
    // NULL start means from the beginning, as in "key: v", though NULL for both gives nothing. The
    // last case is cut to the 7 characters that fit.
    for (const Case &c :
         {Case{"a=[xy]", "[", "]", "xy", 2}, Case{"a=[xy]", "(", "]", "", 0},
          Case{"a=[xy", "[", "]", "xy", 2}, Case{"a=[]", "[", "]", "", 0}, Case{"a=[", "[", "]", "", 0},
          Case{"key: v\r\n", NULL, "\r\n", "key: v", 6}, Case{"abc", NULL, NULL, "", 0},
          Case{"abc", "", "c", "", 0}, Case{"x[0123456789]", "[", "]", "0123456", 7}}) {
        SCOPED_TRACE(c.src);
        // Filled beforehand, so an expected "" proves that the terminator was written.
        char buf[8] = "zzzzzzz";
        EXPECT_EQ(c.ret, xstrncuts(buf, sizeof(buf), c.src, c.start, c.end));
        EXPECT_STREQ(c.expect, buf);
    }
}

TEST(Str, CutAndRemove) {
    char *p = xstracut("abcdef", 2, 3);
    EXPECT_STREQ("cde", p);
    free(p);
    // A count past the end is clipped to the text, whereas a start at the end, as below, gives
    // NULL.
    p = xstracut("abcdef", 4, 10);
    EXPECT_STREQ("ef", p);
    free(p);
    EXPECT_EQ(nullptr, xstracut("abc", 3, 1));
    EXPECT_EQ(nullptr, xstracut("abc", 0, 0));
    EXPECT_EQ(nullptr, xstracut(NULL, 0, 1));

    struct Case {
        size_t pos;
        size_t size;
        const char *expect;
        size_t ret;
    };
    // A removal returns the new length: taking 2 at index 2 joins "ab" and "ef" for 4. When
    // nothing is removed the result is 0, not the unchanged length, as with position 6 or size 0.
    for (const Case &c : {Case{2, 2, "abef", 4}, Case{4, 10, "abcd", 4}, Case{4, 2, "abcd", 4},
                          Case{0, 1, "bcdef", 5}, Case{6, 1, "abcdef", 0}, Case{2, 0, "abcdef", 0}}) {
        SCOPED_TRACE(testing::Message() << c.pos << "+" << c.size);
        char buf[8] = "abcdef";
        EXPECT_EQ(c.ret, xstrnrm(buf, c.pos, c.size));
        EXPECT_STREQ(c.expect, buf);
    }
    EXPECT_EQ(0u, xstrnrm(NULL, 0, 1));
}

TEST(Str, RandomTextUsesTheAlphabet) {
    char buf[32];
    srand(1);
    // Size 17 holds the 16 characters asked for and the terminator. With both flags off only
    // lower-case letters may appear.
    EXPECT_EQ(16u, xstrrand(buf, 17, 16, 0, 0));
    EXPECT_EQ(16u, strlen(buf));
    for (size_t i = 0; i < 16; i++) EXPECT_TRUE(buf[i] >= 'a' && buf[i] <= 'z') << buf;

    EXPECT_EQ(0u, xstrrand(buf, 1, 16, 0, 0));
    EXPECT_STREQ("", buf);
    EXPECT_EQ(7u, xstrrand(buf, 8, 16, 1, 1));
    EXPECT_EQ(0u, xstrrand(buf, 8, 0, 0, 0));
    EXPECT_EQ(0u, xstrrand(NULL, 8, 4, 0, 0));

    // The draws follow rand(): with numbers, one call decides and a second picks.
    srand(7);
    // The declarators are evaluated in order, so r1 is the first draw and r2 the second.
    int r1 = rand(), r2 = rand();
    char expect =
        (r1 % 2) ? "0123456789"[r2 % 10] : "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"[r2 % 52];
    // The same seed again replays r1 and r2 inside xstrrand. An extra or reordered rand() call
    // there would change the expected character.
    srand(7);
    EXPECT_EQ(1u, xstrrand(buf, sizeof(buf), 1, 1, 1));
    EXPECT_EQ(expect, buf[0]);

    bool bDigit = false, bUpper = false;
    srand(3);
    // 620 characters from a fixed seed, so the outcome is the same on each run with a given C
    // library.
    for (int i = 0; i < 20; i++) {
        xstrrand(buf, sizeof(buf), 31, 1, 1);
        for (const char *c = buf; *c; c++) {
            bDigit |= (*c >= '0' && *c <= '9');
            bUpper |= (*c >= 'A' && *c <= 'Z');
        }
    }
    EXPECT_TRUE(bDigit);
    EXPECT_TRUE(bUpper);
}

struct Utf8Case {
    const char *name;
    // A std::string carries its own length, which lets the terminator case hold a zero byte.
    std::string bytes;
    size_t length; /* 0: not the shortest encoding of a scalar value */
    uint32_t code;
};

TEST(Str, Utf8DecodesOnlyShortestScalarForms) {
    // The valid entries sit at the edges of each length. For "\xe6\x97\xa5" the payload bits 0x6,
    // 0x17 and 0x25 join as 0x6000 + 0x5C0 + 0x25 = 0x65E5. The refused "\xe0\x9f\xbf" would give
    // 0x7FF, which fits in two bytes, and "\xed\xa0\x80" would give 0xD800, the first surrogate.
    const Utf8Case cases[] = {
        {"ASCII", "a", 1, 'a'},
        {"terminator", std::string(1, '\0'), 1, 0},
        {"two bytes, lowest", "\xc2\x80", 2, 0x80},
        {"two bytes, A with diaeresis", "\xc3\x84", 2, 0xC4},
        {"three bytes, lowest", "\xe0\xa0\x80", 3, 0x800},
        {"three bytes, CJK", "\xe6\x97\xa5", 3, 0x65E5},
        {"three bytes, last before surrogates", "\xed\x9f\xbf", 3, 0xD7FF},
        {"four bytes, emoji", "\xf0\x9f\x98\x80", 4, 0x1F600},
        {"four bytes, highest", "\xf4\x8f\xbf\xbf", 4, 0x10FFFF},
        {"stray continuation", "\x80", 0, 0},
        {"overlong two bytes", "\xc0\xaf", 0, 0},
        {"overlong two bytes, C1 lead", "\xc1\xbf", 0, 0},
        {"overlong three bytes", "\xe0\x9f\xbf", 0, 0},
        {"overlong four bytes", "\xf0\x8f\xbf\xbf", 0, 0},
        {"surrogate", "\xed\xa0\x80", 0, 0},
        {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
        {"lead byte F5", "\xf5\x80\x80\x80", 0, 0},
        {"cut sequence", "\xe6\x97", 0, 0},
        {"continuation missing",
         "\xc3"
         "a",
         0, 0},
    };
    for (const Utf8Case &c : cases) {
        SCOPED_TRACE(c.name);
        // No scalar value equals this, so finding it unchanged after a refusal shows that the
        // output was not written.
        uint32_t nCode = 0xFFFFFFFF;
        // A zero byte decodes with length 1, which keeps the result 0 free to mean refusal.
        EXPECT_EQ(c.length, xutf8dec(c.bytes.data(), c.bytes.size(), &nCode));
        EXPECT_EQ(c.length != 0 ? c.code : 0xFFFFFFFF, nCode);
    }
    uint32_t nCode = 0;
    EXPECT_EQ(0u, xutf8dec("\xe6\x97\xa5", 2, &nCode)) << "the bound cuts the sequence";
    EXPECT_EQ(0u, xutf8dec("a", 0, &nCode));
    EXPECT_EQ(0u, xutf8dec(NULL, 1, &nCode));
}
