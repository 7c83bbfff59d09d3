#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "data/map.h"
#include "data/str.h"
#include "heap.h"

namespace {

uint32_t Fnv1a(const std::string &s) {
    uint32_t h = 0x811C9DC5u;
    for (unsigned char c : s) {
        h ^= c;
        h *= 16777619u;
    }
    return h;
}

/* Counts clear callbacks per key text, so a test can see each pair released exactly once. */
std::map<std::string, int> g_cleared;

void CountClear(xmap_pair_t *pPair) {
    g_cleared[pPair->pKey]++;
}

/* A map over keys it owns; the keys outlive the map. */
struct MapFixture {
    xmap_t map;
    std::vector<std::string> keys;
    explicit MapFixture(uint32_t nSize = 0) {
        g_cleared.clear();
        XMap_Init(&map, NULL, nSize);
        map.clearCb = CountClear;
        keys.reserve(100000);
    }
    ~MapFixture() { XMap_Destroy(&map); }
    char *key(const std::string &s) {
        keys.push_back(s);
        return keys.back().data();
    }
    int put(const std::string &s, void *pValue = NULL) {
        return XMap_Put(&map, key(s), pValue ? pValue : &map);
    }
    void putN(size_t n, const char *pPrefix = "k") {
        for (size_t i = 0; i < n; i++) ASSERT_EQ(1, put(pPrefix + std::to_string(i)));
    }
    std::vector<std::string> order() {
        std::vector<std::string> out;
        XMap_Iterate(
            &map,
            [](xmap_pair_t *p, void *ctx) {
                ((std::vector<std::string> *)ctx)->push_back(p->pKey);
                return 1;
            },
            &out);
        return out;
    }
    /* A key not yet in the map whose put would land on a slot in the given state. */
    std::string keyLanding(xmap_pair_status_t eStatus, const char *pPrefix) {
        for (int i = 0;; i++) {
            std::string s = pPrefix + std::to_string(i);
            int nSlot = XMap_GetHash(&map, s.c_str());
            if (nSlot >= 0 && map.pPairs[nSlot].eStatus == eStatus) return s;
        }
    }
};

/* The documented slot rule, written independently: linear probing from FNV-1a modulo the size,
 * growth at 70% before each put, old pairs placed again in old-slot order. No removals. */
struct ReferenceMap {
    std::vector<std::string> slots;
    std::vector<bool> used;
    size_t count = 0;
    void place(const std::string &k) {
        size_t n = slots.size();
        for (size_t i = 0, s = Fnv1a(k) % n; i < n; i++, s = (s + 1) % n) {
            if (!used[s]) {
                used[s] = true;
                slots[s] = k;
                count++;
                return;
            }
        }
    }
    void put(const std::string &k) {
        if (slots.empty() || count * 10 >= slots.size() * 7) {
            std::vector<std::string> old;
            for (size_t i = 0; i < slots.size(); i++)
                if (used[i]) old.push_back(slots[i]);
            size_t nSize = slots.empty() ? 64 : slots.size() * 2;
            slots.assign(nSize, "");
            used.assign(nSize, false);
            count = 0;
            for (const std::string &o : old) place(o);
        }
        place(k);
    }
    std::vector<std::string> order() const {
        std::vector<std::string> out;
        for (size_t i = 0; i < slots.size(); i++)
            if (used[i]) out.push_back(slots[i]);
        return out;
    }
};

} // namespace

TEST(Map, HashIsFnv1aModuloTableSize) {
    struct Case {
        const char *key;
        uint32_t fnv;
    };
    MapFixture m(1000);
    for (const Case &c : {Case{"a", 0xe40c292cu}, Case{"foobar", 0xbf9cf968u}, Case{"", 0x811c9dc5u},
                          Case{"Content-Type", 0x220dc0d5u}, Case{"\xff\x80", 0}}) {
        SCOPED_TRACE(c.key);
        uint32_t fnv = c.fnv ? c.fnv : Fnv1a(c.key); // bytes above 0x7f are taken as unsigned
        EXPECT_EQ(fnv, Fnv1a(c.key));
        EXPECT_EQ((int)(fnv % 1000), XMap_Hash(&m.map, c.key));
        EXPECT_EQ((int)(fnv % 1000), XMap_HashFNV(&m.map, c.key));
    }
    MapFixture empty;
    EXPECT_EQ(-6, XMap_Hash(&empty.map, "a"));
}

