/*
 * Exercises the growable string object of data/xstring.h, mainly by reading its fields directly
 * after each call. Ownership runs through the tests: text lent with XString_Set has nSize 0, owned
 * text has a capacity above 0, and nAlloc 1 marks a record that is itself on the heap. Edits of
 * lent text must move to an owned copy first, and a failed formatted write sets a negative status
 * that blocks later edits until XString_Clear. StrFixture and HeapStr clear their objects at scope
 * end, so a failed ASSERT leaks nothing they hold.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/xstring.h"

namespace {

/* A caller-owned string object cleared however the test ends. */
struct StrFixture {
    xstring_t str;
    // Without text the object stays unallocated, with pData NULL and nSize 0. Tests use this state
    // to provoke the -1 results and as the start for borrowed text.
    explicit StrFixture(const char *pText = NULL, uint8_t nFast = 0) {
        XString_Init(&str, 0, nFast);
        if (pText != NULL) XString_Add(&str, pText, strlen(pText));
    }
    // This also runs after a test has cleared the object, resized it to 0 or lent it a local
    // array, so XString_Clear has to cope with all of these states.
    ~StrFixture() { XString_Clear(&str); }
    std::string text() const {
        // Goes by nLength and not by a terminator, because borrowed text need not have one.
        return str.pData != NULL ? std::string(str.pData, str.nLength) : std::string();
    }
};

/* Releases a heap object from the library on scope exit. */
struct HeapStr {
    xstring_t *p;
    explicit HeapStr(xstring_t *pStr) : p(pStr) {}
    // Must not run twice for one object, so a HeapStr is not to be copied. When a creator returned
    // NULL, XString_Clear receives that NULL.
    ~HeapStr() { XString_Clear(p); }
    // "<null>" keeps a missing object apart from an empty text in failure output.
    std::string text() const { return p != NULL ? std::string(p->pData, p->nLength) : std::string("<null>"); }
};

// The array items are the xstring_t records themselves, so the text is read through each record
// and its nLength. A NULL array gives an empty vector.
std::vector<std::string> Items(xarray_t *pArray) {
    std::vector<std::string> out;
    for (size_t i = 0; pArray != NULL && i < XArray_Used(pArray); i++) {
        xstring_t *pItem = (xstring_t *)XArray_GetData(pArray, i);
        out.emplace_back(pItem->pData, pItem->nLength);
    }
    return out;
}

} // namespace

// Size 0 puts off the allocation and leaves pData NULL, while size 16 gives a terminated empty
// text at once. The record starts as raw stack memory, so each field checked here must come from
// XString_Init.
TEST(XString, InitPreparesAnEmptyObject) {
    for (size_t size : {(size_t)0, (size_t)16}) {
        SCOPED_TRACE(size);
        xstring_t str;
        EXPECT_EQ(0, XString_Init(&str, size, 1));
        EXPECT_EQ(size, str.nSize);
        EXPECT_EQ(0u, str.nLength);
        EXPECT_EQ(0, str.nStatus);
        EXPECT_EQ(0, str.nAlloc);
        EXPECT_EQ(1, str.nFast);
        if (size) {
            EXPECT_STREQ("", str.pData);
        } else {
            EXPECT_EQ(nullptr, str.pData);
        }
        XString_Clear(&str);
    }

    xstring_t *pNew = XString_New(8, 0);
    ASSERT_NE(nullptr, pNew);
    EXPECT_EQ(1, pNew->nAlloc);
    EXPECT_EQ(8u, pNew->nSize);
    XString_Clear(pNew); /* releases the record too */
}

// Exact mode allocates the length plus terminator: 4 for "abc", then 6 with "de". Fast mode
// doubles that need, but only when the buffer is too small: "abc" needs 4 and gets 8, "de" needs 6
// and fits, "fgh" needs 9 and gets 18.
TEST(XString, GrowsExactlyOrDoubledInFastMode) {
    struct Case {
        size_t initSize;
        uint8_t fast;
        std::vector<const char *> adds;
        // Runs in step with adds, so both lists of a row need the same length.
        std::vector<size_t> capacities; /* after each add */
    };
    for (const Case &c : {
             Case{0, 0, {"abc"}, {4}},
             Case{0, 1, {"abc"}, {8}},
             Case{0, 0, {"abc", "de"}, {4, 6}},
             Case{0, 1, {"abc", "de", "fgh"}, {8, 8, 18}},
             Case{10, 0, {"abc", "defgh"}, {10, 10}},
             Case{10, 0, {"abcdefghij"}, {11}},
             Case{4, 1, {"abcd"}, {10}},
         }) {
        SCOPED_TRACE(testing::Message()
                     << "init " << c.initSize << " fast " << (int)c.fast << " first " << c.adds[0]);
        xstring_t str;
        XString_Init(&str, c.initSize, c.fast);
        std::string expect;
        for (size_t i = 0; i < c.adds.size(); i++) {
            expect += c.adds[i];
            EXPECT_EQ((int)expect.size(), XString_Add(&str, c.adds[i], strlen(c.adds[i])));
            EXPECT_EQ(c.capacities[i], str.nSize);
            EXPECT_EQ(expect.size(), strlen(str.pData)); /* terminated right at the length */
            EXPECT_EQ(expect, str.pData);
        }
        XString_Clear(&str);
    }
}

