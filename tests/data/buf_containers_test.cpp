/*
 * Tests a table of plain pointers, a ring of byte blocks, and appending string objects to a byte
 * buffer. The pointer table resizes after adds and pops: it doubles when full and halves below a
 * quarter, unless it is fixed. The ring keeps a front position, a back position and a count that
 * must move together, and it reads the oldest block first. The fixtures pair each Init with a
 * Destroy, and the tests check the struct fields directly along with the return values.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/buf.h"
#include "data/xstring.h"

namespace {

/* A data buffer destroyed however the test ends. */
struct DataFixture {
    xdata_buffer_t table;
    // Keeps the result of Init, which the constructor has no other way to hand to the test.
    int ret;
    DataFixture(size_t nSize, int nFixed) { ret = XDataBuffer_Init(&table, nSize, nFixed); }
    // Also runs after a test has destroyed the table itself, so a second destroy must do nothing
    // more.
    ~DataFixture() { XDataBuffer_Destroy(&table); }
};

/* A ring destroyed however the test ends. */
struct RingFixture {
    xring_buffer_t ring;
    explicit RingFixture(size_t nSize) { XRingBuffer_Init(&ring, nSize); }
    ~RingFixture() { XRingBuffer_Destroy(&ring); }
    int add(const std::string &s) { return XRingBuffer_AddData(&ring, (const uint8_t *)s.data(), s.size()); }
    int addAdv(const std::string &s) {
        return XRingBuffer_AddDataAdv(&ring, (const uint8_t *)s.data(), s.size());
    }
    std::string pop() {
        char out[64] = {0};
        int n = XRingBuffer_Pop(&ring, (uint8_t *)out, sizeof(out));
        return n > 0 ? std::string(out) : std::string("<none>");
    }
};

// Only the addresses are used, as distinct pointers to store and compare; the values are not read.
int g_items[32];

// Raises the counter that the stored pointer refers to. The null check lets it be called for empty
// slots as well.
void CountClear(void *pData) {
    if (pData != NULL) (*(int *)pData)++;
}

} // namespace

TEST(DataBuffer, InitPreparesNullSlots) {
    DataFixture d(4, 0);
    EXPECT_EQ(4, d.ret);
    EXPECT_EQ(4u, d.table.nSize);
    EXPECT_EQ(0u, d.table.nUsed);
    EXPECT_EQ(0, d.table.nStatus);
    EXPECT_EQ(nullptr, d.table.clearCb);
    for (size_t i = 0; i < 4; i++) EXPECT_EQ(nullptr, d.table.pData[i]);
}

TEST(DataBuffer, AddGrowsOrRefusesByTable) {
    struct Case {
        size_t slots;
        int fixed;
        size_t adds;
        std::vector<int> rets; /* result of each add */
        size_t expectSlots;
        size_t expectUsed;
    };
    // Growth follows the add that fills the table instead of waiting for the next one. Nine adds
    // go from 4 to 8 slots at the fourth and to 16 at the eighth. A single slot becomes 2 and then
    // 4 after two adds.
    for (const Case &c : {
             Case{4, 0, 3, {0, 1, 2}, 4, 3},
             Case{4, 0, 4, {0, 1, 2, 3}, 8, 4}, /* the 4th pointer doubles the table */
             Case{4, 0, 9, {0, 1, 2, 3, 4, 5, 6, 7, 8}, 16, 9},
             Case{2, 1, 3, {0, 1, -1}, 2, 2}, /* fixed: the third is refused */
             Case{1, 1, 2, {0, -1}, 1, 1},
             Case{1, 0, 2, {0, 1}, 4, 2},
         }) {
        SCOPED_TRACE(testing::Message() << c.slots << " slots fixed " << c.fixed << " adds " << c.adds);
        DataFixture d(c.slots, c.fixed);
        for (size_t i = 0; i < c.adds; i++) {
            SCOPED_TRACE(i);
            EXPECT_EQ(c.rets[i], XDataBuffer_Add(&d.table, &g_items[i]));
        }
        EXPECT_EQ(c.expectSlots, d.table.nSize);
        EXPECT_EQ(c.expectUsed, d.table.nUsed);
        for (size_t i = 0; i < c.expectUsed; i++)
            EXPECT_EQ(&g_items[i], XDataBuffer_Get(&d.table, (unsigned)i));
    }
}