TEST(Map, SlotOrderFollowsHashAndProbing) {
    for (size_t n : {1, 10, 44, 45, 46, 90, 200}) {
        SCOPED_TRACE(n);
        MapFixture m;
        ReferenceMap ref;
        for (size_t i = 0; i < n; i++) {
            std::string k = "member" + std::to_string(i * 7919);
            ASSERT_EQ(1, m.put(k));
            ref.put(k);
        }
        EXPECT_EQ(ref.slots.size(), m.map.nTableSize);
        EXPECT_EQ(ref.order(), m.order());
    }
}

TEST(Map, EmptyMapHasNoTable) {
    MapFixture m;
    EXPECT_EQ(nullptr, m.map.pPairs);
    EXPECT_EQ(nullptr, XMap_Get(&m.map, "a"));
    EXPECT_EQ(-6, XMap_Remove(&m.map, "a"));
    EXPECT_EQ(-6, XMap_Iterate(
                      &m.map, [](xmap_pair_t *, void *) { return 1; }, NULL));
    EXPECT_EQ(-6, XMap_GetHash(&m.map, "a"));
    EXPECT_EQ(1, m.put("a"));
    EXPECT_EQ(64u, m.map.nTableSize);
    EXPECT_EQ(1, XMap_UsedSize(&m.map));
}

TEST(Map, TableInAnotherBlockIsNeverGivenBack) {
    /* A parsed JSON object keeps its table in its node's block; here the table is on the stack, so
     * giving it back would crash. Growing (the fourth put into four slots) moves the map to a table
     * of its own. */
    struct Case {
        size_t puts;
        bool bStaysLent;
    };
    for (const Case &c : {Case{3, true}, Case{4, false}}) {
        SCOPED_TRACE(c.puts);
        xmap_pair_t aLent[4] = {};
        MapFixture m;
        m.map.pPairs = aLent;
        m.map.nTableSize = 4;
        m.map.bTableInBlock = XTRUE;
        m.putN(c.puts);

        EXPECT_EQ(c.bStaysLent, m.map.pPairs == aLent);
        EXPECT_EQ(c.bStaysLent, m.map.bTableInBlock != 0);
        for (size_t i = 0; i < c.puts; i++)
            EXPECT_NE(nullptr, XMap_Get(&m.map, ("k" + std::to_string(i)).c_str()));
    }
}

TEST(Map, SharedEmptyTableReadsAsTheMapsOwnAndIsNeverWritten) {
    /* Two maps on the shared table of 2 slots. Whatever the first does, the second still reads an
     * empty table and the shared one stays unused; the first put gives a table of the same size, so
     * growth goes on 2, 4, 8 as from a table of the map's own (and ASan sees no static given back). */
    ASSERT_EQ(nullptr, XMap_SharedEmpty(XMAP_SHARED_EMPTY_SLOTS + 1));
    xmap_pair_t *pShared = XMap_SharedEmpty(2);
    ASSERT_NE(nullptr, pShared);
    MapFixture a, b;
    for (MapFixture *m : {&a, &b}) {
        m->map.pPairs = pShared;
        m->map.nTableSize = 2;
        m->map.bTableInBlock = XTRUE;
    }
    auto expectEmpty = [&](MapFixture &m) {
        int nIndex = 5;
        EXPECT_EQ(nullptr, XMap_Get(&m.map, "a"));
        EXPECT_EQ(nullptr, XMap_GetIndex(&m.map, "a", &nIndex));
        EXPECT_EQ(-1, nIndex);
        EXPECT_EQ(-5, XMap_Remove(&m.map, "a"));
        EXPECT_EQ(0, XMap_Iterate(
                         &m.map, [](xmap_pair_t *, void *) { return 1; }, NULL));
        EXPECT_EQ((int)(Fnv1a("a") % 2), XMap_GetHash(&m.map, "a"));
        EXPECT_EQ(0, XMap_UsedSize(&m.map));
    };
    expectEmpty(a);
    XMap_Reset(&a.map);
    expectEmpty(a);

    ASSERT_EQ(1, a.put("alg"));
    ASSERT_EQ(1, a.put("typ"));
    EXPECT_NE(pShared, a.map.pPairs);
    EXPECT_FALSE(a.map.bTableInBlock);
    EXPECT_EQ(2u, a.map.nTableSize);
    EXPECT_EQ((std::vector<std::string>{"typ", "alg"}), a.order());
    ASSERT_EQ(1, a.put("k2"));
    EXPECT_EQ(4u, a.map.nTableSize);
    ASSERT_EQ(1, a.put("k3"));
    EXPECT_EQ(8u, a.map.nTableSize);

    expectEmpty(b);
    int nSlot = XMap_GetHash(&b.map, "u");
    ASSERT_GE(nSlot, 0);
    ASSERT_EQ(1, XMap_Update(&b.map, nSlot, &b.map));
    EXPECT_NE(pShared, b.map.pPairs);
    b.map.pPairs[nSlot].pKey = b.key("u");
    EXPECT_EQ(&b.map, XMap_Get(&b.map, "u"));
    for (uint32_t i = 0; i < XMAP_SHARED_EMPTY_SLOTS; i++) {
        EXPECT_EQ(XMAP_PAIR_UNUSED, pShared[i].eStatus);
        EXPECT_EQ(nullptr, pShared[i].pKey);
        EXPECT_EQ(nullptr, pShared[i].pData);
    }

    /* One still on the shared table is freed without giving it back. */
    MapFixture c;
    c.map.pPairs = pShared;
    c.map.nTableSize = 2;
    c.map.bTableInBlock = XTRUE;
}