// Adding zero bytes or NULL data is no error and returns the current length. A NULL object, or a
// source object that has no text, gives -1.
TEST(XString, AddOfNothingKeepsTheLength) {
    StrFixture s("abc");
    EXPECT_EQ(3, XString_Add(&s.str, "x", 0));
    EXPECT_EQ(3, XString_Add(&s.str, NULL, 5));
    EXPECT_EQ(-1, XString_Add(NULL, "x", 1));
    EXPECT_EQ(-1, XString_AddString(&s.str, NULL));
    StrFixture empty;
    EXPECT_EQ(-1, XString_AddString(&s.str, &empty.str));
}

TEST(XString, AppendsItsOwnText) {
    StrFixture s("ab");
    // Source and destination share one buffer here. Growing may move it, so the source has to be
    // found again in the new buffer and not through the old pointer.
    EXPECT_EQ(4, XString_AddString(&s.str, &s.str));
    EXPECT_EQ(8, XString_Add(&s.str, s.str.pData, s.str.nLength));
    EXPECT_EQ("abababab", s.text());
    /* The inserted bytes come from the tail that moves up. */
    EXPECT_EQ(11, XString_Insert(&s.str, 1, s.str.pData + 5, 3));
    // The three bytes at offset 5 of "abababab" are "bab". Once the tail has moved up by three,
    // the same address holds "aba", so reading it without allowing for the move would insert the
    // wrong text.
    EXPECT_EQ("ababbababab", s.text());
}

TEST(XString, BorrowedTextIsCopiedBeforeItGrows) {
    char lender[] = "hello";
    StrFixture s;
    EXPECT_EQ(5, XString_Set(&s.str, lender, 5));
    // Capacity 0 with a non-null pointer is the mark of borrowed text; the object holds the
    // lender's own address.
    EXPECT_EQ(0u, s.str.nSize);
    EXPECT_EQ(lender, s.str.pData);

    EXPECT_EQ(11, XString_Add(&s.str, " world", 6));
    EXPECT_NE(lender, s.str.pData);
    // 5 + 6 characters and the terminator make 12: the first growth allocates a buffer and copies
    // the borrowed text into it.
    EXPECT_EQ(12u, s.str.nSize);
    EXPECT_EQ("hello world", s.text());
    EXPECT_STREQ("hello", lender);
}

TEST(XString, EditsOfBorrowedTextLeaveTheLenderAlone) {
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas in the table capture nothing.
        int (*edit)(xstring_t *);
        const char *expect;
    };
    /* The lender is read-only memory: any write into it would crash the test. */
    static const char lender[] = "a.b.c";
    for (const Case &c : {
             Case{"remove", [](xstring_t *s) { return XString_Remove(s, 1, 2); }, "a.c"},
             Case{"remove to end", [](xstring_t *s) { return XString_Remove(s, 3, 9); }, "a.b"},
             Case{"delete", [](xstring_t *s) { return XString_Delete(s, 0, 2); }, "b.c"},
             Case{"advance", [](xstring_t *s) { return XString_Advance(s, 4); }, "c"},
             Case{"insert", [](xstring_t *s) { return XString_Insert(s, 1, "xy", 2); }, "axy.b.c"},
             Case{"replace", [](xstring_t *s) { return XString_Replace(s, ".", "-"); }, "a-b-c"},
             Case{"case", [](xstring_t *s) { return XString_ChangeCase(s, XSTR_UPPER); }, "A.B.C"},
             Case{"color", [](xstring_t *s) { return XString_Color(s, "\033[31m", 0, 1); },
                  "\033[31ma\033[0m.b.c"},
         }) {
        SCOPED_TRACE(c.name);
        StrFixture s;
        // The cast only satisfies the parameter type; the memory stays read-only, so each edit has
        // to copy before its first write.
        XString_Set(&s.str, (char *)lender, strlen(lender));
        // Each of these edits returns the new length, which lets one check serve the whole table.
        EXPECT_EQ((int)strlen(c.expect), c.edit(&s.str));
        EXPECT_EQ(c.expect, s.text());
        EXPECT_NE(lender, s.str.pData);
        // A capacity above the length shows that the object now owns its text, with room for the
        // terminator.
        EXPECT_GT(s.str.nSize, s.str.nLength);
        EXPECT_STREQ("a.b.c", lender);
    }
}

TEST(XString, SetReleasesAnOwnedText) {
    /* The leak check of the sanitizer run catches an owned text left behind. */
    StrFixture s("owned text");
    char other[] = "xyz";
    EXPECT_EQ(3, XString_Set(&s.str, other, 3));
    EXPECT_EQ(other, s.str.pData);
    // The capacity must drop to 0 with the new pointer. Otherwise the fixture's final clear would
    // treat the local array as heap memory.
    EXPECT_EQ(0u, s.str.nSize);
}

