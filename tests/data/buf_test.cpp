/*
 * Checks the byte buffer from outside, through return values and the fields of its record.
 * Capacity, used length and status are followed from Init or New through adding, removing,
 * borrowing and moving data to Clear or Free. An nSize of 0 together with a non-null pData marks
 * bytes that belong to someone else, which the buffer neither grows nor frees. nStatus is 1 after
 * Init, 0 after Reset or Clear and -1 after a failure, and that -1 blocks later additions until a
 * Reset.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "data/buf.h"

namespace {

/* A buffer that is cleared however the test ends. */
struct BufFixture {
    xbyte_buffer_t buf;
    // The defaults give a buffer without storage, so the first add decides the capacity.
    explicit BufFixture(size_t nSize = 0, int nFast = 0) { XByteBuffer_Init(&buf, nSize, nFast); }
    // A test may have cleared the buffer already, so Clear has to accept one that holds nothing.
    ~BufFixture() { XByteBuffer_Clear(&buf); }
    // strlen stops at an embedded zero, so binary data has to go through XByteBuffer_Add directly.
    int add(const char *pText) { return XByteBuffer_Add(&buf, (const uint8_t *)pText, strlen(pText)); }
    // The length comes from nUsed and not from a closing zero: borrowed and taken blocks need not
    // have one.
    std::string text() const { return std::string((const char *)buf.pData, buf.nUsed); }
};

} // namespace

// Init returns the capacity it allocated, which fast mode doubles: 100 asked for gives 200. A size
// of 0 allocates nothing in either mode and still leaves a usable record.
TEST(ByteBuffer, InitAllocatesRequestedCapacity) {
    struct Case {
        size_t size;
        int fast;
        int ret;
        size_t capacity;
    };
    for (const Case &c :
         {Case{0, 0, 0, 0}, Case{0, 1, 0, 0}, Case{100, 0, 100, 100}, Case{100, 1, 200, 200}}) {
        SCOPED_TRACE(testing::Message() << c.size << " fast " << c.fast);
        xbyte_buffer_t buf;
        EXPECT_EQ(c.ret, XByteBuffer_Init(&buf, c.size, c.fast));
        EXPECT_EQ(c.capacity, buf.nSize);
        EXPECT_EQ(0u, buf.nUsed);
        EXPECT_EQ(1, buf.nStatus);
        EXPECT_EQ(0, buf.nAlloc);
        EXPECT_EQ(c.fast, buf.nFast);
        EXPECT_EQ(c.size == 0, buf.pData == NULL);
        XByteBuffer_Clear(&buf);
        EXPECT_EQ(0, buf.nStatus);
        EXPECT_EQ(nullptr, buf.pData);
    }
}

TEST(ByteBuffer, NewAndFreeReleaseTheRecord) {
    xbyte_buffer_t *pBuf = XByteBuffer_New(16, 0);
    ASSERT_NE(nullptr, pBuf);
    // nAlloc is 1 because New allocated the record itself, so Free has to release the record along
    // with its data.
    EXPECT_EQ(1, pBuf->nAlloc);
    EXPECT_EQ(16u, pBuf->nSize);
    XByteBuffer_Add(pBuf, (const uint8_t *)"abc", 3);
    // Free takes the address of the pointer so that it can set it to NULL, which makes the second
    // call below do nothing.
    XByteBuffer_Free(&pBuf);
    EXPECT_EQ(nullptr, pBuf);
    XByteBuffer_Free(&pBuf);
    XByteBuffer_Free(NULL);

    // A record in caller storage is only cleared.
    xbyte_buffer_t local;
    XByteBuffer_Init(&local, 8, 0);
    xbyte_buffer_t *pLocal = &local;
    XByteBuffer_Free(&pLocal);
    EXPECT_EQ(&local, pLocal);
    EXPECT_EQ(nullptr, local.pData);
}