TEST(Map, GrowsAtSeventyPercent) {
    struct GrowCase {
        uint32_t initial;
        size_t puts;
        uint32_t expectSlots;
    };
    for (const GrowCase &c :
         {GrowCase{0, 45, 64}, GrowCase{0, 46, 128}, GrowCase{0, 90, 128}, GrowCase{0, 91, 256},
          GrowCase{2, 2, 2}, GrowCase{2, 3, 4}, GrowCase{2, 4, 8}, GrowCase{2, 6, 8}, GrowCase{2, 7, 16}}) {
        SCOPED_TRACE(testing::Message() << c.initial << " + " << c.puts);
        MapFixture m(c.initial);
        m.putN(c.puts);
        EXPECT_EQ(c.expectSlots, m.map.nTableSize);
        EXPECT_EQ(c.puts, m.map.nCount);
        for (size_t i = 0; i < c.puts; i++)
            EXPECT_NE(nullptr, XMap_Get(&m.map, ("k" + std::to_string(i)).c_str()));
    }
}

TEST(Map, ReplacementCanGrowTheTable) {
    MapFixture m;
    m.putN(45);
    ASSERT_EQ(64u, m.map.nTableSize);
    int nValue = 5;
    EXPECT_EQ(1, m.put("k3", &nValue)); // present key, yet the 70% test comes first
    EXPECT_EQ(128u, m.map.nTableSize);
    EXPECT_EQ(45u, m.map.nCount);
    EXPECT_EQ(&nValue, XMap_Get(&m.map, "k3"));
}

TEST(Map, ReplacementSwapsKeyAndValueWithoutClearCallback) {
    MapFixture m;
    int a = 1, b = 2;
    m.put("name", &a);
    char *pNewKey = m.key("name");
    EXPECT_EQ(1, XMap_Put(&m.map, pNewKey, &b));
    xmap_pair_t *pPair = XMap_GetPair(&m.map, "name");
    ASSERT_NE(nullptr, pPair);
    EXPECT_EQ(pNewKey, pPair->pKey);
    EXPECT_EQ(&b, pPair->pData);
    EXPECT_EQ(1u, m.map.nCount);
    EXPECT_TRUE(g_cleared.empty());
}

TEST(Map, RefusesUpdateWhenUpdatesAreOff) {
    MapFixture m;
    int a = 1, b = 2;
    char *pOldKey = m.key("name");
    XMap_Put(&m.map, pOldKey, &a);
    m.map.bAllowUpdate = 0;
    EXPECT_EQ(-7, m.put("name", &b));
    xmap_pair_t *pPair = XMap_GetPair(&m.map, "name");
    EXPECT_EQ(pOldKey, pPair->pKey);
    EXPECT_EQ(&a, pPair->pData);
}