// The size counts the terminator, so 3 keeps only "he". Size 0 gives up the buffer and leaves
// pData NULL. Borrowed text follows the same rules on a copy, and the lender keeps "hello".
TEST(XString, ResizeSetsTheExactCapacity) {
    struct Case {
        bool borrowed;
        size_t size;
        int ret;
        const char *expect;
        size_t capacity;
    };
    for (const Case &c : {
             Case{false, 3, 3, "he", 3},
             Case{false, 10, 10, "hello", 10},
             Case{false, 0, 0, "", 0},
             Case{true, 3, 3, "he", 3},
             Case{true, 6, 6, "hello", 6},
             Case{true, 0, 0, "", 0},
         }) {
        SCOPED_TRACE(testing::Message() << (c.borrowed ? "borrowed " : "owned ") << c.size);
        char lender[] = "hello";
        // The borrowed rows start from an empty object, so the text comes from XString_Set alone.
        StrFixture s(c.borrowed ? NULL : "hello");
        if (c.borrowed) XString_Set(&s.str, lender, 5);
        EXPECT_EQ(c.ret, XString_Resize(&s.str, c.size));
        EXPECT_EQ(c.expect, s.text());
        EXPECT_EQ(c.capacity, s.str.nSize);
        if (c.size) {
            EXPECT_EQ(strlen(c.expect), strlen(s.str.pData));
        } else {
            EXPECT_EQ(nullptr, s.str.pData);
        }
        EXPECT_STREQ("hello", lender);
    }
}

TEST(XString, IncreaseReservesRoomAfterTheText) {
    StrFixture exact("abc");
    // Length 3 plus 10 gives a capacity of 13, and the terminator has to fit within that room. The
    // next request needs 3 + 5 = 8, which is already there, so nothing changes.
    EXPECT_EQ(13, XString_Increase(&exact.str, 10));
    EXPECT_EQ(13, XString_Increase(&exact.str, 5));
    StrFixture fast("abc", 1);
    // Fast mode doubles the sum: (3 + 10) * 2 = 26.
    EXPECT_EQ(26, XString_Increase(&fast.str, 10));
    // Sets the failed state by hand to show that growth is refused while it lasts.
    fast.str.nStatus = -1;
    EXPECT_EQ(-1, XString_Increase(&fast.str, 100));
}

TEST(XString, CopyMakesAnOwnedCopy) {
    StrFixture src("copy me", 1);
    // Left uninitialised on purpose: XString_Copy prepares the destination itself. A destination
    // that already owns text has to be cleared first, as is done below between the copies.
    xstring_t dst;
    EXPECT_EQ(7, XString_Copy(&dst, &src.str));
    // A copy of owned text takes over the source's capacity, including the spare room of fast
    // mode, and its fast flag.
    EXPECT_EQ(src.str.nSize, dst.nSize);
    EXPECT_EQ(1, dst.nFast);
    EXPECT_NE(src.str.pData, dst.pData);
    EXPECT_STREQ("copy me", dst.pData);
    XString_Clear(&dst);

    char lender[] = "lent";
    StrFixture borrowed;
    XString_Set(&borrowed.str, lender, 4);
    EXPECT_EQ(4, XString_Copy(&dst, &borrowed.str));
    // Borrowed text has capacity 0, which cannot be taken over, so the copy gets 4 + 1 bytes.
    EXPECT_EQ(5u, dst.nSize);
    EXPECT_STREQ("lent", dst.pData);
    XString_Clear(&dst);

    StrFixture none;
    EXPECT_EQ(-1, XString_Copy(&dst, &none.str));
    // Even the failed copy leaves the destination empty, so there is nothing to release.
    EXPECT_EQ(nullptr, dst.pData);
}

TEST(XString, FailedFormatIsStickyUntilCleared) {
    StrFixture s("abc");
    // Formatted output of no characters counts as a failure, unlike XString_Add with length 0, and
    // it sets the status.
    EXPECT_EQ(-1, XString_Append(&s.str, "%s", ""));
    EXPECT_EQ(-1, s.str.nStatus);
    EXPECT_EQ(-1, XString_Status(&s.str));
    EXPECT_EQ(-1, XString_Add(&s.str, "x", 1));
    EXPECT_EQ(-1, XString_Append(&s.str, "%d", 1));
    EXPECT_EQ(-1, XString_Insert(&s.str, 0, "x", 1));
    EXPECT_EQ(-1, XString_Replace(&s.str, "a", "b"));
    // The refused calls leave the text as it was before the failure.
    EXPECT_EQ("abc", s.text());

    XString_Clear(&s.str);
    EXPECT_EQ(0, s.str.nStatus);
    EXPECT_EQ(2, XString_Append(&s.str, "%d", 42));
    // Without an error the status call returns the text length, so a caller can make several edits
    // and check once at the end.
    EXPECT_EQ(2, XString_Status(&s.str));

    StrFixture ins("ab");
    EXPECT_EQ(-1, XString_InsertFmt(&ins.str, 1, "%s", ""));
    EXPECT_EQ(-1, ins.str.nStatus);
}