TEST(DataBuffer, PopMovesLaterPointersDownAndShrinks) {
    struct Case {
        size_t adds;
        unsigned popIndex;
        size_t expectSlots;
    };
    /* 8 slots hold 4 pointers after the doubling of a 4-slot table. */
    for (const Case &c : {Case{4, 0, 8}, Case{3, 1, 4}, Case{2, 1, 4}, Case{5, 4, 8}}) {
        SCOPED_TRACE(testing::Message() << c.adds << " pop " << c.popIndex);
        DataFixture d(4, 0);
        for (size_t i = 0; i < c.adds; i++) XDataBuffer_Add(&d.table, &g_items[i]);
        EXPECT_EQ(&g_items[c.popIndex], XDataBuffer_Pop(&d.table, c.popIndex));
        EXPECT_EQ(c.adds - 1, d.table.nUsed);
        EXPECT_EQ(c.expectSlots, d.table.nSize);

        // Walks the original order and skips the popped item. Popping 0 of 4 leaves items 1, 2 and
        // 3 in slots 0, 1 and 2.
        size_t src = 0;
        for (size_t i = 0; i < d.table.nUsed; i++, src++) {
            if (src == c.popIndex) src++;
            EXPECT_EQ(&g_items[src], XDataBuffer_Get(&d.table, (unsigned)i));
        }
        // The slot after the last item must be refused, and the slots freed by the move must be
        // null.
        EXPECT_EQ(nullptr, XDataBuffer_Get(&d.table, (unsigned)d.table.nUsed));
        for (size_t i = d.table.nUsed; i < d.table.nSize; i++) EXPECT_EQ(nullptr, d.table.pData[i]);
    }
}

TEST(DataBuffer, ShrinksBelowAQuarterButNotWhenFixed) {
    /* 8 pointers fill a 4-slot table up to 16 slots. */
    DataFixture d(4, 0);
    for (int i = 0; i < 8; i++) XDataBuffer_Add(&d.table, &g_items[i]);
    EXPECT_EQ(16u, d.table.nSize);
    for (int i = 0; i < 4; i++) XDataBuffer_Pop(&d.table, 0);
    EXPECT_EQ(16u, d.table.nSize); /* 4 of 16 is exactly a quarter */
    // Three of 16 is below a quarter, and the table halves once.
    XDataBuffer_Pop(&d.table, 0);
    EXPECT_EQ(8u, d.table.nSize);
    // Five pops from the front leave items 5, 6 and 7, which must survive the smaller table.
    for (unsigned i = 0; i < 3; i++) EXPECT_EQ(&g_items[5 + i], XDataBuffer_Get(&d.table, i));
    for (size_t i = 3; i < 8; i++) EXPECT_EQ(nullptr, d.table.pData[i]);

    DataFixture f(16, 1);
    for (int i = 0; i < 5; i++) XDataBuffer_Add(&f.table, &g_items[i]);
    // Leaves 1 of 16, which would shrink a table that is not fixed.
    for (int i = 0; i < 4; i++) XDataBuffer_Pop(&f.table, 0);
    EXPECT_EQ(16u, f.table.nSize);
    EXPECT_EQ(&g_items[4], XDataBuffer_Get(&f.table, 0));
}

TEST(DataBuffer, FirstAddShrinksAMostlyEmptyTable) {
    /* The rule runs after every add: one pointer in 16 slots is below a quarter. */
    DataFixture d(16, 0);
    EXPECT_EQ(0, XDataBuffer_Add(&d.table, &g_items[0]));
    // One call halves only once: 1 of 8 is still below a quarter, yet the table stops at 8. After
    // the second add, 2 of 8 is exactly a quarter and nothing changes.
    EXPECT_EQ(8u, d.table.nSize);
    EXPECT_EQ(1, XDataBuffer_Add(&d.table, &g_items[1]));
    EXPECT_EQ(8u, d.table.nSize);
    EXPECT_EQ(&g_items[0], XDataBuffer_Get(&d.table, 0));
}