// A buffer that has never grown gets exactly what it needs; later growth adds at least half the
// capacity again (fast mode doubles the need every time).
TEST(ByteBuffer, GrowthIsExactFirstThenAmortisedOrDoubledInFastMode) {
    struct Step {
        const char *text;
        size_t capacity;
    };
    struct Case {
        int fast;
        // The steps run on one buffer, so each capacity depends on the one before.
        Step steps[3];
    };
    // Each need counts one byte for the closing zero. Normal mode: 10 + 1 = 11; then 16 are needed
    // and 11 + 5 = 16; then 17 are needed, but 16 + 8 = 24 is larger. Fast mode: 11 doubles to 22;
    // 16 fits; then 22 + 1 = 23 doubles to 46.
    for (const Case &c : {Case{0, {{"0123456789", 11}, {"abcde", 16}, {"x", 24}}},
                          Case{1, {{"0123456789", 22}, {"abcde", 22}, {"0123456", 46}}}}) {
        SCOPED_TRACE(c.fast);
        BufFixture b(0, c.fast);
        std::string expect;
        for (const Step &s : c.steps) {
            SCOPED_TRACE(s.text);
            expect += s.text;
            EXPECT_EQ((int)expect.size(), b.add(s.text));
            EXPECT_EQ(s.capacity, b.buf.nSize);
            // After any add the data reads as a text that ends exactly at nUsed.
            EXPECT_EQ(expect.size(), strlen((const char *)b.buf.pData));
            EXPECT_EQ(expect, b.text());
        }
    }
}

// A peer that sends one byte at a time must not cost a reallocation (and a copy of everything held)
// per byte: every path that appends or reserves grows by a share of what it holds.
TEST(ByteBuffer, ManySmallAppendsReallocateLogarithmically) {
    const size_t kAppends = 1000000;
    for (const char *op : {"add", "addbyte", "reserve", "insert"}) {
        SCOPED_TRACE(op);
        BufFixture b;
        std::string mode = op;
        size_t nGrowths = 0, nCapacity = 0;
        for (size_t i = 0; i < kAppends; i++) {
            uint8_t c = (uint8_t)('a' + i % 26);
            if (mode == "add") {
                ASSERT_EQ((int)i + 1, XByteBuffer_Add(&b.buf, &c, 1));
            } else if (mode == "addbyte") {
                ASSERT_EQ((int)i + 1, XByteBuffer_AddByte(&b.buf, c));
            } else if (mode == "reserve") {
                // A receive loop: room for a chunk, then the byte the read brought.
                ASSERT_GT(XByteBuffer_Reserve(&b.buf, 2), 0);
                // Reserve adds no room for the closing zero by itself, so the 2 asked for cover
                // this byte and the zero written after it.
                b.buf.pData[b.buf.nUsed++] = c;
                b.buf.pData[b.buf.nUsed] = 0;
            } else {
                ASSERT_EQ((int)i + 1, XByteBuffer_Insert(&b.buf, b.buf.nUsed, &c, 1));
            }
            // Nothing is consumed here, so a change of nSize stands for a reallocation.
            if (b.buf.nSize != nCapacity) nGrowths++;
            nCapacity = b.buf.nSize;
        }
        // Growing by half each time, a million bytes take about 34 steps (the logarithm of 1000000
        // to base 1.5) plus a few small ones at the start. Growth by a fixed amount would go far
        // beyond the limit.
        EXPECT_LE(nGrowths, 64u);
        EXPECT_LE(b.buf.nSize, kAppends * 2);
        ASSERT_EQ(kAppends, b.buf.nUsed);
        // Samples about a hundred positions; the stride shares no factor with 26, so the samples
        // run through the whole alphabet.
        for (size_t i = 0; i < kAppends; i += 9973) ASSERT_EQ('a' + i % 26, b.buf.pData[i]);
        EXPECT_EQ(0, b.buf.pData[kAppends]);
    }
}

TEST(ByteBuffer, AddByteAndNullTerm) {
    BufFixture b;
    EXPECT_EQ(1, XByteBuffer_AddByte(&b.buf, 'a'));
    EXPECT_EQ(2u, b.buf.nSize);
    // A zero is an ordinary byte here and counts in nUsed; the closing zero behind it does not, so
    // two bytes need a capacity of 3.
    EXPECT_EQ(2, XByteBuffer_AddByte(&b.buf, 0));
    EXPECT_EQ(3u, b.buf.nSize);
    EXPECT_EQ(0, b.buf.pData[2]);

    BufFixture e;
    // The closing zero needs storage even without data: the result is 0, yet one byte has been
    // allocated.
    EXPECT_EQ(0, XByteBuffer_NullTerm(&e.buf));
    EXPECT_EQ(1u, e.buf.nSize);
    EXPECT_EQ(0, e.buf.pData[0]);
}