TEST(XString, AppendAndInsertFormattedText) {
    StrFixture s;
    EXPECT_EQ(7, XString_Append(&s.str, "%s=%d", "id", 1234));
    EXPECT_EQ(10, XString_InsertFmt(&s.str, 2, "[%c]", 'x'));
    EXPECT_EQ("id[x]=1234", s.text());
    // A position past the end appends: 99 on a text of 10 characters puts "!!" at the end and
    // gives 12.
    EXPECT_EQ(12, XString_InsertFmt(&s.str, 99, "%s", "!!"));
    EXPECT_EQ("id[x]=1234!!", s.text());
}

// Positions at or past the end append. With no bytes to insert, the text stays and the result is
// its length, wherever the position points.
TEST(XString, InsertPlacesBytesOrAppends) {
    struct Case {
        size_t posit;
        const char *data;
        size_t len;
        int ret;
        const char *expect;
    };
    for (const Case &c : {
             Case{0, "xy", 2, 6, "xyabcd"},
             Case{2, "xy", 2, 6, "abxycd"},
             Case{4, "xy", 2, 6, "abcdxy"},
             Case{100, "xy", 2, 6, "abcdxy"},
             Case{2, "xy", 0, 4, "abcd"},
             Case{100, "xy", 0, 4, "abcd"},
         }) {
        SCOPED_TRACE(testing::Message() << c.posit << " " << c.len);
        StrFixture s("abcd");
        EXPECT_EQ(c.ret, XString_Insert(&s.str, c.posit, c.data, c.len));
        EXPECT_EQ(c.expect, s.text());
        EXPECT_EQ(strlen(c.expect), strlen(s.str.pData));
    }
}

// The two calls report "nothing removed" differently: XString_Remove gives 0 and XString_Delete
// the unchanged length 4. As XString_Remove also gives 0 after removing everything, its 0 alone
// does not tell the two cases apart.
TEST(XString, RemoveAndDeleteByTable) {
    struct Case {
        size_t posit, size;
        int ret;
        const char *expect;
        int deleteRet;
        size_t deleteCapacity;
    };
    for (const Case &c : {
             Case{1, 2, 2, "ad", 2, 3},
             Case{0, 1, 3, "bcd", 3, 4},
             Case{3, 1, 3, "abc", 3, 4},
             Case{2, 10, 2, "ab", 2, 3}, /* a range past the end cuts at the position */
             Case{0, 4, 0, "", 0, 1},
             Case{1, 0, 0, "abcd", 4, 5}, /* nothing to remove */
             Case{4, 1, 0, "abcd", 4, 5},
         }) {
        SCOPED_TRACE(testing::Message() << c.posit << "+" << c.size);
        StrFixture r("abcd");
        EXPECT_EQ(c.ret, XString_Remove(&r.str, c.posit, c.size));
        EXPECT_EQ(c.expect, r.text());
        // XString_Remove keeps the buffer, so the capacity stays at 4 + 1.
        EXPECT_EQ(5u, r.str.nSize);
        EXPECT_EQ(strlen(c.expect), strlen(r.str.pData));

        StrFixture d("abcd");
        // Raises the capacity to 24 first, so that the shrinking to length + 1 by XString_Delete
        // shows, even in the rows that remove nothing.
        XString_Increase(&d.str, 20);
        EXPECT_EQ(c.deleteRet, XString_Delete(&d.str, c.posit, c.size));
        EXPECT_EQ(c.expect, d.text());
        EXPECT_EQ(c.deleteCapacity, d.str.nSize);
    }

    StrFixture a("abcdef");
    EXPECT_EQ(3, XString_Advance(&a.str, 3));
    EXPECT_EQ("def", a.text());
    EXPECT_EQ(4u, a.str.nSize);
    // Advancing past the end empties the text but keeps a one-byte buffer with the terminator, so
    // pData stays usable as a C string.
    EXPECT_EQ(0, XString_Advance(&a.str, 10));
    EXPECT_EQ(1u, a.str.nSize);
    EXPECT_STREQ("", a.str.pData);
}