TEST(DataBuffer, GetAndPopRefuseOutsideTheUsedSlots) {
    DataFixture d(4, 0);
    XDataBuffer_Add(&d.table, &g_items[0]);
    // A null pointer still takes a slot and counts as used, so index 1 is in range but holds
    // nothing.
    XDataBuffer_Add(&d.table, NULL);
    EXPECT_EQ(&g_items[0], XDataBuffer_Get(&d.table, 0));
    // Index 2 is a free slot of the table and 100 lies outside it.
    EXPECT_EQ(nullptr, XDataBuffer_Get(&d.table, 2));
    EXPECT_EQ(nullptr, XDataBuffer_Get(&d.table, 100));
    EXPECT_EQ(nullptr, XDataBuffer_Pop(&d.table, 2));
    EXPECT_EQ(nullptr, XDataBuffer_Pop(&d.table, 1)); /* a null slot gives nothing */
    // The refused pop of the null slot must not close the gap or lower the count.
    EXPECT_EQ(2u, d.table.nUsed);
    // Index 4 is one past the table. The null returned looks the same as a set on an empty slot,
    // so the count is checked as well.
    EXPECT_EQ(nullptr, XDataBuffer_Set(&d.table, 4, &g_items[1]));
    EXPECT_EQ(2u, d.table.nUsed);
}

TEST(DataBuffer, SetReplacesAndCountsAFilledSlot) {
    DataFixture d(4, 1);
    XDataBuffer_Add(&d.table, &g_items[0]);

    // Replacing a pointer returns the old one, which the caller now holds, and leaves the count
    // alone.
    EXPECT_EQ(&g_items[0], XDataBuffer_Set(&d.table, 0, &g_items[5]));
    EXPECT_EQ(1u, d.table.nUsed);
    // Slot 1 was empty, so there is no old pointer to return and the count rises to 2.
    EXPECT_EQ(nullptr, XDataBuffer_Set(&d.table, 1, &g_items[6]));
    EXPECT_EQ(2u, d.table.nUsed);
    EXPECT_EQ(&g_items[6], XDataBuffer_Get(&d.table, 1));
    EXPECT_EQ(2, XDataBuffer_Add(&d.table, &g_items[7]));
}

TEST(DataBuffer, SetPastTheUsedSlotsKeepsThePointerReachable) {
    DataFixture d(4, 1);
    // The count jumps from 0 to 3, taking in the null slots 0 and 1. Without that, Get would
    // refuse index 2, since it answers only below the count.
    EXPECT_EQ(nullptr, XDataBuffer_Set(&d.table, 2, &g_items[2]));
    EXPECT_EQ(3u, d.table.nUsed);
    EXPECT_EQ(&g_items[2], XDataBuffer_Get(&d.table, 2));

    /* The next add goes after it instead of over it. */
    EXPECT_EQ(3, XDataBuffer_Add(&d.table, &g_items[3]));
    EXPECT_EQ(&g_items[2], XDataBuffer_Get(&d.table, 2));
    EXPECT_EQ(-1, XDataBuffer_Add(&d.table, &g_items[4]));
}

TEST(DataBuffer, CountNeverPassesTheTable) {
    DataFixture d(2, 1);
    // Two nulls fill both slots, so the table is full although it holds no pointer.
    XDataBuffer_Add(&d.table, NULL);
    XDataBuffer_Add(&d.table, NULL);
    /* Filling slots that are already counted must not count them again. */
    EXPECT_EQ(nullptr, XDataBuffer_Set(&d.table, 0, &g_items[0]));
    EXPECT_EQ(nullptr, XDataBuffer_Set(&d.table, 1, &g_items[1]));
    EXPECT_EQ(2u, d.table.nUsed);
    // The pop works now that slot 0 holds a pointer, and the second item moves down to index 0.
    EXPECT_EQ(&g_items[0], XDataBuffer_Pop(&d.table, 0));
    EXPECT_EQ(&g_items[1], XDataBuffer_Get(&d.table, 0));
    EXPECT_EQ(1u, d.table.nUsed);
}