// Adding nothing is no failure: the result is 0 and nStatus stays 1, so later adds still work.
TEST(ByteBuffer, AddRejectsEmptyInput) {
    BufFixture b;
    EXPECT_EQ(0, XByteBuffer_Add(&b.buf, NULL, 3));
    EXPECT_EQ(0, XByteBuffer_Add(&b.buf, (const uint8_t *)"x", 0));
    EXPECT_EQ(-1, XByteBuffer_Add(NULL, (const uint8_t *)"x", 1));
    EXPECT_EQ(1, b.buf.nStatus);
}

TEST(ByteBuffer, AddFmtAppendsFormattedText) {
    BufFixture b;
    // The result is the total length and not that of the new text: 5 for "ab=42", then 5 + 3 = 8.
    EXPECT_EQ(5, XByteBuffer_AddFmt(&b.buf, "%s=%d", "ab", 42));
    EXPECT_EQ(8, XByteBuffer_AddFmt(&b.buf, "%03d", 7));
    EXPECT_EQ("ab=42007", b.text());
    // A format that expands to nothing counts as a failure, unlike an empty Add.
    EXPECT_EQ(-1, XByteBuffer_AddFmt(&b.buf, "%s", ""));
    EXPECT_EQ(-1, b.buf.nStatus);
}

TEST(ByteBuffer, FailureIsStickyUntilReset) {
    BufFixture b;
    b.add("abc");
    // An empty expansion is a simple way to provoke the failed state without running out of
    // memory.
    EXPECT_EQ(-1, XByteBuffer_AddFmt(&b.buf, "%s", ""));
    EXPECT_EQ(-1, b.add("def"));
    EXPECT_EQ(-1, XByteBuffer_AddByte(&b.buf, 'x'));
    EXPECT_EQ(-1, XByteBuffer_Insert(&b.buf, 0, (const uint8_t *)"z", 1));
    EXPECT_EQ(-1, XByteBuffer_Reserve(&b.buf, 10));
    EXPECT_EQ(-1, XByteBuffer_NullTerm(&b.buf));
    // The refused calls changed no data; what was stored before the failure stays readable.
    EXPECT_EQ("abc", b.text());

    XByteBuffer_Reset(&b.buf);
    EXPECT_EQ(0, b.buf.nStatus);
    EXPECT_EQ(3, b.add("xyz"));
    EXPECT_EQ("xyz", b.text());
}

TEST(ByteBuffer, BorrowedDataNeverGrowsOrIsReleased) {
    uint8_t data[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    BufFixture b;
    EXPECT_EQ(6, XByteBuffer_SetData(&b.buf, data, 6));
    EXPECT_EQ(0u, b.buf.nSize);
    EXPECT_EQ(1, b.buf.nStatus);
    EXPECT_EQ(1, XByteBuffer_HasData(&b.buf));

    // An add would have to write behind the sixth byte. The array has 8 bytes, so such a write
    // would show in the comparison below.
    EXPECT_EQ(-1, b.add("x"));
    EXPECT_EQ(-1, b.buf.nStatus);
    EXPECT_EQ(0, memcmp(data, "abcdefgh", 8)); // the lender's bytes are untouched

    // The result is the length 6 and not the 4 asked for, and the call works although the failed
    // add left nStatus at -1.
    EXPECT_EQ(6, XByteBuffer_Resize(&b.buf, 4)); // shrinking borrowed data keeps it
    XByteBuffer_Clear(&b.buf);                   // releases nothing: the block lives on the stack
    EXPECT_EQ(nullptr, b.buf.pData);
    EXPECT_EQ(0, memcmp(data, "abcdefgh", 8));
}

TEST(ByteBuffer, SetBorrowsAnotherBuffer) {
    BufFixture src;
    src.add("hello");
    BufFixture b;
    // Set shares the pointer and copies no bytes, so src has to outlive b and must not reallocate
    // while b is in use.
    EXPECT_EQ(5, XByteBuffer_Set(&b.buf, &src.buf));
    EXPECT_EQ(src.buf.pData, b.buf.pData);
    EXPECT_EQ(0u, b.buf.nSize);
    XByteBuffer_Clear(&b.buf);
    EXPECT_EQ("hello", src.text()); // still owned by src
}

// For these calls a missing record or source gives -2 and a line on standard output, where Add
// returns -1 for a missing buffer.
TEST(ByteBuffer, NullArgumentsPrintTheCheckLine) {
    xbyte_buffer_t buf;
    XByteBuffer_Init(&buf, 0, 0);
    struct Case {
        const char *name;
        int ret;
    };
    // Capturing starts before the list is built, because the calls run inside its initialiser.
    testing::internal::CaptureStdout();
    std::vector<Case> results = {
        {"SetData", XByteBuffer_SetData(NULL, NULL, 0)},
        {"Set", XByteBuffer_Set(NULL, &buf)},
        {"Set src", XByteBuffer_Set(&buf, NULL)},
        {"OwnData", XByteBuffer_OwnData(NULL, NULL, 0)},
        {"Own", XByteBuffer_Own(NULL, &buf)},
        {"Own src", XByteBuffer_Own(&buf, NULL)},
    };
    // These two leave no entry in the list, so the line count covers them: six calls above and two
    // here make 8.
    XByteBuffer_Clear(NULL);
    XByteBuffer_Reset(NULL);
    std::string out = testing::internal::GetCapturedStdout();
    for (const Case &c : results) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(-2, c.ret);
    }
    size_t nLines = 0;
    for (size_t pos = 0; (pos = out.find("Assert failed: ", pos)) != std::string::npos; pos++) nLines++;
    EXPECT_EQ(8u, nLines) << out;
    EXPECT_NE(std::string::npos, out.find(":XByteBuffer_Clear():")) << out;
    EXPECT_NE(std::string::npos, out.find(":XByteBuffer_Own():")) << out;
}