// The result is the new length, or the old one when nothing matches. Matches are taken from left
// to right without overlap, so "aaa" with "aa" to "b" gives "ba". A NULL replacement removes the
// matches, just as an empty one does.
TEST(XString, ReplaceByTable) {
    struct Case {
        const char *text, *rep, *with;
        int ret;
        const char *expect;
    };
    for (const Case &c : {
             Case{"a.b.c", ".", "-", 5, "a-b-c"},
             Case{"a.b", ".", "..", 4, "a..b"},
             Case{"a.b.c", ".", "", 3, "abc"},
             Case{"a.b.c", ".", NULL, 3, "abc"},
             Case{"aaa", "aa", "b", 2, "ba"},
             Case{"aXa", "a", "aa", 5, "aaXaa"}, /* an inserted replacement is not searched again */
             Case{"abab", "ab", "abab", 8, "abababab"},
             Case{"abc", "x", "y", 3, "abc"},
             Case{"abc", "abc", "", 0, ""},
             Case{"end.", ".", "!!", 5, "end!!"},
             Case{"abc", "", "x", 3, "abc"}, /* an empty pattern replaces nothing */
             Case{"abc", NULL, "x", 3, "abc"},
         }) {
        SCOPED_TRACE(testing::Message() << c.text << " '" << (c.rep ? c.rep : "(null)") << "' -> '"
                                        << (c.with ? c.with : "(null)") << "'");
        StrFixture s(c.text);
        EXPECT_EQ(c.ret, XString_Replace(&s.str, c.rep, c.with));
        EXPECT_EQ(c.expect, s.text());
        // When the whole text is replaced by nothing, text() reads as empty with or without a
        // buffer, so the terminator is checked only if a buffer exists.
        if (s.str.pData != NULL) {
            EXPECT_EQ(strlen(c.expect), strlen(s.str.pData));
        }
    }

    StrFixture empty;
    // An object that never held text gives -1, whereas a text without a match returns its length.
    EXPECT_EQ(-1, XString_Replace(&empty.str, "a", "b"));
    EXPECT_EQ(-1, XString_Replace(NULL, "a", "b"));
}

// The range is clipped to the text, and the result is the full length 11 even when no letter
// changes. The SIZE_MAX row guards the clipping: 3 + SIZE_MAX wraps round to 2, so an end computed
// by plain addition would fall before the start.
TEST(XString, CaseConvertsTheRangeWithinTheText) {
    struct Case {
        // Kept as int so that a row can hold 7, a value outside the case constants.
        int eCase;
        size_t posit, size;
        const char *expect;
    };
    for (const Case &c : {
             Case{XSTR_UPPER, 0, 5, "HELLO World"}, Case{XSTR_LOWER, 6, 100, "Hello world"},
             Case{XSTR_UPPER, 4, 4, "HellO WOrld"}, Case{XSTR_UPPER, 100, 5, "Hello World"},
             Case{XSTR_UPPER, 3, SIZE_MAX, "HelLO WORLD"},
             Case{7, 0, 11, "Hello World"}, /* not a case value: no change */
         }) {
        SCOPED_TRACE(testing::Message() << c.eCase << " " << c.posit << "+" << c.size);
        StrFixture s("Hello World");
        EXPECT_EQ(11, XString_Case(&s.str, (xstr_case_t)c.eCase, c.posit, c.size));
        EXPECT_EQ(c.expect, s.text());
    }

    StrFixture w("MiXeD");
    EXPECT_EQ(5, XString_ChangeCase(&w.str, XSTR_LOWER));
    EXPECT_EQ("mixed", w.text());
    StrFixture empty;
    EXPECT_EQ(-1, XString_Case(&empty.str, XSTR_UPPER, 0, 1));
    EXPECT_EQ(-1, XString_ChangeCase(&empty.str, XSTR_UPPER));
}

// Five colour bytes and four reset bytes turn length 5 into 14. Unlike the case change, a range
// that runs past the end is refused and not clipped: 3 + 3 is over 5, and the text stays. An empty
// range inside the text still inserts both sequences.
TEST(XString, ColorWrapsTheRange) {
    struct Case {
        size_t posit, size;
        int ret;
        const char *expect;
    };
    const char *red = "\033[31m";
    for (const Case &c : {
             Case{1, 3, 14, "h\033[31mell\033[0mo"}, Case{0, 5, 14, "\033[31mhello\033[0m"},
             Case{4, 1, 14, "hell\033[31mo\033[0m"}, Case{2, 0, 14, "he\033[31m\033[0mllo"},
             Case{5, 0, -1, "hello"}, /* at the end */
             Case{3, 3, -1, "hello"}, /* past the end */
         }) {
        SCOPED_TRACE(testing::Message() << c.posit << "+" << c.size);
        StrFixture s("hello");
        EXPECT_EQ(c.ret, XString_Color(&s.str, red, c.posit, c.size));
        EXPECT_EQ(c.expect, s.text());
        EXPECT_EQ(strlen(c.expect), strlen(s.str.pData));
    }

    StrFixture whole("ok");
    std::string longClr = "\033[" + std::string(40, '1');
    // The colour sequence is cut to 32 bytes: 42 are passed, so the length is 2 + 32 + 4.
    EXPECT_EQ(2 + 32 + 4, XString_ChangeColor(&whole.str, longClr.c_str()));
    EXPECT_EQ(longClr.substr(0, 32) + "ok\033[0m", whole.text());
    StrFixture plain("ab");
    // A NULL colour adds only the reset, 2 + 4 bytes.
    EXPECT_EQ(6, XString_Color(&plain.str, NULL, 1, 1));
    EXPECT_EQ("ab\033[0m", plain.text());
    StrFixture empty;
    EXPECT_EQ(-1, XString_ChangeColor(&empty.str, red));
}