TEST(DataBuffer, ClearHandsEverySlotToTheCallback) {
    // Declared before the table, so the counters outlive the callbacks that a destroy may make.
    int counters[3] = {0, 0, 0};
    DataFixture d(8, 0);
    d.table.clearCb = CountClear;
    for (int &c : counters) XDataBuffer_Add(&d.table, &c);
    // Read after the adds, because they can resize the table.
    size_t slots = d.table.nSize;

    XDataBuffer_Clear(&d.table);
    for (int c : counters) EXPECT_EQ(1, c);
    EXPECT_EQ(0u, d.table.nUsed);
    EXPECT_EQ(slots, d.table.nSize);
    for (size_t i = 0; i < d.table.nSize; i++) EXPECT_EQ(nullptr, d.table.pData[i]);

    /* Usable again, and destroy passes the new pointer once. */
    EXPECT_EQ(0, XDataBuffer_Add(&d.table, &counters[0]));
    XDataBuffer_Destroy(&d.table);
    // One call came from the clear and one from this destroy. The fixture's own destroy comes
    // later and finds no table.
    EXPECT_EQ(2, counters[0]);
    EXPECT_EQ(nullptr, d.table.pData);
    EXPECT_EQ(0u, d.table.nSize);
}

TEST(DataBuffer, ReallocAppliesTheRuleOnItsOwn) {
    DataFixture d(4, 1);
    for (int i = 0; i < 4; i++) XDataBuffer_Add(&d.table, &g_items[i]);
    EXPECT_EQ(4u, d.table.nSize);
    // Being fixed holds back the add, not a direct call: the full table doubles from 4 to 8, and
    // the new slot count is returned.
    EXPECT_EQ(8, XDataBuffer_Realloc(&d.table));
    EXPECT_EQ(&g_items[3], XDataBuffer_Get(&d.table, 3));
    EXPECT_EQ(nullptr, d.table.pData[7]);
}

TEST(RingBuffer, InitGivesEachSlotAnEmptyBuffer) {
    RingFixture r(3);
    EXPECT_EQ(3u, r.ring.nSize);
    EXPECT_EQ(0u, r.ring.nUsed);
    EXPECT_EQ(0u, r.ring.nFront);
    EXPECT_EQ(0u, r.ring.nBack);
    for (size_t i = 0; i < 3; i++) {
        ASSERT_NE(nullptr, r.ring.pData[i]);
        // Each slot owns a buffer from the start, still empty, which the adds then fill.
        EXPECT_EQ(0u, r.ring.pData[i]->nUsed);
        EXPECT_EQ(0, r.ring.pData[i]->nFast);
    }

    xring_buffer_t empty;
    // A ring without slots is accepted, and it refuses an add in the same way as a full ring.
    EXPECT_EQ(0, XRingBuffer_Init(&empty, 0));
    EXPECT_EQ(0, XRingBuffer_AddData(&empty, (const uint8_t *)"a", 1));
    XRingBuffer_Destroy(&empty);
}

TEST(RingBuffer, FullRingRefusesThenAcceptsAfterPop) {
    RingFixture r(3);
    // An add returns the length of the block without its terminator, and 0 when the ring refuses
    // it.
    EXPECT_EQ(1, r.add("a"));
    EXPECT_EQ(2, r.add("bb"));
    EXPECT_EQ(3, r.add("ccc"));
    EXPECT_EQ(3u, r.ring.nUsed);
    EXPECT_EQ(0, r.add("dddd"));
    EXPECT_EQ(3u, r.ring.nUsed);

    EXPECT_EQ("a", r.pop());
    EXPECT_EQ(2u, r.ring.nUsed);
    // The back position has wrapped, so this block goes into the slot that "a" left.
    EXPECT_EQ(4, r.add("dddd"));
    EXPECT_EQ(0, r.add("e"));

    /* Oldest first, across the wrap of both positions. */
    for (const char *expect : {"bb", "ccc", "dddd"}) {
        SCOPED_TRACE(expect);
        EXPECT_EQ(expect, r.pop());
    }
    EXPECT_EQ(0u, r.ring.nUsed);
    EXPECT_EQ("<none>", r.pop());

    EXPECT_EQ(1, r.add("f"));
    EXPECT_EQ(1, r.add("g"));
    EXPECT_EQ("f", r.pop());
    EXPECT_EQ("g", r.pop());
}

TEST(RingBuffer, RefusesEmptyData) {
    RingFixture r(2);
    // A null pointer is refused even with a size, and a valid pointer is refused with size 0.
    EXPECT_EQ(0, XRingBuffer_AddData(&r.ring, NULL, 3));
    EXPECT_EQ(0, XRingBuffer_AddData(&r.ring, (const uint8_t *)"x", 0));
    EXPECT_EQ(0, XRingBuffer_AddDataAdv(&r.ring, NULL, 3));
    EXPECT_EQ(0u, r.ring.nUsed);
}