TEST(Map, KeysAreCaseSensitive) {
    MapFixture m;
    int a = 1, b = 2;
    m.put("Host", &a);
    m.put("host", &b);
    EXPECT_EQ(2, XMap_UsedSize(&m.map));
    EXPECT_EQ(&a, XMap_Get(&m.map, "Host"));
    EXPECT_EQ(&b, XMap_Get(&m.map, "host"));
    EXPECT_EQ(nullptr, XMap_Get(&m.map, "HOST"));
}

TEST(Map, ProbeContinuesPastTombstone) {
    MapFixture m(64);
    // Two keys with the same home slot: the second sits one slot further.
    std::string first = "c0", second;
    for (int i = 1; second.empty(); i++)
        if (Fnv1a("c" + std::to_string(i)) % 64 == Fnv1a(first) % 64) second = "c" + std::to_string(i);
    int a = 1, b = 2;
    m.put(first, &a);
    m.put(second, &b);
    int nIndex = 0;
    EXPECT_EQ(&b, XMap_GetIndex(&m.map, second.c_str(), &nIndex));
    EXPECT_EQ((int)((Fnv1a(first) + 1) % 64), nIndex);

    EXPECT_EQ(1, XMap_Remove(&m.map, first.c_str()));
    EXPECT_EQ(XMAP_PAIR_DELETED, m.map.pPairs[Fnv1a(first) % 64].eStatus);
    EXPECT_EQ(1u, m.map.nDeleted);
    EXPECT_EQ(&b, XMap_Get(&m.map, second.c_str()));
    EXPECT_EQ(-5, XMap_Remove(&m.map, first.c_str()));

    // A new key with that home slot reuses the tombstone.
    m.put(first, &a);
    EXPECT_EQ(0u, m.map.nDeleted);
    EXPECT_EQ(&a, XMap_Get(&m.map, first.c_str()));
}

TEST(Map, RebuildsWhenTombstonesPassAQuarter) {
    for (bool bReuse : {false, true}) {
        SCOPED_TRACE(bReuse ? "reuses a tombstone" : "unused slot");
        MapFixture m(64);
        m.putN(40);
        for (int i = 0; i < 17; i++) ASSERT_EQ(1, XMap_Remove(&m.map, ("k" + std::to_string(i)).c_str()));
        ASSERT_EQ(17u, m.map.nDeleted);
        ASSERT_EQ(23u, m.map.nCount);

        std::string k = m.keyLanding(bReuse ? XMAP_PAIR_DELETED : XMAP_PAIR_UNUSED, "new");
        ASSERT_EQ(1, m.put(k));
        EXPECT_EQ(bReuse ? 16u : 0u, m.map.nDeleted);
        EXPECT_EQ(24u, m.map.nCount);
        EXPECT_EQ(64u, m.map.nTableSize);
        size_t nTombstones = 0;
        for (uint32_t i = 0; i < 64; i++) nTombstones += m.map.pPairs[i].eStatus == XMAP_PAIR_DELETED;
        EXPECT_EQ(m.map.nDeleted, nTombstones);
        for (int i = 17; i < 40; i++) EXPECT_NE(nullptr, XMap_Get(&m.map, ("k" + std::to_string(i)).c_str()));
        EXPECT_NE(nullptr, XMap_Get(&m.map, k.c_str()));
    }
}

TEST(Map, ClearCallbackRunsOncePerReleasedPair) {
    MapFixture m;
    m.putN(30);
    m.put("k5"); // replacement: no callback
    EXPECT_TRUE(g_cleared.empty());
    XMap_Remove(&m.map, "k1");
    XMap_Remove(&m.map, "k2");
    EXPECT_EQ(2u, g_cleared.size());
    XMap_Reset(&m.map);
    EXPECT_EQ(30u, g_cleared.size());
    for (const auto &kv : g_cleared) EXPECT_EQ(1, kv.second) << kv.first;
    EXPECT_EQ(0u, m.map.nCount);
    EXPECT_EQ(0u, m.map.nDeleted);
    EXPECT_EQ(64u, m.map.nTableSize); // the table stays
    EXPECT_EQ(0, XMap_Iterate(
                     &m.map, [](xmap_pair_t *, void *) { return 1; }, NULL));

    m.putN(3, "z");
    g_cleared.clear();
    XMap_Destroy(&m.map);
    EXPECT_EQ(3u, g_cleared.size());
    XMap_Free(&m.map); // the fixture frees again: nothing is left to release twice
}