// The result counts from the start position, not from the front: searching from 2 finds "bc" at
// index 4 and gives 2. A caller adds the start to get the real index. An empty or NULL needle
// finds nothing.
TEST(XString, SearchIsRelativeToTheStart) {
    struct Case {
        size_t pos;
        const char *search;
        int ret;
    };
    for (const Case &c : {
             Case{0, "bc", 1},
             Case{2, "bc", 2},
             Case{4, "bc", 0},
             Case{5, "bc", -1},
             Case{6, "bc", -1},
             Case{0, "", -1},
             Case{0, NULL, -1},
             Case{0, "x", -1},
             Case{0, "abcabc", 0},
             Case{0, "abcabcd", -1},
         }) {
        SCOPED_TRACE(testing::Message() << c.pos << " " << (c.search ? c.search : "(null)"));
        StrFixture s("abcabc");
        EXPECT_EQ(c.ret, XString_Search(&s.str, c.pos, c.search));
    }
    EXPECT_EQ(-1, XString_Search(NULL, 0, "a"));

    /* Borrowed text is searched only within its length. */
    char raw[] = {'a', 'b', 'c', 'X'};
    StrFixture b;
    XString_Set(&b.str, raw, 3);
    EXPECT_EQ(-1, XString_Search(&b.str, 0, "cX"));
    EXPECT_EQ(2, XString_Search(&b.str, 0, "c"));
}

// The count is the smallest of the size asked, the text left and the destination size. The
// terminator is not taken off, so with four bytes it says 4 while "hel" is stored. A start at the
// end of the text gives -1.
TEST(XString, SubCopiesABoundedSlice) {
    struct Case {
        bool nullDst;
        size_t dstSize, pos, size;
        int ret;
        const char *expect;
    };
    for (const Case &c : {
             Case{false, 32, 6, 5, 5, "world"},
             Case{false, 32, 6, 100, 5, "world"},
             Case{false, 4, 0, 10, 4, "hel"}, /* the count says 4, the buffer holds 3 */
             Case{false, 32, 0, 0, 0, ""},
             Case{true, 32, 2, 3, 3, NULL},
             Case{false, 32, 11, 1, -1, ""},
         }) {
        SCOPED_TRACE(testing::Message() << c.dstSize << " " << c.pos << "+" << c.size);
        StrFixture s("hello world");
        char dst[32] = "";
        EXPECT_EQ(c.ret, XString_Sub(&s.str, c.nullDst ? NULL : dst, c.dstSize, c.pos, c.size));
        // NULL marks the row without a destination, where only the count is checked.
        if (c.expect != NULL) {
            EXPECT_STREQ(c.expect, dst);
        }
    }
}

TEST(XString, SubStrTakesASliceOrLeavesBothAlone) {
    StrFixture src("hello world", 1);
    xstring_t sub;
    EXPECT_EQ(5, XString_SubStr(&src.str, &sub, 6, 5));
    EXPECT_STREQ("world", sub.pData);
    // The slice is allocated exactly, 5 + 1, although it takes over the fast flag; doubling is
    // left to later growth.
    EXPECT_EQ(6u, sub.nSize);
    EXPECT_EQ(1, sub.nFast);
    XString_Clear(&sub);

    // A huge size means "to the end" and must be clipped without overflowing when added to the
    // position.
    EXPECT_EQ(5, XString_SubStr(&src.str, &sub, 6, SIZE_MAX));
    EXPECT_STREQ("world", sub.pData);
    XString_Clear(&sub);

    StrFixture keep("untouched");
    // A start at the end fails before the destination is touched, so keep still owns its old text
    // and the fixture releases it.
    EXPECT_EQ(-1, XString_SubStr(&src.str, &keep.str, 11, 2));
    EXPECT_EQ("untouched", keep.text());
    EXPECT_EQ("hello world", src.text());

    // An empty slice is a failure too, and sub, which was cleared above, stays without text.
    EXPECT_EQ(-1, XString_SubStr(&src.str, &sub, 2, 0));
    EXPECT_EQ(nullptr, sub.pData);
    EXPECT_EQ(0u, sub.nLength);

    HeapStr slice(XString_SubNew(&src.str, 0, 5));
    ASSERT_NE(nullptr, slice.p);
    EXPECT_EQ("hello", slice.text());
    EXPECT_EQ(1, slice.p->nAlloc);
    EXPECT_EQ(nullptr, XString_SubNew(&src.str, 20, 1));
    EXPECT_EQ(nullptr, XString_SubNew(&src.str, 0, 0));
}