TEST(RingBuffer, AddAdvDropsTheOldestWhenFull) {
    RingFixture r(3);
    for (const char *s : {"one", "two", "three"}) r.add(s);
    // The oldest block, "one", is dropped and its slot takes the new one, so the count stays at 3.
    EXPECT_EQ(4, r.addAdv("four"));
    EXPECT_EQ(3u, r.ring.nUsed);
    EXPECT_EQ(5, r.addAdv("five!"));
    EXPECT_EQ(3u, r.ring.nUsed);
    for (const char *expect : {"three", "four", "five!"}) {
        SCOPED_TRACE(expect);
        EXPECT_EQ(expect, r.pop());
    }

    /* Below full it only adds. */
    EXPECT_EQ(1, r.addAdv("x"));
    EXPECT_EQ(1u, r.ring.nUsed);
}

TEST(RingBuffer, GetDataGivesTheOldestBlockAndItsCapacity) {
    RingFixture r(2);
    uint8_t *pData = NULL;
    size_t nSize = 0;
    // An empty ring reports 0 and has no block to give.
    EXPECT_EQ(0, XRingBuffer_GetData(&r.ring, &pData, &nSize));

    r.add("hello");
    r.add("x");
    EXPECT_EQ(1, XRingBuffer_GetData(&r.ring, &pData, &nSize));
    EXPECT_EQ(6u, nSize); /* the data and its terminator */
    EXPECT_STREQ("hello", (const char *)pData);
    // Reading the block this way does not remove it, unlike a pop.
    EXPECT_EQ(2u, r.ring.nUsed);
}

TEST(RingBuffer, PopCopiesAtMostTheDestinationSize) {
    struct Case {
        size_t dstSize;
        int expect;
    };
    // The stored block is 6 bytes, five letters and a terminator. A destination of 3 receives
    // "hel" without a terminator, and one of 100 receives just the 6.
    for (const Case &c : {Case{3, 3}, Case{6, 6}, Case{100, 6}, Case{0, 0}}) {
        SCOPED_TRACE(c.dstSize);
        RingFixture r(2);
        r.add("hello");
        // One extra byte, filled with 0xAA, shows a write past the given size and keeps the vector
        // from being empty in the case of 0.
        std::vector<uint8_t> out(c.dstSize + 1, 0xAA);
        EXPECT_EQ(c.expect, XRingBuffer_Pop(&r.ring, out.data(), c.dstSize));
        // Compares at most the five letters, since the sixth copied byte is the terminator.
        EXPECT_EQ(0, memcmp(out.data(), "hello", XSTD_MIN((size_t)c.expect, (size_t)5)));
        EXPECT_EQ(0xAA, out[c.expect]); /* nothing past the copied bytes */
        // The block is consumed even when only part of it, or nothing, was copied; the rest cannot
        // be read again.
        EXPECT_EQ(0u, r.ring.nUsed);
        EXPECT_EQ(1u, r.ring.nFront);
    }
}

TEST(RingBuffer, AdvanceDropsTheOldestBlock) {
    RingFixture r(2);
    // On an empty ring the front must stay, or it would run ahead of the back position.
    XRingBuffer_Advance(&r.ring);
    EXPECT_EQ(0u, r.ring.nFront);
    r.add("a");
    r.add("b");
    XRingBuffer_Advance(&r.ring);
    EXPECT_EQ(1u, r.ring.nUsed);
    EXPECT_EQ("b", r.pop());
}

TEST(RingBuffer, UpdateMovesPositionsWithinTheRing) {
    struct Case {
        // One update each: 1 claims the back slot and 0 gives up the front slot.
        std::vector<int> adds;
        size_t count, front, back;
    };
    // The last case adds twice and removes twice, so both positions stand at 2, and the fifth
    // update finds the ring empty. Three pairs of add and remove bring both positions round to 0.
    for (const Case &c : {
             Case{{1}, 1, 0, 1},
             Case{{1, 1, 1}, 3, 0, 0},    /* the back wraps to 0 */
             Case{{1, 1, 1, 1}, 3, 0, 0}, /* a full ring has no back slot to claim */
             Case{{0}, 0, 0, 0},          /* an empty one has no front slot to give up */
             Case{{1, 0, 1, 0, 1, 0}, 0, 0, 0},
             Case{{1, 1, 0, 0, 0}, 0, 2, 2},
         }) {
        SCOPED_TRACE(testing::Message() << c.adds.size() << " updates");
        RingFixture r(3);
        size_t last = 0;
        // Changes only the positions and the count and returns the new count; no block is written.
        for (int add : c.adds) last = XRingBuffer_Update(&r.ring, add);
        EXPECT_EQ(c.count, last);
        EXPECT_EQ(c.count, r.ring.nUsed);
        EXPECT_EQ(c.front, r.ring.nFront);
        EXPECT_EQ(c.back, r.ring.nBack);
    }
}