TEST(Map, FreeLeavesNoStaleTable) {
    MapFixture m;
    m.putN(5);
    XMap_Free(&m.map);
    EXPECT_EQ(nullptr, m.map.pPairs);
    EXPECT_EQ(0u, m.map.nTableSize);
    EXPECT_EQ(0u, m.map.nCount);
    EXPECT_EQ(nullptr, m.map.clearCb);
    EXPECT_TRUE(g_cleared.empty()); // no callbacks from Free
    // The record is usable again, and a second free or destroy touches no released memory.
    EXPECT_EQ(nullptr, XMap_Get(&m.map, "k1"));
    EXPECT_EQ(1, m.put("again"));
    EXPECT_EQ(64u, m.map.nTableSize);
    XMap_Free(&m.map);
    XMap_Free(&m.map);
}

// A large table freed by one map and the next map's table of that size may be the same memory: each
// must start as empty as a new one, whether made at its size or reached by growth.
TEST(Map, ALargeTableFreedByOneMapGivesTheNextNothingOfIts) {
    const uint32_t kSlots = 16384; // 384 KiB of slots, above what the heap keeps by itself
    for (bool bGrown : {false, true}) {
        SCOPED_TRACE(bGrown ? "grown" : "made at its size");
        for (int nRound = 0; nRound < 3; nRound++) {
            MapFixture m(bGrown ? 0 : kSlots);
            size_t nUnused = 0;
            for (uint32_t i = 0; m.map.pPairs != NULL && i < m.map.nTableSize; i++)
                nUnused += m.map.pPairs[i].eStatus == XMAP_PAIR_UNUSED && m.map.pPairs[i].pKey == NULL;
            EXPECT_EQ(m.map.nTableSize, nUnused) << "round " << nRound;

            // Each round's keys land where the last round's did, and only they are found.
            const std::string prefix = "round" + std::to_string(nRound) + "-";
            m.putN(kSlots / 2, prefix.c_str());
            ASSERT_EQ(kSlots, m.map.nTableSize);
            EXPECT_EQ(kSlots / 2, m.order().size());
            for (int nOld = 0; nOld < nRound; nOld++)
                EXPECT_EQ(nullptr, XMap_Get(&m.map, ("round" + std::to_string(nOld) + "-7").c_str()));
            EXPECT_NE(nullptr, XMap_Get(&m.map, (prefix + "7").c_str()));
        }
    }
}

// A thread holds none of the tables its maps freed: nothing is kept for its next maps.
TEST(Map, AThreadHoldsNoneOfTheTablesItFreed) {
    if (getenv("CORV_SANITIZED") != NULL) GTEST_SKIP() << "the sanitizer's heap keeps freed blocks itself";
    size_t nBase = corv_test::HeapInUse();
    size_t nFreed = 0, nHeld = 0;
    std::thread owner([&] {
        // Tables of 192 KiB to 24 MiB, 48 MiB in all, made at their size and grown to it.
        for (uint32_t nSlots = 8192; nSlots <= (1u << 20); nSlots *= 2) {
            xmap_t map;
            ASSERT_EQ(1, XMap_Init(&map, NULL, nSlots));
            XMap_Destroy(&map);
            nFreed += (size_t)nSlots * sizeof(xmap_pair_t);
        }
        {
            std::vector<std::string> keys(200000);
            xmap_t map;
            ASSERT_EQ(1, XMap_Init(&map, NULL, 0));
            for (size_t i = 0; i < keys.size(); i++) {
                keys[i] = "k" + std::to_string(i);
                ASSERT_EQ(1, XMap_Put(&map, keys[i].data(), &map));
            }
            XMap_Destroy(&map);
        }
        nHeld = corv_test::HeapInUse() - nBase;
    });
    owner.join();

    EXPECT_GT(nFreed, (size_t)40 << 20);
    EXPECT_LE(nHeld, (size_t)1 << 20) << "held after the maps are gone";
}