// The result is the position behind the delimiter, 0 for the last token, or -1 at the end of the
// text. It counts in the source, so "abcdef=x" gives 7 even when only "abc" fits. A delimiter
// right at the start position ends nothing: the rest comes back whole, while xstrntok gives an
// empty token there.
TEST(XString, TokenizeByTable) {
    struct Case {
        const char *text;
        size_t posit;
        const char *dlmt;
        size_t dstSize;
        int ret;
        const char *token;
    };
    for (const Case &c : {
             Case{"key=value", 0, "=", 64, 4, "key"},
             Case{"key=value", 4, "=", 64, 0, "value"},
             Case{"key=value", 9, "=", 64, -1, ""},
             Case{"key=value", 3, "=", 64, 0, "=value"}, /* a delimiter at the position: the rest */
             Case{"a::b::c", 0, "::", 64, 3, "a"},
             Case{"a::b::c", 3, "::", 64, 6, "b"},
             Case{"a::b::c", 6, "::", 64, 0, "c"},
             Case{"abcdef=x", 0, "=", 4, 7, "abc"},
             Case{"abcdef", 0, "=", 4, 0, "abc"},
             Case{"abc", 0, NULL, 64, 0, "abc"},
             Case{"abc", 0, "", 64, 0, "abc"},
             Case{"", 0, "=", 64, -1, ""},
         }) {
        SCOPED_TRACE(testing::Message() << c.text << " from " << c.posit);
        StrFixture s(c.text);
        char dst[64] = "";
        EXPECT_EQ(c.ret, XString_Tokenize(&s.str, dst, c.dstSize, c.posit, c.dlmt));
        EXPECT_STREQ(c.token, dst);
    }
}

TEST(XString, TokenPutsTheTokenIntoAnObject) {
    StrFixture s("one two three");
    StrFixture tok("previous content");
    std::vector<std::string> got;
    int pos = 0;
    // 0 is both the first position and the sign of the last token, so the test comes after the
    // call. The positions run 4, 8, 0.
    do {
        pos = XString_Token(&s.str, &tok.str, (size_t)pos, " ");
        // Leaves the loop on -1, which the cast to size_t would otherwise turn into a huge
        // position.
        ASSERT_GE(pos, 0);
        got.push_back(tok.text());
    } while (pos > 0);
    EXPECT_EQ((std::vector<std::string>{"one", "two", "three"}), got);
    EXPECT_EQ(-1, XString_Token(&s.str, &tok.str, 13, " "));
    EXPECT_EQ(-1, XString_Token(&s.str, NULL, 0, " "));

    /* A borrowed destination is let go of, not written into. */
    static const char lender[] = "lender";
    StrFixture b;
    XString_Set(&b.str, (char *)lender, 6);
    EXPECT_EQ(4, XString_Token(&s.str, &b.str, 0, " "));
    EXPECT_EQ("one", b.text());
    EXPECT_STREQ("lender", lender);
}

// The end marker is looked for behind the start marker, so "=" to "=" fails with just one "=" in
// the text. The result is the full length of the cut: "bold" gives 4 even when three bytes hold
// only "bo". An empty cut between two markers is a success with 0, but a start marker with nothing
// behind it gives -1.
TEST(XString, CutByTable) {
    struct Case {
        const char *from, *to;
        size_t dstSize;
        int ret;
        const char *expect;
    };
    const char *text = "id=<b>bold</b> tail";
    for (const Case &c : {
             Case{"<b>", "</b>", 64, 4, "bold"}, Case{"<b>", NULL, 64, 13, "bold</b> tail"},
             Case{"=", "=", 64, -1, ""},     /* the end marker is absent */
             Case{"x", NULL, 64, -1, ""},    /* the start marker is absent */
             Case{"tail", NULL, 64, -1, ""}, /* nothing follows it */
             Case{"<b>", "", 64, -1, ""}, Case{"", "</b>", 64, -1, ""}, Case{NULL, "</b>", 64, -1, ""},
             Case{"<b>", "</b>", 3, 4, "bo"},
             Case{"<b>", "b", 64, 0, ""}, /* the end right after the start: an empty cut */
         }) {
        SCOPED_TRACE(testing::Message()
                     << (c.from ? c.from : "(null)") << " .. " << (c.to ? c.to : "(null)"));
        StrFixture s(text);
        char dst[64] = "";
        EXPECT_EQ(c.ret, XString_Cut(&s.str, dst, c.dstSize, c.from, c.to));
        EXPECT_STREQ(c.expect, dst);
    }

    StrFixture s(text);
    // Without a destination the call only measures, which lets a caller size a buffer first.
    EXPECT_EQ(4, XString_Cut(&s.str, NULL, 0, "<b>", "</b>"));
    StrFixture empty;
    EXPECT_EQ(-1, XString_Cut(&empty.str, NULL, 0, "a", NULL));
}

TEST(XString, CutSubAndCutNew) {
    StrFixture src("x=[inner] rest");
    xstring_t sub;
    EXPECT_EQ(5, XString_CutSub(&src.str, &sub, "[", "]"));
    EXPECT_STREQ("inner", sub.pData);
    // The buffer is sized by the source, 14 here, and not by the five characters that were cut.
    EXPECT_EQ(src.str.nLength, sub.nSize);
    XString_Clear(&sub);

    EXPECT_EQ(-1, XString_CutSub(&src.str, &sub, "<", ">"));
    EXPECT_EQ(nullptr, sub.pData);
    // "[" and "i" enclose nothing. XString_Cut returns 0 for such a cut, but this form gives -1
    // and an object without text.
    EXPECT_EQ(-1, XString_CutSub(&src.str, &sub, "[", "i"));
    EXPECT_EQ(nullptr, sub.pData);

    HeapStr cut(XString_CutNew(&src.str, "] ", NULL));
    ASSERT_NE(nullptr, cut.p);
    EXPECT_EQ("rest", cut.text());
    EXPECT_EQ(1, cut.p->nAlloc);
    EXPECT_EQ(nullptr, XString_CutNew(&src.str, "none", NULL));
}

