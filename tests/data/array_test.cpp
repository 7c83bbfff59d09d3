/*
 * Exercises an array of keyed item records: how its table grows and shrinks, who releases data and
 * records, and how items are sorted and searched. Most tests go through a fixture that starts a
 * heap-backed array, resets the shared clear counters and destroys the array at the end. The tests
 * read the array's fields directly, so they depend on its layout as well as its functions.
 * Releases that no assertion can see are left to the leak check and ASan. The later tests cover
 * pools, records stored inside their own data block and tables lent by the caller.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "data/array.h"

namespace {

// Global because the clear callback receives only the item and has no place for a test's own
// context. The fixture constructor sets it to zero, so a second fixture in a test also wipes the
// counts of the first.
int g_clearCalls = 0;
std::vector<void *> g_clearedData;

// Counts and remembers the address but frees nothing, so it suits null data and pointers to
// locals.
void CountClear(xarray_data_t *pItem) {
    g_clearCalls++;
    g_clearedData.push_back(pItem->pData);
}

// Destroys the array even when an assertion ends the test early. A test may also call
// XArray_Destroy itself, so a second destroy of the same array has to be harmless.
struct ArrayFixture {
    xarray_t arr;
    explicit ArrayFixture(size_t nSize = 0, uint8_t nFixed = 0) {
        g_clearCalls = 0;
        g_clearedData.clear();
        XArray_Init(&arr, NULL, nSize, nFixed);
    }
    ~ArrayFixture() { XArray_Destroy(&arr); }
    // Adds items that carry a key and no data. A failed ASSERT here returns from this helper only,
    // and the calling test goes on.
    void addKeys(const std::vector<uint32_t> &keys) {
        for (uint32_t k : keys) ASSERT_GE(XArray_AddDataKey(&arr, NULL, 0, k), 0);
    }
    // Reads the table directly, so each slot below nUsed must hold an item.
    std::vector<uint32_t> keys() const {
        std::vector<uint32_t> out;
        for (size_t i = 0; i < arr.nUsed; i++) out.push_back(arr.pData[i]->nKey);
        return out;
    }
};

} // namespace

TEST(Array, FirstAddCreatesEightSlotsThenDoubles) {
    ArrayFixture a;
    EXPECT_EQ(nullptr, a.arr.pData);
    EXPECT_EQ(XARRAY_STATUS_EMPTY, a.arr.eStatus);
    int nValue = 1;
    // The table is made by the first add, and the return value is the index of the new item.
    EXPECT_EQ(0, XArray_AddData(&a.arr, &nValue, 0));
    EXPECT_EQ(8u, a.arr.nSize);
    for (int i = 1; i < 8; i++) EXPECT_EQ(i, XArray_AddData(&a.arr, &nValue, 0));
    // A table that is exactly full stays as it is; only the next add doubles it.
    EXPECT_EQ(8u, a.arr.nSize);
    EXPECT_EQ(8, XArray_AddData(&a.arr, &nValue, 0)); // the 9th
    EXPECT_EQ(16u, a.arr.nSize);
    EXPECT_EQ(9u, XArray_Used(&a.arr));
    // Slots gained by growing must be null, since a stale pointer there could be taken for an
    // item.
    for (size_t i = 9; i < 16; i++) EXPECT_EQ(nullptr, a.arr.pData[i]);
}

TEST(Array, ShrinksBelowAQuarter) {
    struct Case {
        size_t keep;
        size_t expectSlots;
    };
    // Seventeen items need 32 slots. Eight of 32 is exactly a quarter, so nothing shrinks, while
    // seven halve the table to 16. Going down to one item, 3 of 16 gives 8 slots and 1 of 8 gives
    // 4.
    for (const Case &c : {Case{8, 32}, Case{7, 16}, Case{16, 32}, Case{1, 4}}) {
        SCOPED_TRACE(c.keep);
        ArrayFixture a(32);
        // The keys are 0 to 16 and deletion takes the front, so key 16 is the last item for each
        // case.
        for (uint32_t i = 0; i < 17; i++) XArray_AddDataKey(&a.arr, NULL, 0, i);
        while (a.arr.nUsed > c.keep) XArray_Delete(&a.arr, 0);
        EXPECT_EQ(c.expectSlots, a.arr.nSize);
        EXPECT_EQ(c.keep, a.arr.nUsed);
        EXPECT_EQ(16u, a.arr.pData[c.keep - 1]->nKey); // the order survives every resize
    }
}

TEST(Array, FixedFullArrayRefusesAndClearsTheItem) {
    ArrayFixture a(2, 1);
    a.arr.clearCb = CountClear;
    int x = 0, y = 0, z = 0;
    EXPECT_EQ(0, XArray_AddData(&a.arr, &x, 0));
    EXPECT_EQ(1, XArray_AddData(&a.arr, &y, 0));
    // A refused add still passes its data to the clear callback. After -1 the caller must not
    // release that data again.
    EXPECT_EQ(-1, XArray_AddData(&a.arr, &z, 0));
    EXPECT_EQ(2u, a.arr.nSize);
    EXPECT_EQ(1, g_clearCalls);
    ASSERT_EQ(1u, g_clearedData.size());
    EXPECT_EQ(&z, g_clearedData[0]);
    // A fixed array does not shrink either.
    XArray_Delete(&a.arr, 0);
    EXPECT_EQ(2u, a.arr.nSize);
    EXPECT_EQ(2u, XArray_Realloc(&a.arr));
}

TEST(Array, SizeDecidesWhoOwnsTheData) {
    ArrayFixture a;
    char text[] = "borrowed";
    EXPECT_EQ(0, XArray_AddData(&a.arr, text, 0)); // the pointer itself
    EXPECT_EQ(text, XArray_GetData(&a.arr, 0));
    EXPECT_EQ(0u, XArray_GetSize(&a.arr, 0));

    EXPECT_EQ(1, XArray_AddData(&a.arr, text, sizeof(text))); // a copy the item owns
    EXPECT_NE(text, XArray_GetData(&a.arr, 1));
    EXPECT_STREQ("borrowed", (char *)XArray_GetData(&a.arr, 1));
    EXPECT_EQ(sizeof(text), XArray_GetSize(&a.arr, 1));

    // The size 6 counts the terminator of the five letters.
    char *pHeap = strdup("owned");
    EXPECT_EQ(2, XArray_PushData(&a.arr, pHeap, 6)); // taken as it is, released with the item
    EXPECT_EQ(pHeap, XArray_GetData(&a.arr, 2));

    XArray_Clear(&a.arr); // the leak check proves the copies and the pushed block are released
    EXPECT_STREQ("borrowed", text);
    EXPECT_EQ(0u, a.arr.nUsed);
    EXPECT_EQ(XARRAY_STATUS_EMPTY, a.arr.eStatus);
    // Clearing empties the items but keeps the table for reuse; the quarter rule is not applied
    // here.
    EXPECT_EQ(8u, a.arr.nSize);
}

TEST(Array, ClearCallbackOwnsTheData) {
    ArrayFixture a;
    a.arr.clearCb = [](xarray_data_t *pItem) {
        g_clearCalls++;
        free(pItem->pData); // the callback's job; the array releases only the record
    };
    XArray_PushData(&a.arr, strdup("one"), 4);
    XArray_PushData(&a.arr, strdup("two"), 4);
    // The callback frees whatever it is given, so even data added with size 0 has to be a heap
    // block here.
    XArray_AddData(&a.arr, strdup("three"), 0); // borrowed, yet the callback releases it
    XArray_Clear(&a.arr);
    EXPECT_EQ(3, g_clearCalls);
    XArray_AddData(&a.arr, strdup("four"), 0);
    // Clears the one remaining item and drops the table. The fixture destroys the array once more,
    // which must find nothing left and not raise the count.
    XArray_Destroy(&a.arr);
    EXPECT_EQ(4, g_clearCalls);
    EXPECT_EQ(nullptr, a.arr.pData);
    EXPECT_EQ(0u, a.arr.nSize);
}

TEST(Array, RemoveDetachesDeleteClears) {
    ArrayFixture a;
    a.arr.clearCb = CountClear;
    a.addKeys({10, 20, 30, 40});
    // Removal hands the record to the caller without the callback, moves later items down and
    // nulls the slot that falls free.
    xarray_data_t *pItem = XArray_Remove(&a.arr, 1);
    ASSERT_NE(nullptr, pItem);
    EXPECT_EQ(20u, pItem->nKey);
    EXPECT_EQ(0, g_clearCalls);
    EXPECT_EQ((std::vector<uint32_t>{10, 30, 40}), a.keys());
    EXPECT_EQ(nullptr, a.arr.pData[3]);
    // Releases the record without the array's callback; the count of 1 after the later delete
    // confirms it.
    XArray_FreeData(pItem);

    XArray_Delete(&a.arr, 0);
    EXPECT_EQ(1, g_clearCalls);
    EXPECT_EQ((std::vector<uint32_t>{30, 40}), a.keys());
    // Index 5 lies inside the 8 slots but past the two items, and 100 lies outside the table. Both
    // must give null.
    EXPECT_EQ(nullptr, XArray_Remove(&a.arr, 5));
    EXPECT_EQ(nullptr, XArray_Remove(&a.arr, 100));
    XArray_Delete(&a.arr, 5);
    EXPECT_EQ(1, g_clearCalls);
}

TEST(Array, Accessors) {
    ArrayFixture a;
    int x = 0;
    EXPECT_EQ(nullptr, XArray_Get(&a.arr, 0));
    // With no item at the index, the fallback is returned.
    EXPECT_EQ(&x, XArray_GetDataOr(&a.arr, 0, &x));
    XArray_AddDataKey(&a.arr, &x, 0, 42);
    EXPECT_EQ(42u, XArray_GetKey(&a.arr, 0));
    // A missing item reads as key 0, just like an item whose key is 0. XArray_Contains tells them
    // apart.
    EXPECT_EQ(0u, XArray_GetKey(&a.arr, 1));
    EXPECT_EQ(1, XArray_Contains(&a.arr, 0));
    EXPECT_EQ(0, XArray_Contains(&a.arr, 1));
    // Index 1 is an empty slot in the table and 8 is the first index beyond it.
    EXPECT_EQ(0, XArray_Contains(&a.arr, 8));
    EXPECT_EQ(&x, XArray_GetDataOr(&a.arr, 0, NULL));
    EXPECT_EQ(nullptr, XArray_Get(&a.arr, 8));
    EXPECT_EQ(0u, XArray_Used(NULL));
    EXPECT_EQ(0u, XArray_Size(NULL));
    EXPECT_EQ(8u, XArray_CheckSpace(&a.arr));
}

TEST(Array, SetReturnsThePreviousItem) {
    ArrayFixture a;
    a.addKeys({1, 2});
    // The record is made apart from the array. Set then puts it in the slot and gives the old
    // record back, which the caller must release.
    xarray_data_t *pNew = XArray_NewData(&a.arr, NULL, 0, 9);
    xarray_data_t *pOld = XArray_Set(&a.arr, 1, pNew);
    ASSERT_NE(nullptr, pOld);
    EXPECT_EQ(2u, pOld->nKey);
    EXPECT_EQ(2u, a.arr.nUsed);
    XArray_FreeData(pOld);
    // pNew already sits at index 1, so this refusal must leave it alone; releasing it would leave
    // the array with a dangling item.
    EXPECT_EQ(nullptr, XArray_Set(&a.arr, 8, pNew));

    char text[] = "abc";
    pOld = XArray_SetData(&a.arr, 0, text, sizeof(text));
    ASSERT_NE(nullptr, pOld);
    EXPECT_EQ(1u, pOld->nKey);
    XArray_FreeData(pOld);
    EXPECT_STREQ("abc", (char *)XArray_GetData(&a.arr, 0));
    EXPECT_EQ(nullptr, XArray_SetData(&a.arr, 8, text, sizeof(text))); // nothing made, nothing leaked
}

TEST(Array, InsertMovesLaterItemsUp) {
    ArrayFixture a;
    a.addKeys({1, 2, 3, 4, 5, 6, 7, 8}); // full: the insert grows the table
    xarray_data_t *pItem = XArray_NewData(&a.arr, NULL, 0, 99);
    // Returns the item that was at the index, here key 3, which now stands one place later. Null
    // therefore means that nothing was inserted.
    xarray_data_t *pMoved = XArray_Insert(&a.arr, 2, pItem);
    ASSERT_NE(nullptr, pMoved);
    EXPECT_EQ(3u, pMoved->nKey);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 99, 3, 4, 5, 6, 7, 8}), a.keys());
    EXPECT_EQ(16u, a.arr.nSize);

    char text[] = "x";
    pMoved = XArray_InsertData(&a.arr, 0, text, 0);
    ASSERT_NE(nullptr, pMoved);
    EXPECT_EQ(1u, pMoved->nKey);
    EXPECT_EQ(text, XArray_GetData(&a.arr, 0));
    EXPECT_EQ(10u, a.arr.nUsed);
}

TEST(Array, InsertPastTheItemsIsRefused) {
    ArrayFixture a;
    a.addKeys({1, 2});
    xarray_data_t *pItem = XArray_NewData(&a.arr, NULL, 0, 5);
    // An index equal to the item count is refused too: an insert needs an item to move, and
    // appending is left to the add functions.
    EXPECT_EQ(nullptr, XArray_Insert(&a.arr, 2, pItem));
    EXPECT_EQ(nullptr, XArray_Insert(&a.arr, 9, pItem));
    EXPECT_EQ(2u, a.arr.nUsed);
    XArray_FreeData(pItem); // the caller keeps an item that was not inserted
}

TEST(Array, FailedInsertDataReleasesItsItem) {
    struct Case {
        size_t index;
        uint8_t fixed;
    };
    // The first case fails because index 5 is past the two items. The second has a valid index,
    // but its two fixed slots are full.
    for (const Case &c : {Case{5, 0}, Case{0, 1}}) {
        SCOPED_TRACE(testing::Message() << c.index << " fixed " << (int)c.fixed);
        ArrayFixture a(2, c.fixed);
        // Without a callback, the array itself has to free the copied text.
        a.arr.clearCb = NULL;
        a.addKeys({1, 2}); // a fixed array is now full
        char text[] = "payload";
        // The copy made for the refused insert must be released here; the leak check sees it.
        EXPECT_EQ(nullptr, XArray_InsertData(&a.arr, c.index, text, sizeof(text)));
        EXPECT_EQ(2u, a.arr.nUsed);
        EXPECT_EQ((std::vector<uint32_t>{1, 2}), a.keys());
    }
    // Constructing this fixture resets the counters, so the count below belongs to this array
    // alone.
    ArrayFixture b(2, 1);
    b.arr.clearCb = CountClear;
    b.addKeys({1, 2});
    int x = 0;
    EXPECT_EQ(nullptr, XArray_InsertData(&b.arr, 0, &x, 0));
    EXPECT_EQ(1, g_clearCalls); // cleared by the clear rule, callback included
}

TEST(Array, SwapExchangesItemsInRange) {
    ArrayFixture a;
    a.addKeys({1, 2, 3});
    XArray_Swap(&a.arr, 0, 2);
    EXPECT_EQ((std::vector<uint32_t>{3, 2, 1}), a.keys());
    // Index 3 is a slot of the table but holds no item; swapping it would put a null among the
    // items.
    XArray_Swap(&a.arr, 0, 3);
    EXPECT_EQ((std::vector<uint32_t>{3, 2, 1}), a.keys());
}

TEST(Array, SortByKeyAndSize) {
    ArrayFixture a;
    a.addKeys({5, 3, 9, 1, 7});
    // The last argument chooses the order: 0 by key, 1 by data size, and 2 leaves the items as
    // they are.
    XArray_SortBy(&a.arr, 0);
    EXPECT_EQ((std::vector<uint32_t>{1, 3, 5, 7, 9}), a.keys());

    ArrayFixture s;
    for (size_t n : {30, 10, 20}) {
        std::vector<char> block(n, 'a');
        // The size is not zero, so the array copies the block, which is gone after this pass. The
        // key repeats the size, so the keys show the order by size.
        XArray_AddDataKey(&s.arr, block.data(), n, (uint32_t)n);
    }
    XArray_SortBy(&s.arr, 1);
    EXPECT_EQ((std::vector<uint32_t>{10, 20, 30}), s.keys());

    ArrayFixture u;
    u.addKeys({3, 1, 2});
    XArray_SortBy(&u.arr, 2);
    EXPECT_EQ((std::vector<uint32_t>{3, 1, 2}), u.keys());
}

TEST(Array, ComparisonsOrderLargeValues) {
    struct Case {
        uint64_t a;
        uint64_t b;
        int sign;
    };
    // Returning the difference as an int would fail here: 0xFFFFFFFF minus 0 turns into -1
    // although the first value is larger. 0x100000000 also catches a size cut to 32 bits, where it
    // would become 0 and sort below 1.
    for (const Case &c : {Case{0x80000000u, 1, 1}, Case{1, 0x80000000u, -1}, Case{0xFFFFFFFFu, 0, 1},
                          Case{0, 0xFFFFFFFFu, -1}, Case{7, 7, 0}, Case{0x100000000ull, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << c.a << " vs " << c.b);
        xarray_data_t x = {NULL, NULL, (size_t)c.a, (uint32_t)c.a};
        xarray_data_t y = {NULL, NULL, (size_t)c.b, (uint32_t)c.b};
        int nSize = XArray_CompareSize(&x, &y, NULL);
        // Reduces the result to -1, 0 or 1, since only the sign of a comparison counts.
        EXPECT_EQ(c.sign, (nSize > 0) - (nSize < 0));
        // Keys have 32 bits, so the largest size has no key to compare.
        if (c.a <= 0xFFFFFFFFu && c.b <= 0xFFFFFFFFu) {
            int nKey = XArray_CompareKey(&x, &y, NULL);
            EXPECT_EQ(c.sign, (nKey > 0) - (nKey < 0));
        }
    }
    ArrayFixture a;
    // These keys lie on both sides of the signed limit; a signed comparison would put 0x80000001
    // before 0.
    a.addKeys({0xFFFFFFF0u, 5, 0x80000001u, 0, 0x7FFFFFFFu});
    XArray_SortBy(&a.arr, 0);
    EXPECT_EQ((std::vector<uint32_t>{0, 5, 0x7FFFFFFFu, 0x80000001u, 0xFFFFFFF0u}), a.keys());
}

TEST(Array, QuickSortHandlesAnyOrder) {
    // The fixed seed gives the same keys on each run, so a failure can be repeated.
    std::mt19937 rng(42);
    for (size_t n = 0; n < 60; n++) {
        // Keys below 3 force many duplicates, and keys below 1000 give more varied orders. Lengths
        // 0 and 1 check that there is nothing to sort.
        for (uint32_t range : {3u, 1000u}) {
            SCOPED_TRACE(testing::Message() << n << " keys below " << range);
            std::vector<uint32_t> keys(n);
            for (uint32_t &k : keys) k = rng() % range;
            ArrayFixture a;
            a.addKeys(keys);
            XArray_SortBy(&a.arr, 0);
            std::sort(keys.begin(), keys.end());
            EXPECT_EQ(keys, a.keys());
        }
    }
    ArrayFixture big; // sorted and reversed inputs of a larger size
    std::vector<uint32_t> keys;
    // Descending input first, then the sorted result once more. Both are the worst case for a
    // quicksort that takes its pivot from an end.
    for (uint32_t i = 0; i < 5000; i++) keys.push_back(5000 - i);
    big.addKeys(keys);
    XArray_SortBy(&big.arr, 0);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, big.keys());
    XArray_SortBy(&big.arr, 0);
    EXPECT_EQ(keys, big.keys());
}

TEST(Array, BubbleSortSwapsOutOfOrderNeighbours) {
    ArrayFixture a;
    a.addKeys({4, 2, 5, 1, 3});
    XArray_BubbleSort(
        &a.arr,
        [](const void *l, const void *r, void *) {
            // Returns 1 only when the left key is greater, so equal neighbours are not swapped.
            return ((const xarray_data_t *)l)->nKey > ((const xarray_data_t *)r)->nKey ? 1 : 0;
        },
        NULL);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5}), a.keys());
}

TEST(Array, SearchesFindTheKey) {
    ArrayFixture a;
    // The keys ascend because the binary search depends on it.
    a.addKeys({2, 4, 6, 8, 10, 12, 14});
    for (uint32_t i = 0; i < 7; i++) {
        uint32_t k = 2 + 2 * i;
        SCOPED_TRACE(k);
        EXPECT_EQ((int)i, XArray_LinearSearch(&a.arr, k));
        EXPECT_EQ((int)i, XArray_SentinelSearch(&a.arr, k));
        EXPECT_EQ((int)i, XArray_DoubleSearch(&a.arr, k));
        EXPECT_EQ((int)i, XArray_BinarySearch(&a.arr, k));
    }
    // These keys fall below, between and above the stored ones, so each search has to stop on its
    // own at either end.
    for (uint32_t k : {0u, 3u, 15u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(k);
        EXPECT_EQ(-1, XArray_LinearSearch(&a.arr, k));
        EXPECT_EQ(-1, XArray_SentinelSearch(&a.arr, k));
        EXPECT_EQ(-1, XArray_DoubleSearch(&a.arr, k));
        EXPECT_EQ(-1, XArray_BinarySearch(&a.arr, k));
    }
    EXPECT_EQ(14u, a.arr.pData[6]->nKey); // the sentinel slot is restored

    ArrayFixture d;
    // With duplicates the index found depends on the search method. The binary search is left out
    // because these keys are not sorted.
    d.addKeys({7, 1, 7});
    EXPECT_EQ(0, XArray_LinearSearch(&d.arr, 7));
    EXPECT_EQ(2, XArray_SentinelSearch(&d.arr, 7)); // the last item is tested first
    EXPECT_EQ(0, XArray_DoubleSearch(&d.arr, 7));   // the front one first in each pair

    // No item was ever added, so the searches also meet an array without a table.
    ArrayFixture e;
    EXPECT_EQ(-1, XArray_LinearSearch(&e.arr, 1));
    EXPECT_EQ(-1, XArray_SentinelSearch(&e.arr, 1));
    EXPECT_EQ(-1, XArray_DoubleSearch(&e.arr, 1));
    EXPECT_EQ(-1, XArray_BinarySearch(&e.arr, 1));
    EXPECT_EQ(-1, XArray_LinearSearch(NULL, 1));
}

TEST(Array, PoolArraysReleaseEverythingWithThePool) {
    xarray_t *pArr = XArray_NewPool(0, 0, 0);
    ASSERT_NE(nullptr, pArr);
    EXPECT_EQ(1, pArr->nAlloc);
    EXPECT_EQ(1, pArr->nHasPool);
    for (int i = 0; i < 100; i++) {
        // The buffer is reused on each pass, so the texts survive only as copies held by the
        // array.
        char text[32];
        snprintf(text, sizeof(text), "token-%d", i);
        ASSERT_EQ(i, XArray_AddData(pArr, text, strlen(text) + 1));
    }
    EXPECT_STREQ("token-42", (char *)XArray_GetData(pArr, 42));
    EXPECT_EQ(0u, (uintptr_t)XArray_Get(pArr, 3) % alignof(xarray_data_t));
    // Takes the address of the pointer so that it can set it to null.
    XArray_Free(&pArr);
    EXPECT_EQ(nullptr, pArr);

    xarray_t local;
    // The struct is a local here, so it is destroyed and not freed, while the pool it owns goes
    // with the destroy.
    ASSERT_NE(nullptr, XArray_InitPool(&local, 256, 4, 0));
    EXPECT_EQ(1, local.nHasPool);
    XArray_AddData(&local, (void *)"abc", 4);
    XArray_Destroy(&local);
    EXPECT_EQ(nullptr, local.pPool);

    xpool_t *pPool = XPool_Create(0);
    xarray_t *pBorrowing = XArray_New(pPool, 4, 0);
    ASSERT_NE(nullptr, pBorrowing);
    EXPECT_EQ(0, pBorrowing->nHasPool);
    XArray_AddData(pBorrowing, (void *)"abc", 4);
    // Must come before the pool is destroyed, because the array and its items use that pool.
    XArray_Destroy(pBorrowing); // leaves the borrowed pool to its creator
    XPool_Destroy(pPool);

    xarray_t *pHeap = XArray_New(NULL, 0, 0);
    ASSERT_NE(nullptr, pHeap);
    XArray_AddData(pHeap, (void *)"abc", 4);
    XArray_Free(&pHeap);
}

namespace {

/* A data block that carries its own item record, the way a parsed JSON node keeps its place in its
 * array. */