TEST(Map, IterationStopsAtFirstResultOtherThanOne) {
    MapFixture m;
    m.putN(10);
    int nCalls = 0;
    auto stopAtFirst = [](xmap_pair_t *, void *ctx) {
        ++*(int *)ctx;
        return 0;
    };
    EXPECT_EQ(0, XMap_Iterate(&m.map, stopAtFirst, &nCalls));
    EXPECT_EQ(1, nCalls);
    nCalls = 0;
    auto goOn = [](xmap_pair_t *, void *ctx) {
        ++*(int *)ctx;
        return 1;
    };
    EXPECT_EQ(1, XMap_Iterate(&m.map, goOn, &nCalls));
    EXPECT_EQ(10, nCalls);
    auto fail = [](xmap_pair_t *, void *) { return -9; };
    EXPECT_EQ(-9, XMap_Iterate(&m.map, fail, NULL));
    EXPECT_EQ(-4, XMap_Iterate(&m.map, NULL, NULL));
}

TEST(Map, RemovingCurrentPairInsideIterationIsSafe) {
    MapFixture m;
    m.putN(20);
    std::vector<std::string> before = m.order();
    struct Ctx {
        xmap_t *pMap;
        std::vector<std::string> seen;
    } ctx{&m.map, {}};
    auto removeEach = [](xmap_pair_t *p, void *pCtx) {
        Ctx *c = (Ctx *)pCtx;
        c->seen.push_back(p->pKey);
        return XMap_Remove(c->pMap, p->pKey) == 1 ? 1 : -1;
    };
    EXPECT_EQ(1, XMap_Iterate(&m.map, removeEach, &ctx));
    EXPECT_EQ(before, ctx.seen);
    EXPECT_EQ(0, XMap_UsedSize(&m.map));
    EXPECT_EQ(20u, g_cleared.size());
}

TEST(Map, GetIndexAndUpdate) {
    MapFixture m;
    int nIndex = 77;
    EXPECT_EQ(nullptr, XMap_GetIndex(&m.map, "a", &nIndex)); // no table: untouched
    EXPECT_EQ(77, nIndex);
    int a = 1, b = 2;
    m.put("a", &a);
    EXPECT_EQ(&a, XMap_GetIndex(&m.map, "a", &nIndex));
    EXPECT_EQ(XMap_Hash(&m.map, "a"), nIndex);
    EXPECT_EQ(nullptr, XMap_GetIndex(&m.map, "zz", &nIndex));
    EXPECT_EQ(-1, nIndex);

    int nSlot = XMap_GetHash(&m.map, "a");
    EXPECT_EQ(1, XMap_Update(&m.map, nSlot, &b));
    EXPECT_EQ(&b, XMap_Get(&m.map, "a"));
    EXPECT_EQ(1u, m.map.nCount);
    EXPECT_EQ(-4, XMap_Update(&m.map, -1, &b));
    EXPECT_EQ(-5, XMap_Update(&m.map, 64, &b));

    // An unused slot: the caller sets the key after the update.
    int nFree = XMap_GetHash(&m.map, "b");
    ASSERT_EQ(1, XMap_Update(&m.map, nFree, &a));
    m.map.pPairs[nFree].pKey = m.key("b");
    EXPECT_EQ(2u, m.map.nCount);
    EXPECT_EQ(&a, XMap_Get(&m.map, "b"));

    // A tombstone slot lowers the tombstone count.
    XMap_Remove(&m.map, "b");
    EXPECT_EQ(1u, m.map.nDeleted);
    ASSERT_EQ(1, XMap_Update(&m.map, nFree, &a));
    m.map.pPairs[nFree].pKey = m.key("b");
    EXPECT_EQ(0u, m.map.nDeleted);
    EXPECT_EQ(2u, m.map.nCount);
}

TEST(Map, PutPairUsesItsKeyAndValue) {
    MapFixture m;
    int a = 3;
    xmap_pair_t pair = {.eStatus = XMAP_PAIR_UNUSED, .nHash = 0, .pKey = m.key("pair"), .pData = &a};
    EXPECT_EQ(1, XMap_PutPair(&m.map, &pair));
    EXPECT_EQ(&a, XMap_Get(&m.map, "pair"));
}