TEST(ByteBuffer, OwnMovesStorage) {
    BufFixture src;
    src.add("moved");
    uint8_t *pBlock = src.buf.pData;
    size_t nCapacity = src.buf.nSize;

    BufFixture b;
    // Gives b a block of its own, so that the move has old storage to replace.
    b.add("old");
    // The result is the capacity taken over, 6 for five bytes and their zero, and not the length.
    EXPECT_EQ((int)nCapacity, XByteBuffer_Own(&b.buf, &src.buf));
    EXPECT_EQ(pBlock, b.buf.pData);
    EXPECT_EQ("moved", b.text());
    // The source is emptied so that the block has one owner; both fixtures clear their buffers at
    // the end and would otherwise free it twice.
    EXPECT_EQ(nullptr, src.buf.pData);
    EXPECT_EQ(0u, src.buf.nSize);
    EXPECT_EQ(0u, src.buf.nUsed);
    XByteBuffer_Clear(&src.buf); // must not touch the moved block
    EXPECT_EQ("moved", b.text());

    // If the destination were released first, this call would free the very block it is about to
    // take.
    EXPECT_EQ((int)nCapacity, XByteBuffer_Own(&b.buf, &b.buf)); // into itself: nothing is lost
    EXPECT_EQ("moved", b.text());
}

TEST(ByteBuffer, OwnDataTakesHeapBlock) {
    BufFixture b;
    b.add("old");
    // The block comes from malloc because the buffer owns, resizes and releases it afterwards; the
    // test therefore has no free for it.
    uint8_t *pBlock = (uint8_t *)malloc(4);
    memcpy(pBlock, "data", 4);
    EXPECT_EQ(4, XByteBuffer_OwnData(&b.buf, pBlock, 4));
    EXPECT_EQ(4u, b.buf.nSize);
    EXPECT_EQ(4u, b.buf.nUsed);
    EXPECT_EQ("data", b.text());
    EXPECT_EQ(6, b.add("xy")); // grows the taken block
    EXPECT_EQ("dataxy", b.text());
}

TEST(ByteBuffer, TerminateStaysInsideMemoryItWasGiven) {
    // Owned with room: the zero byte is rewritten at the cut.
    BufFixture b;
    b.add("abcdef");
    // The result is 1 whatever the new length is.
    EXPECT_EQ(1, XByteBuffer_Terminate(&b.buf, 3));
    EXPECT_EQ("abc", b.text());
    EXPECT_EQ(0, b.buf.pData[3]);
    // Damages the closing zero to see that the next call writes it again.
    b.buf.pData[3] = 'x';
    EXPECT_EQ(1, XByteBuffer_Terminate(&b.buf, 100)); // beyond: keeps the length, rewrites the zero
    EXPECT_EQ(3u, b.buf.nUsed);
    EXPECT_EQ(0, b.buf.pData[3]);

    // After OwnData the used length equals the capacity: no byte of ours follows the data.
    BufFixture o;
    uint8_t *pBlock = (uint8_t *)malloc(4);
    memcpy(pBlock, "wxyz", 4);
    XByteBuffer_OwnData(&o.buf, pBlock, 4);
    EXPECT_EQ(1, XByteBuffer_Terminate(&o.buf, 10)); // the sanitizer run catches a write at [4]
    EXPECT_EQ(4u, o.buf.nUsed);
    // Cutting to 2 leaves an unused byte inside the block, so now a zero can be written.
    EXPECT_EQ(1, XByteBuffer_Terminate(&o.buf, 2));
    EXPECT_EQ(2u, o.buf.nUsed);
    EXPECT_EQ(0, o.buf.pData[2]);

    // Borrowed data: the byte after the lender's data is not ours.
    uint8_t *pLent = (uint8_t *)malloc(5);
    memcpy(pLent, "lends", 5);
    BufFixture l;
    XByteBuffer_SetData(&l.buf, pLent, 5);
    EXPECT_EQ(1, XByteBuffer_Terminate(&l.buf, 5));
    EXPECT_EQ(5u, l.buf.nUsed);
    EXPECT_EQ(0, memcmp(pLent, "lends", 5));
    free(pLent);

    BufFixture e;
    // Without storage there is no place for a zero, and the call fails.
    EXPECT_EQ(-1, XByteBuffer_Terminate(&e.buf, 0));
    EXPECT_EQ(-1, XByteBuffer_Terminate(NULL, 0));
}