struct CarriedItem {
    char sText[8];
    xarray_data_t record;
};

// The text field holds seven letters and a terminator, which is just enough for "refused".
xarray_data_t *NewCarried(const char *pText) {
    CarriedItem *pBlock = (CarriedItem *)malloc(sizeof(CarriedItem));
    snprintf(pBlock->sText, sizeof(pBlock->sText), "%s", pText);
    // The record points back at the block that contains it, so freeing pData frees the record as
    // well.
    pBlock->record = {NULL, pBlock, 0, 0, 0};
    return &pBlock->record;
}

// Counts before freeing, since pItem may lie inside the block and be gone after the free.
void FreeBlock(xarray_data_t *pItem) {
    g_clearCalls++;
    free(pItem->pData); // frees a carried record with it
}

} // namespace

TEST(Array, RecordKeptInItsDataBlockGoesWithTheBlock) {
    /* Under ASan a record freed by the array, or touched after the callback, is reported. */
    ArrayFixture a;
    a.arr.clearCb = FreeBlock;
    for (const char *p : {"zero", "one", "two"}) ASSERT_GE(XArray_Add(&a.arr, NewCarried(p)), 0);
    // For this item the callback frees the text only, and the array must still release the record.
    // For the carried ones it must not touch the record after the callback.
    ASSERT_EQ(3, XArray_AddData(&a.arr, strdup("own"), 0)); // a record of its own among them

    XArray_Delete(&a.arr, 1);
    EXPECT_EQ(1, g_clearCalls);

    xarray_data_t *pDetached = XArray_Remove(&a.arr, 0);
    ASSERT_NE(nullptr, pDetached);
    XArray_FreeData(pDetached); // releases nothing: the block is the caller's now
    EXPECT_STREQ("zero", ((CarriedItem *)pDetached->pData)->sText);
    free(pDetached->pData);

    XArray_Clear(&a.arr);
    // One delete and two items cleared make three; the detached item never reached the callback.
    EXPECT_EQ(3, g_clearCalls);
    EXPECT_EQ(0u, a.arr.nUsed);
}