TEST(RingBuffer, FailedBlockLeavesTheSlotUsable) {
    RingFixture r(2);
    /* A block too large to hold fails before any byte is read. */
    EXPECT_EQ(-1, XRingBuffer_AddData(&r.ring, (const uint8_t *)"x", SIZE_MAX));
    // The count and the back position move only once a block is stored, so the next add uses the
    // same slot.
    EXPECT_EQ(0u, r.ring.nUsed);
    EXPECT_EQ(0u, r.ring.nBack);
    EXPECT_EQ(2, r.add("ok"));
    EXPECT_EQ("ok", r.pop());
}

TEST(RingBuffer, ResetReleasesTheBuffersAndSlotsRefillOnDemand) {
    RingFixture r(2);
    r.add("a");
    r.add("b");
    XRingBuffer_Reset(&r.ring);
    EXPECT_EQ(0u, r.ring.nUsed);
    EXPECT_EQ(0u, r.ring.nFront);
    EXPECT_EQ(0u, r.ring.nBack);
    // Reset frees the buffer of each slot but keeps the table of slots, which the next add needs.
    EXPECT_EQ(nullptr, r.ring.pData[0]);
    EXPECT_EQ(nullptr, r.ring.pData[1]);
    // With nothing stored the call returns before it writes its outputs, so null pointers are
    // accepted here.
    EXPECT_EQ(0, XRingBuffer_GetData(&r.ring, NULL, NULL));

    EXPECT_EQ(3, r.add("new"));
    // The add had to create a new buffer for this slot, because the reset left it null.
    ASSERT_NE(nullptr, r.ring.pData[0]);
    EXPECT_EQ("new", r.pop());
}

TEST(ByteBuffer, AddStrAppendsTheText) {
    xbyte_buffer_t buf;
    XByteBuffer_Init(&buf, 0, 0);

    xstring_t str;
    XString_Init(&str, 0, 0);
    EXPECT_EQ(0, XByteBuffer_AddStr(&buf, &str));
    // A missing string counts as empty and gives 0, while a missing buffer is an error, as the
    // last check shows.
    EXPECT_EQ(0, XByteBuffer_AddStr(&buf, NULL));

    XString_Append(&str, "key=%d", 42);
    // The return value is the total length of the buffer and not the bytes just added: 6, then 12.
    EXPECT_EQ(6, XByteBuffer_AddStr(&buf, &str));
    EXPECT_EQ(12, XByteBuffer_AddStr(&buf, &str));
    EXPECT_STREQ("key=42key=42", (const char *)buf.pData);
    // Twelve bytes of text and a terminator, with no spare room.
    EXPECT_EQ(13u, buf.nSize);

    /* Borrowed text counts by its length, not by a terminator. */
    char raw[] = {'a', 'b', 'c', 'd'};
    xstring_t borrowed;
    XString_Init(&borrowed, 0, 0);
    // The string refers to two of the four characters, and no terminator follows them. Reading on
    // to a zero byte would run past the array.
    XString_Set(&borrowed, raw, 2);
    // Two more bytes make 14, and the buffer adds a terminator of its own.
    EXPECT_EQ(14, XByteBuffer_AddStr(&buf, &borrowed));
    EXPECT_STREQ("key=42key=42ab", (const char *)buf.pData);

    /* A failed buffer refuses, as with its other appends. */
    buf.nStatus = -1;
    EXPECT_EQ(-1, XByteBuffer_AddStr(&buf, &str));
    EXPECT_EQ(-1, XByteBuffer_AddStr(NULL, &str));

    XString_Clear(&str);
    XByteBuffer_Clear(&buf);
}