TEST(ByteBuffer, ResetKeepsStorageAndLeavesBorrowedBytes) {
    BufFixture b;
    b.add("abc");
    uint8_t *pBlock = b.buf.pData;
    XByteBuffer_Reset(&b.buf);
    EXPECT_EQ(pBlock, b.buf.pData);
    EXPECT_EQ(4u, b.buf.nSize);
    EXPECT_EQ(0u, b.buf.nUsed);
    EXPECT_EQ(0, b.buf.pData[0]);
    EXPECT_EQ(0, b.buf.nStatus);

    const uint8_t kLent[] = "const";
    BufFixture l;
    XByteBuffer_SetData(&l.buf, (uint8_t *)kLent, 5); // read-only memory: a write would crash
    XByteBuffer_Reset(&l.buf);
    // The length drops to 0 without a zero being written at the front, unlike the owned case
    // above.
    EXPECT_EQ(0u, l.buf.nUsed);
    EXPECT_EQ('c', kLent[0]);
}

TEST(ByteBuffer, ResizeIsExact) {
    BufFixture b;
    EXPECT_EQ(8, XByteBuffer_Resize(&b.buf, 8));
    EXPECT_EQ(0u, b.buf.nUsed);
    b.add("abcdef");
    // Shrinking cuts the data to 3 bytes, because the fourth is kept for the closing zero.
    EXPECT_EQ(4, XByteBuffer_Resize(&b.buf, 4));
    EXPECT_EQ(3u, b.buf.nUsed);
    EXPECT_EQ("abc", b.text());
    EXPECT_EQ(0, b.buf.pData[3]);
    EXPECT_EQ(0, XByteBuffer_Resize(&b.buf, 0));
    EXPECT_EQ(nullptr, b.buf.pData);
    EXPECT_EQ(0, b.buf.nStatus);
}

TEST(ByteBuffer, AddBuffReturnsDestinationStatus) {
    BufFixture src;
    src.add("tail");
    BufFixture b;
    b.add("head-");
    // The result is nStatus and not a length, so after the Reset below success reads as 0. Callers
    // have to test for a negative value.
    EXPECT_EQ(1, XByteBuffer_AddBuff(&b.buf, &src.buf));
    EXPECT_EQ("head-tail", b.text());

    XByteBuffer_Reset(&b.buf);
    EXPECT_EQ(0, XByteBuffer_AddBuff(&b.buf, &src.buf)); // 0 after a reset
    EXPECT_EQ("tail", b.text());

    BufFixture empty;
    // A source without data is refused, but unlike an empty AddFmt this does not mark the
    // destination as failed.
    EXPECT_EQ(-1, XByteBuffer_AddBuff(&b.buf, &empty.buf));
    EXPECT_EQ(0, b.buf.nStatus); // unchanged
    EXPECT_EQ(-1, XByteBuffer_AddBuff(&b.buf, NULL));

    // Source and destination are one record, so growth can move the source bytes and nUsed changes
    // on the way; the result is still 4 + 4 = 8 bytes.
    EXPECT_EQ(0, XByteBuffer_AddBuff(&b.buf, &b.buf)); // appending itself
    EXPECT_EQ("tailtail", b.text());

    b.buf.nStatus = -1;
    EXPECT_EQ(-1, XByteBuffer_AddBuff(&b.buf, &src.buf));
}

