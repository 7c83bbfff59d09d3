/*
 * Checks the integer-keyed hash table through its calls and by walking its bucket lists directly.
 * The fixture sets up a table whose clear callback writes to a log, so tests can tell which data
 * was handed back, under which key and how often. New entries go to the front of their bucket,
 * which fixes the order that iteration shows. Insert and Delete return 1 for success and a
 * negative value for a refusal.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "data/hash.h"

namespace {

struct ClearLog {
    std::vector<std::pair<void *, int>> calls;
};

// Records the call and frees nothing, because the data in these tests are local or static
// variables.
void LogClear(void *pCtx, void *pData, int nKey) {
    ((ClearLog *)pCtx)->calls.push_back({pData, nKey});
}

struct HashFixture {
    xhash_t hash;
    ClearLog log;
    HashFixture() { XHash_Init(&hash, LogClear, &log); }
    // The destructor body runs before the members are destroyed, so the callback can still write
    // to log.
    ~HashFixture() { XHash_Destroy(&hash); }
    size_t bucketOf(int nKey) {
        // Each table is a list head without an entry, so the walk starts at pNext.
        for (size_t i = 0; i < XHASH_MAX_TABLES; i++)
            for (xlist_t *p = hash.tables[i].pNext; p != NULL; p = p->pNext)
                if (((xhash_pair_t *)p->data.pData)->nKey == nKey) return i;
        return SIZE_MAX;
    }
};

} // namespace

TEST(Hash, KeysLandInTheirBucket) {
    struct Case {
        int key;
        size_t bucket;
    };
    HashFixture h;
    int x = 0;
    // The expected buckets fit an XOR of the three low bytes, taken modulo 32: 257 is 0x0101 and
    // gives 1 ^ 1 = 0, 0x010203 gives 3 ^ 2 ^ 1 = 0, and -1 gives 0xFF, whose low five bits are
    // 31.
    for (const Case &c : {Case{0, 0}, Case{32, 0}, Case{257, 0}, Case{1, 1}, Case{-1, 31}, Case{0x010203, 0},
                          Case{31, 31}, Case{0x7FFFFFFF, 31}}) {
        SCOPED_TRACE(c.key);
        ASSERT_EQ(1, XHash_Insert(&h.hash, &x, 0, c.key));
        EXPECT_EQ(c.bucket, h.bucketOf(c.key));
        EXPECT_EQ(&x, XHash_GetData(&h.hash, c.key));
    }
    EXPECT_EQ(8u, h.hash.nPairCount);
}

TEST(Hash, DuplicateKeyLeavesTheFirstEntry) {
    HashFixture h;
    int a = 1, b = 2;
    EXPECT_EQ(1, XHash_Insert(&h.hash, &a, 4, 7));
    EXPECT_EQ(-3, XHash_Insert(&h.hash, &b, 8, 7));
    EXPECT_EQ(&a, XHash_GetData(&h.hash, 7));
    EXPECT_EQ(4, XHash_GetSize(&h.hash, 7));
    EXPECT_EQ(1u, h.hash.nPairCount);
    EXPECT_TRUE(h.log.calls.empty()); // the second data stays with the caller

    // After a refusal the pair still belongs to the caller, who has to free it.
    xhash_pair_t *pPair = XHash_NewPair(&b, 0, 7);
    EXPECT_EQ(-3, XHash_InsertPair(&h.hash, pPair));
    free(pPair);
    EXPECT_EQ(-1, XHash_InsertPair(&h.hash, NULL));
    EXPECT_EQ(-1, XHash_InsertPair(NULL, NULL));
}

TEST(Hash, DeleteCallsClearCallbackOnce) {
    HashFixture h;
    int a = 1;
    XHash_Insert(&h.hash, &a, 0, 42);
    EXPECT_EQ(1, XHash_Delete(&h.hash, 42));
    ASSERT_EQ(1u, h.log.calls.size());
    EXPECT_EQ(&a, h.log.calls[0].first);
    EXPECT_EQ(42, h.log.calls[0].second);
    EXPECT_EQ(-1, XHash_Delete(&h.hash, 42));
    EXPECT_EQ(1u, h.log.calls.size());
    EXPECT_EQ(0u, h.hash.nPairCount);
    EXPECT_EQ(nullptr, XHash_GetNode(&h.hash, 42));
    EXPECT_EQ(nullptr, XHash_GetPair(&h.hash, 42));
    EXPECT_EQ(-1, XHash_GetSize(&h.hash, 42));
}

TEST(Hash, DestroyReleasesEveryEntryOnce) {
    ClearLog log;
    {
        xhash_t hash;
        XHash_Init(&hash, LogClear, &log);
        static int values[100];
        for (int i = 0; i < 100; i++) ASSERT_EQ(1, XHash_Insert(&hash, &values[i], 0, i * 37));
        XHash_Insert(&hash, NULL, 0, -5); // an entry without data: no callback, entry still freed
        XHash_Destroy(&hash);
        EXPECT_EQ(0u, hash.nPairCount);
        EXPECT_EQ(nullptr, hash.clearCb);
    }
    std::map<int, int> perKey;
    for (auto &c : log.calls) perKey[c.second]++;
    // Exactly 100 keys: the entry under -5 has left no call.
    EXPECT_EQ(100u, perKey.size());
    for (auto &kv : perKey) EXPECT_EQ(1, kv.second) << kv.first;
}

TEST(Hash, IterationOrderAndEarlyStop) {
    HashFixture h;
    int x = 0;
    for (int k : {1, 33, 0, 65, 2}) XHash_Insert(&h.hash, &x, 0, k);
    std::vector<int> seen;
    XHash_Iterate(
        &h.hash,
        [](xhash_pair_t *p, void *ctx) {
            ((std::vector<int> *)ctx)->push_back(p->nKey);
            return 0;
        },
        &seen);
    // Bucket 0 holds 0; bucket 1 holds 1, 33 and 65 (newest first); bucket 2 holds 2.
    EXPECT_EQ((std::vector<int>{0, 65, 33, 1, 2}), seen);

    struct Stop {
        int calls = 0;
    } stop;
    XHash_Iterate(
        &h.hash,
        [](xhash_pair_t *, void *ctx) {
            Stop *s = (Stop *)ctx;
            // A non-zero result ends the walk, so two of the five entries are visited.
            return ++s->calls == 2 ? 1 : 0;
        },
        &stop);
    EXPECT_EQ(2, stop.calls);
    XHash_Iterate(&h.hash, NULL, NULL);
    XHash_Iterate(NULL, NULL, NULL);
}

TEST(Hash, IteratorMayDeleteTheCurrentEntry) {
    HashFixture h;
    int x = 0;
    for (int k = 0; k < 70; k++) XHash_Insert(&h.hash, &x, 0, k);
    XHash_Iterate(
        &h.hash,
        [](xhash_pair_t *p, void *ctx) {
            // Delete releases the current entry, so the walk must know the next one beforehand.
            // Keys 0, 32 and 64 share bucket 0 and are all even, so a whole list empties while it
            // is being walked.
            if (p->nKey % 2 == 0) XHash_Delete((xhash_t *)ctx, p->nKey);
            return 0;
        },
        &h.hash);
    EXPECT_EQ(35u, h.hash.nPairCount);
    EXPECT_EQ(nullptr, XHash_GetNode(&h.hash, 4));
    EXPECT_NE(nullptr, XHash_GetNode(&h.hash, 5));
}

TEST(Hash, CallbackHelpers) {
    int nKey = 9;
    xlist_t node;
    XList_Init(&node, NULL, 0, NULL, NULL);
    EXPECT_EQ(0, XHash_SearchCb(&nKey, &node)); // a head carries no entry
    xhash_pair_t pair = {NULL, 0, 9};
    node.data.pData = &pair;
    EXPECT_EQ(1, XHash_SearchCb(&nKey, &node));
    pair.nKey = 8;
    EXPECT_EQ(0, XHash_SearchCb(&nKey, &node));

    // The callback's result is returned and also kept in nStatus. For a node without data the
    // callback is skipped, which gives 0 instead of 5.
    xhash_iterator_t it = {[](xhash_pair_t *, void *) { return 5; }, NULL, 0};
    EXPECT_EQ(5, XHash_IteratorCb(&it, &node));
    EXPECT_EQ(5, it.nStatus);
    node.data.pData = NULL;
    EXPECT_EQ(0, XHash_IteratorCb(&it, &node));
}