TEST(Map, NullArgumentsAreRefused) {
    MapFixture m(8);
    int nIndex = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(-4, XMap_Put(NULL, m.key("a"), NULL));
    EXPECT_EQ(-4, XMap_PutPair(&m.map, NULL));
    EXPECT_EQ(nullptr, XMap_Get(NULL, "a"));
    EXPECT_EQ(-4, XMap_Remove(NULL, "a"));
    EXPECT_EQ(-4, XMap_Init(NULL, NULL, 0));
    EXPECT_EQ(-4, XMap_Hash(&m.map, NULL));
    EXPECT_EQ(nullptr, XMap_GetIndex(&m.map, NULL, &nIndex));
    std::string withLine = testing::internal::GetCapturedStdout();
    size_t nLines = std::count(withLine.begin(), withLine.end(), '\n');
    EXPECT_EQ(7u, nLines) << withLine;
    EXPECT_NE(std::string::npos, withLine.find(":XMap_Hash():")) << withLine;

    testing::internal::CaptureStdout();
    EXPECT_EQ(-4, XMap_Put(&m.map, NULL, NULL)); // a null key is refused quietly
    EXPECT_EQ(nullptr, XMap_Get(&m.map, NULL));
    EXPECT_EQ(-4, XMap_Remove(&m.map, NULL));
    XMap_Free(NULL);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
}

TEST(Map, NewTakesRecordFromPool) {
    xpool_t *pPool = XPool_Create(0);
    ASSERT_NE(nullptr, xstrpdup(pPool, "ab")); // an odd-sized block before the record
    xmap_t *pMap = XMap_New(pPool, 2);
    ASSERT_NE(nullptr, pMap);
    EXPECT_EQ(1, pMap->bAlloc);
    EXPECT_EQ(pPool, pMap->pPool);
    EXPECT_EQ(0u, (uintptr_t)pMap % alignof(xmap_t));
    EXPECT_EQ(0u, (uintptr_t)pMap->pPairs % alignof(xmap_pair_t));
    char k1[] = "one", k2[] = "two", k3[] = "three";
    XMap_Put(pMap, k1, k1);
    XMap_Put(pMap, k2, k2);
    XMap_Put(pMap, k3, k3);
    EXPECT_EQ(4u, pMap->nTableSize);
    EXPECT_EQ(k3, XMap_Get(pMap, "three"));
    XMap_Destroy(pMap);
    XPool_Destroy(pPool);

    xmap_t *pHeap = XMap_New(NULL, 0);
    ASSERT_NE(nullptr, pHeap);
    char k[] = "k";
    XMap_Put(pHeap, k, k);
    XMap_Destroy(pHeap); // record and table released; the leak check sees it
}

/* Address space of this process in bytes, from the kernel's view. */
static size_t VirtualSize() {
    std::ifstream statm("/proc/self/statm");
    size_t nPages = 0;
    statm >> nPages;
    return nPages * (size_t)sysconf(_SC_PAGESIZE);
}

TEST(Map, PutReportsSuccessOnceThePairIsStored) {
    // The rebuild after a put needs a second table; here it cannot get one.
    if (getenv("CORV_SANITIZED") != NULL)
        GTEST_SKIP() << "the sanitizer reserves more address space than the limit";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const uint32_t kSize = 1u << 20; // 24 MB of slots
    MapFixture m(kSize);
    m.keys.reserve(kSize / 4 + 8);
    m.putN(kSize / 4 + 1);
    for (uint32_t i = 0; i < kSize / 4 + 1; i++) XMap_Remove(&m.map, ("k" + std::to_string(i)).c_str());
    ASSERT_GT(m.map.nDeleted, kSize / 4);
    std::string k = m.keyLanding(XMAP_PAIR_UNUSED, "late");
    char *pKey = m.key(k);
    int nValue = 1;

    EXPECT_EXIT(
        {
            struct rlimit lim;
            lim.rlim_cur = lim.rlim_max = VirtualSize() + (8u << 20);
            setrlimit(RLIMIT_AS, &lim);
            int nStatus = XMap_Put(&m.map, pKey, &nValue);
            bool bStored = XMap_Get(&m.map, k.c_str()) == &nValue;
            bool bTableKept = m.map.nTableSize == kSize && m.map.nDeleted > kSize / 4;
            _exit(nStatus == 1 && bStored && bTableKept ? 0 : 10 + nStatus);
        },
        testing::ExitedWithCode(0), "");
}