TEST(Array, RefusedRecordKeptInItsDataBlockIsClearedThroughTheCallbackAlone) {
    ArrayFixture full(1, 1);
    full.arr.clearCb = FreeBlock;
    ASSERT_EQ(0, XArray_Add(&full.arr, NewCarried("kept")));
    // The callback frees the refused block, so the caller must not use that record again.
    EXPECT_EQ(-1, XArray_Add(&full.arr, NewCarried("refused")));
    EXPECT_EQ(1, g_clearCalls);
}

TEST(Array, TableInAnotherBlockIsNeverGivenBack) {
    /* A parsed JSON array keeps its table in its node's block; here the table is on the stack, so
     * giving it back would crash. A resize moves the array to a table of its own. */
    struct Case {
        size_t adds, removes;
        bool bStaysLent;
    };
    // Two items of eight stay lent even though the first add left one of eight, so adding does not
    // shrink the table. Eight fill it exactly and the ninth forces growth. Three adds and two
    // deletes leave one of eight, below a quarter, so the array moves.
    for (const Case &c : {Case{2, 0, true}, Case{8, 0, true}, Case{9, 0, false}, Case{3, 2, false}}) {
        SCOPED_TRACE(std::to_string(c.adds) + " adds, " + std::to_string(c.removes) + " removes");
        // Declared before the fixture so that the table still exists when the fixture destroys the
        // array.
        xarray_data_t *aLent[8] = {};
        ArrayFixture a;
        // Init left no table behind, so putting the lent one in place loses nothing. nTableInBlock
        // tells the array that this memory is not its own to free.
        a.arr.pData = aLent;
        a.arr.nSize = 8;
        a.arr.nTableInBlock = 1;
        for (uint32_t i = 0; i < c.adds; i++) ASSERT_GE(XArray_AddDataKey(&a.arr, NULL, 0, i), 0);
        for (size_t i = 0; i < c.removes; i++) XArray_Delete(&a.arr, 0);

        EXPECT_EQ(c.bStaysLent, a.arr.pData == aLent);
        EXPECT_EQ(c.bStaysLent ? 1 : 0, a.arr.nTableInBlock);
        EXPECT_EQ(c.adds - c.removes, a.arr.nUsed);
        EXPECT_EQ(c.adds - 1, a.arr.pData[a.arr.nUsed - 1]->nKey);
    }
}