TEST(ByteBuffer, AddFromOwnDataSurvivesGrowth) {
    BufFixture b;
    b.add("abcdefgh");
    XByteBuffer_Resize(&b.buf, 9); // exactly full: the next add reallocates
    // The source lies inside the block that has to grow: 8 + 4 + 1 = 13 exceed 9, and the old
    // address may be invalid afterwards. The bytes from offset 2, "cdef", still have to arrive.
    EXPECT_EQ(12, XByteBuffer_Add(&b.buf, b.buf.pData + 2, 4));
    EXPECT_EQ("abcdefghcdef", b.text());
    // The source overlaps the tail that moves: inserting 2 bytes at 1 shifts the b from index 1 to
    // 3. The original "ab" goes in all the same, giving "a" + "ab" + "bcdefghcdef".
    EXPECT_EQ(14, XByteBuffer_Insert(&b.buf, 1, b.buf.pData, 2));
    EXPECT_EQ("aabbcdefghcdef", b.text());
    // With room to spare nothing moves, and the bytes are taken where they are.
    ASSERT_GT(XByteBuffer_Reserve(&b.buf, 64), 0);
    uint8_t *pBlock = b.buf.pData;
    EXPECT_EQ(18, XByteBuffer_Add(&b.buf, b.buf.pData + 10, 4));
    EXPECT_EQ(pBlock, b.buf.pData);
    EXPECT_EQ("aabbcdefghcdefcdef", b.text());
}

TEST(ByteBuffer, InsertMovesTheTail) {
    struct Case {
        size_t pos;
        const char *ins;
        const char *expect;
        int ret;
    };
    // A position beyond the end counts as the end, so 99 appends. An empty text changes nothing,
    // with a result of 6 inside the data but 0 at the end, as Add gives for empty input.
    for (const Case &c :
         {Case{0, "XY", "XYabcdef", 8}, Case{3, "XY", "abcXYdef", 8}, Case{6, "XY", "abcdefXY", 8},
          Case{99, "XY", "abcdefXY", 8}, Case{3, "", "abcdef", 6}, Case{6, "", "abcdef", 0}}) {
        SCOPED_TRACE(testing::Message() << c.pos << " " << c.ins);
        BufFixture b;
        b.add("abcdef");
        EXPECT_EQ(c.ret, XByteBuffer_Insert(&b.buf, c.pos, (const uint8_t *)c.ins, strlen(c.ins)));
        EXPECT_EQ(c.expect, b.text());
        EXPECT_EQ(0, b.buf.pData[b.buf.nUsed]);
    }
}

TEST(ByteBuffer, ReserveMakesRoom) {
    BufFixture b;
    b.add("abc");
    // 3 used + 10 wanted = 13, which is more than growth by half would give (4 + 2 = 6).
    EXPECT_EQ(13, XByteBuffer_Reserve(&b.buf, 10));
    EXPECT_EQ(13, XByteBuffer_Reserve(&b.buf, 5)); // already large enough
    BufFixture f(0, 1);
    f.add("abc"); // capacity 8
    // Fast mode doubles the whole need, used bytes included: (3 + 10) * 2 = 26.
    EXPECT_EQ(26, XByteBuffer_Reserve(&f.buf, 10));
    EXPECT_EQ("abc", f.text());
}

TEST(ByteBuffer, RemoveDeleteAndAdvance) {
    struct Case {
        const char *op;
        size_t pos;
        size_t size;
        const char *expect;
        int ret;
        size_t capacity;
    };
    // Remove returns the new length, or 0 when it removed nothing, and keeps the capacity; a range
    // past the end is cut, so 4+10 takes 2 bytes. Delete returns 1 and Advance the bytes left, and
    // both shrink the block to the data and its zero: 4 + 1 = 5 and 3 + 1 = 4.
    for (const Case &c : {Case{"remove", 2, 2, "abef", 4, 64}, Case{"remove", 4, 10, "abcd", 4, 64},
                          Case{"remove", 6, 1, "abcdef", 0, 64}, Case{"remove", 1, 0, "abcdef", 0, 64},
                          Case{"delete", 2, 2, "abef", 1, 5}, Case{"advance", 0, 3, "def", 3, 4},
                          Case{"advance", 0, 10, "", 0, 1}}) {
        SCOPED_TRACE(testing::Message() << c.op << " " << c.pos << "+" << c.size);
        BufFixture b(64);
        b.add("abcdef");
        std::string op = c.op;
        int ret = op == "remove"   ? XByteBuffer_Remove(&b.buf, c.pos, c.size)
                  : op == "delete" ? XByteBuffer_Delete(&b.buf, c.pos, c.size)
                                   : XByteBuffer_Advance(&b.buf, c.size);
        EXPECT_EQ(c.ret, ret);
        EXPECT_EQ(c.expect, b.text());
        EXPECT_EQ(c.capacity, b.buf.nSize);
        EXPECT_EQ(0, b.buf.pData[b.buf.nUsed]);
    }
}