// Splitting follows the rule of XString_Tokenize. In "a,,b" the position behind "a," is itself a
// comma, so ",b" comes back whole as the last item. A trailing delimiter adds no item, and a NULL
// delimiter gives the whole text as one.
TEST(XString, SplitByTheTokenRule) {
    struct Case {
        const char *text, *dlmt;
        std::vector<std::string> expect; /* empty: no array */
    };
    for (const Case &c : {
             Case{"a,b,c", ",", {"a", "b", "c"}},
             Case{"a,,b", ",", {"a", ",b"}}, /* no empty token: the rest goes whole */
             Case{"a,b,", ",", {"a", "b"}},
             Case{",a", ",", {",a"}},
             Case{"one", ",", {"one"}},
             Case{"k1: v1\r\nk2: v2", "\r\n", {"k1: v1", "k2: v2"}},
             Case{"abc", NULL, {"abc"}},
             Case{"", ",", {}},
         }) {
        SCOPED_TRACE(c.text);
        xarray_t *pArray = XString_Split(c.text, c.dlmt);
        // An empty list stands for a NULL array; the continue keeps it away from the array checks
        // below.
        if (c.expect.empty()) {
            EXPECT_EQ(nullptr, pArray);
            continue;
        }
        ASSERT_NE(nullptr, pArray);
        EXPECT_EQ(c.expect, Items(pArray));
        // The array holds only pointers, so this callback is what releases each object in
        // XArray_Destroy.
        EXPECT_EQ(XString_ArrayClearCb, pArray->clearCb);
        for (size_t i = 0; i < XArray_Used(pArray); i++) {
            EXPECT_EQ(0u, XArray_GetSize(pArray, i)); /* borrowed pointers to heap objects */
            // Each item gets the same capacity of 2048 bytes, however short its token is.
            EXPECT_EQ(2048u, ((xstring_t *)XArray_GetData(pArray, i))->nSize);
        }
        XArray_Destroy(pArray); /* the leak check sees every object released */
    }

    EXPECT_EQ(nullptr, XString_Split(NULL, ","));
    StrFixture empty;
    EXPECT_EQ(nullptr, XString_SplitStr(&empty.str, ","));

    StrFixture owned("x y");
    xarray_t *pArray = XString_SplitStr(&owned.str, " ");
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), Items(pArray));
    XArray_Destroy(pArray);
    // The split works on copies; the source object keeps its text.
    EXPECT_EQ("x y", owned.text());
}

// The creators return a heap record with nAlloc 1, which XString_Clear frees together with its
// text. They return NULL for missing or empty input, so there is no empty object to release.
TEST(XString, MakesObjectsFromText) {
    HeapStr from(XString_From("abcdef", 3));
    ASSERT_NE(nullptr, from.p);
    EXPECT_EQ("abc", from.text());
    EXPECT_EQ(4u, from.p->nSize);
    EXPECT_EQ(1, from.p->nAlloc);
    EXPECT_EQ(nullptr, XString_From(NULL, 3));
    EXPECT_EQ(nullptr, XString_From("abc", 0));

    HeapStr fmt(XString_FromFmt("%s-%03d", "n", 7));
    ASSERT_NE(nullptr, fmt.p);
    EXPECT_EQ("n-007", fmt.text());
    EXPECT_EQ(1, fmt.p->nAlloc);
    // "n-007" has five characters, and the buffer is exact with one more for the terminator.
    EXPECT_EQ(6u, fmt.p->nSize);
    EXPECT_EQ(nullptr, XString_FromFmt("%s", ""));

    HeapStr copy(XString_FromStr(fmt.p));
    ASSERT_NE(nullptr, copy.p);
    EXPECT_EQ("n-007", copy.text());
    EXPECT_NE(fmt.p->pData, copy.p->pData);
    StrFixture empty;
    EXPECT_EQ(nullptr, XString_FromStr(&empty.str));

    xstring_t init;
    // Fills a record that the caller owns, hence nAlloc 0: XString_Clear releases the text but not
    // the record.
    EXPECT_EQ(4, XString_InitFrom(&init, "%d%s", 12, "ab"));
    EXPECT_STREQ("12ab", init.pData);
    EXPECT_EQ(0, init.nAlloc);
    EXPECT_EQ(0, init.nFast);
    XString_Clear(&init);
    EXPECT_EQ(-1, XString_InitFrom(&init, "%s", ""));
    // Empty formatted output leaves the record in the failed state, so it has to be cleared before
    // it can take text again.
    EXPECT_EQ(-1, init.nStatus);
    XString_Clear(&init);
}