TEST(ByteBuffer, ConsumeMovesTheStartInsteadOfTheBytes) {
    BufFixture b(1000);
    std::string text(900, 'x');
    // A repeating alphabet makes a shifted copy visible, which a run of one letter would hide.
    for (size_t i = 0; i < text.size(); i++) text[i] = (char)('a' + i % 26);
    b.add(text.c_str());
    uint8_t *pBase = b.buf.pData;

    // The result is the bytes left. Capacity counts from the new pData, 1000 - 100 = 900, so pData
    // + nSize still marks the end of the block.
    EXPECT_EQ(800, XByteBuffer_Consume(&b.buf, 100));
    EXPECT_EQ(pBase + 100, b.buf.pData); // nothing was moved
    EXPECT_EQ(text.substr(100), b.text());
    EXPECT_EQ(900u, b.buf.nSize); // what lies behind the data is not room for appends
    EXPECT_EQ(0, b.buf.pData[b.buf.nUsed]);

    // Now 100 + 501 = 601 bytes lie in front of 299 remaining ones, so the copy is short and wins
    // back the front as capacity.
    EXPECT_EQ(299, XByteBuffer_Consume(&b.buf, 501)); // past half: the rest goes to the front once
    EXPECT_EQ(pBase, b.buf.pData);
    EXPECT_EQ(1000u, b.buf.nSize);
    EXPECT_EQ(text.substr(601), b.text());
    EXPECT_EQ(0, b.buf.pData[b.buf.nUsed]);

    XByteBuffer_Consume(&b.buf, 10);
    EXPECT_EQ(0, XByteBuffer_Consume(&b.buf, 5000)); // emptied: the whole block is free again
    EXPECT_EQ(pBase, b.buf.pData);
    EXPECT_EQ(1000u, b.buf.nSize);
    EXPECT_EQ(0, b.buf.pData[0]);
}

// A queue filled and drained in uneven pieces keeps its bytes in order through every growth,
// compaction, reset, move and release; the sanitizer build checks the block is freed as allocated.
TEST(ByteBuffer, ConsumedQueueKeepsOrderThroughGrowthAndMoves) {
    for (int nFast : {0, 1}) {
        SCOPED_TRACE(nFast);
        BufFixture b(0, nFast);
        std::string model;
        // The fixed seed makes the run repeatable; unsigned arithmetic wraps around by definition.
        uint32_t nSeed = 12345;
        auto next = [&nSeed]() { return nSeed = nSeed * 1103515245u + 12345u; };
        char nNext = 0;
        for (int i = 0; i < 4000; i++) {
            // Pieces have 1 to 700 bytes and up to 799 are taken, so on average more is drained
            // than added and the queue also runs empty.
            std::string piece(next() % 700 + 1, 0);
            // nNext carries on from piece to piece, so a lost, doubled or swapped stretch shows
            // against the model.
            for (char &c : piece) c = nNext++;
            ASSERT_GT(XByteBuffer_Add(&b.buf, (const uint8_t *)piece.data(), piece.size()), 0);
            model += piece;
            size_t nTake = next() % 800;
            XByteBuffer_Consume(&b.buf, nTake);
            model.erase(0, std::min(nTake, model.size()));
            ASSERT_EQ(model, b.text());
            ASSERT_EQ(0, b.buf.pData[b.buf.nUsed]);
        }
        // Moving the storage takes the consumed front with it; the new owner releases it.
        XByteBuffer_Consume(&b.buf, 1);
        model.erase(0, 1);
        BufFixture moved;
        XByteBuffer_Own(&moved.buf, &b.buf);
        EXPECT_EQ(model, moved.text());
        // Growing after the move needs the real start of the block and not pData, so the offset
        // must have come along.
        ASSERT_GT(XByteBuffer_Add(&moved.buf, (const uint8_t *)"tail", 4), 0);
        EXPECT_EQ(model + "tail", moved.text());
        XByteBuffer_Consume(&moved.buf, 3);
        XByteBuffer_Reset(&moved.buf);
        EXPECT_EQ(0u, moved.buf.nUsed);
        EXPECT_EQ(0u, moved.buf.nOffset);
    }
}

TEST(ByteBuffer, ConsumeOnBorrowedDataRemovesInPlace) {
    uint8_t data[] = {'a', 'b', 'c', 'd', 'e', 'f'};
    BufFixture b;
    XByteBuffer_SetData(&b.buf, data, sizeof(data));
    // Here the bytes move and not the pointer, so the lender's array is rewritten and has to be
    // writable.
    EXPECT_EQ(4, XByteBuffer_Consume(&b.buf, 2));
    EXPECT_EQ(data, b.buf.pData);
    EXPECT_EQ(0, memcmp(data, "cdef", 4));
    EXPECT_EQ(1, b.buf.nStatus);
}

TEST(ByteBuffer, DeleteOnBorrowedDataRemovesInPlaceAndFails) {
    uint8_t data[] = {'a', 'b', 'c', 'd', 'e', 'f'};
    BufFixture b;
    XByteBuffer_SetData(&b.buf, data, sizeof(data));
    // The removal happens although the call fails: the data is already cut to 4 bytes when -1
    // comes back.
    EXPECT_EQ(-1, XByteBuffer_Delete(&b.buf, 0, 2));
    EXPECT_EQ(4u, b.buf.nUsed);
    EXPECT_EQ(0, memcmp(data, "cdef", 4));
    EXPECT_EQ(-1, b.buf.nStatus);

    BufFixture none; // a buffer without storage gets a one-byte block
    EXPECT_EQ(1, XByteBuffer_Delete(&none.buf, 0, 1));
    EXPECT_EQ(1u, none.buf.nSize);
}

TEST(ByteBuffer, GetByteAndHasData) {
    BufFixture b;
    EXPECT_EQ(0, XByteBuffer_HasData(&b.buf));
    EXPECT_EQ(0, XByteBuffer_HasData(NULL));
    b.add("ab");
    EXPECT_EQ(1, XByteBuffer_HasData(&b.buf));
    EXPECT_EQ('b', XByteBuffer_GetByte(&b.buf, 1));
    // Past the end the result is 0, which looks the same as a stored zero; only nUsed tells them
    // apart.
    EXPECT_EQ(0, XByteBuffer_GetByte(&b.buf, 2));
    EXPECT_EQ(0, XByteBuffer_GetByte(NULL, 0));
}

TEST(ByteBuffer, DupAddsZeroByte) {
    // The length is given because the data contains a zero. The copy has 4 bytes and belongs to
    // the caller.
    uint8_t *p = XByteData_Dup((const uint8_t *)"a\0b", 3);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, memcmp(p, "a\0b\0", 4));
    free(p);
    EXPECT_EQ(nullptr, XByteData_Dup(NULL, 3));
    EXPECT_EQ(nullptr, XByteData_Dup((const uint8_t *)"a", 0));
}

TEST(ByteBuffer, ReadStdinAppendsEverything) {
    // Standard input becomes a pipe fed by a second thread, larger than one read chunk.
    std::string input(10000, 'q');
    input += "end";
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    int nSaved = dup(STDIN_FILENO);
    ASSERT_GE(nSaved, 0);
    ASSERT_EQ(STDIN_FILENO, dup2(fds[0], STDIN_FILENO));
    close(fds[0]);
    // A pipe holds a limited amount, so writing everything before reading could block for good;
    // the thread lets both go on together.
    std::thread writer([&] {
        size_t nDone = 0;
        while (nDone < input.size()) {
            ssize_t n = write(fds[1], input.data() + nDone, input.size() - nDone);
            if (n <= 0) break;
            nDone += (size_t)n;
        }
        // Closing the last write end gives the reader its end of file, also after a failed write.
        close(fds[1]);
    });

    BufFixture b;
    b.add(">");
    int ret = XByteBuffer_ReadStdin(&b.buf);
    writer.join();
    dup2(nSaved, STDIN_FILENO);
    close(nSaved);
    // The end-of-file state of stdin would otherwise outlast the test.
    clearerr(stdin);

    // 10000 + 3 bytes from the pipe, plus the ">" that was there before.
    EXPECT_EQ((int)input.size() + 1, ret);
    EXPECT_EQ(">" + input, b.text());
    EXPECT_EQ(-1, XByteBuffer_ReadStdin(NULL));
}
