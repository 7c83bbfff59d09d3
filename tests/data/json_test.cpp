/*
 * Exercises an in-memory JSON tree: nodes are made by typed builders, hung under an object or
 * array, read back through getters, and compared by type, stored text, error code or member order.
 * Objects keep their members in a hash map and arrays keep theirs in a growable list, so several
 * checks look straight into those containers. A node belongs to the caller until an add succeeds;
 * from then on the parent frees it. Most tests therefore let one root own everything, while nodes
 * that were never attached are freed by hand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "data/json.h"

namespace {

/* A root object on the heap or in a pool, freed with its pool at the end of the test. */
struct Tree {
    // NULL means the tree lives on the heap; the destructor relies on this to know whether there
    // is a pool to destroy.
    xpool_t *pPool = NULL;
    xjson_obj_t *pRoot = NULL;
    explicit Tree(bool bPool = false, uint8_t nAllowUpdate = 0) {
        if (bPool) pPool = XPool_Create(0);
        pRoot = XJSON_NewObject(pPool, NULL, nAllowUpdate);
    }
    ~Tree() {
        // The root goes first because its memory may come from the pool, and the pointer would
        // dangle once the pool is destroyed.
        XJSON_FreeObject(pRoot);
        if (pPool != NULL) XPool_Destroy(pPool);
    }
};

// Returns the names in the order XJSON_GetObjects yields the pairs. They are copied into strings,
// so they outlive the pair array, which is destroyed here while the members stay in the object.
std::vector<std::string> MemberNames(xjson_obj_t *pObj) {
    std::vector<std::string> names;
    xarray_t *pPairs = XJSON_GetObjects(pObj);
    for (size_t i = 0; pPairs != NULL && i < XArray_Used(pPairs); i++) {
        xmap_pair_t *pPair = (xmap_pair_t *)XArray_GetData(pPairs, i);
        // Both sides are char pointers, so this compares addresses, not text: the map key shares
        // storage with the node's name and must not outlive it.
        EXPECT_EQ(pPair->pKey, ((xjson_obj_t *)pPair->pData)->pName) << "the key is the member's own name";
        names.emplace_back(pPair->pKey);
    }
    XArray_Destroy(pPairs);
    return names;
}

// Builds a number node from raw text, which allows values no integer builder could take, such as
// ones wider than 64 bits. The text is duplicated because the node takes it over and releases it
// when freed.
xjson_obj_t *Number(const char *pText) {
    return XJSON_CreateObject(NULL, NULL, strdup(pText), XJSON_TYPE_NUMBER);
}

} // namespace

TEST(JsonModel, NodesStartWithTheDocumentedFlags) {
    xjson_obj_t *pObj = XJSON_NewObject(NULL, "o", 1);
    ASSERT_NE(nullptr, pObj);
    EXPECT_EQ(XJSON_TYPE_OBJECT, pObj->nType);
    EXPECT_EQ(1, pObj->nAllowUpdate);
    EXPECT_EQ(1, pObj->nAllowLinter);
    EXPECT_EQ(1, pObj->nAllocated);
    EXPECT_STREQ("o", pObj->pName);
    // Two slots is the starting size that the slot order test below depends on.
    EXPECT_EQ(2u, ((xmap_t *)pObj->pData)->nTableSize);

    xjson_obj_t *pArr = XJSON_NewArray(NULL, NULL, 0);
    ASSERT_NE(nullptr, pArr);
    EXPECT_EQ(XJSON_TYPE_ARRAY, pArr->nType);
    EXPECT_EQ(nullptr, pArr->pName);
    EXPECT_EQ(2u, ((xarray_t *)pArr->pData)->nSize);

    XJSON_FreeObject(pObj);
    XJSON_FreeObject(pArr);
}

TEST(JsonModel, MembersWalkInSlotOrder) {
    Tree t;
    ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddString(t.pRoot, "alg", "HS256"));
    ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddString(t.pRoot, "typ", "JWT"));
    // "alg" was added first yet comes second, so callers cannot count on insertion order.
    EXPECT_EQ((std::vector<std::string>{"typ", "alg"}), MemberNames(t.pRoot)) << "FNV-1a mod 2: typ 0, alg 1";

    ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddInt(t.pRoot, "exp", 1));
    EXPECT_EQ(4u, ((xmap_t *)t.pRoot->pData)->nTableSize) << "the third member grows the map";
    // Only the count is checked, since a name's slot depends on the table size and the order may
    // change after growth.
    EXPECT_EQ(3u, MemberNames(t.pRoot).size());
}

TEST(JsonModel, PresentNameNeedsUpdatesAllowed) {
    for (bool bPool : {false, true}) {
        SCOPED_TRACE(bPool ? "pool" : "heap");
        Tree t(bPool, 0);
        ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddU32(t.pRoot, "n", 1));
        EXPECT_EQ(XJSON_ERR_EXITS, XJSON_AddU32(t.pRoot, "n", 2));
        // The refused add leaves the first value in place.
        EXPECT_EQ(1u, XJSON_GetU32(XJSON_GetObject(t.pRoot, "n")));

        /* The old member is an object with children: all of it goes when it is replaced. */
        xjson_obj_t *pInner = XJSON_GetOrCreateObject(t.pRoot, "o", 0);
        ASSERT_NE(nullptr, pInner);
        ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddString(pInner, "deep", "x"));
        ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddNull(XJSON_GetOrCreateArray(pInner, "list", 0), NULL));

        // The flag is read at each add, so changing it on a live object affects the very next
        // call.
        t.pRoot->nAllowUpdate = 1;
        EXPECT_EQ(XJSON_ERR_NONE, XJSON_AddU32(t.pRoot, "n", 2));
        EXPECT_EQ(2u, XJSON_GetU32(XJSON_GetObject(t.pRoot, "n")));
        // A replacement may change the type: here a number takes the place of an object.
        EXPECT_EQ(XJSON_ERR_NONE, XJSON_AddU32(t.pRoot, "o", 7));
        EXPECT_EQ(7u, XJSON_GetU32(XJSON_GetObject(t.pRoot, "o")));
        // Still "n" and "o" alone: both updates replaced a member instead of adding a second one.
        EXPECT_EQ(2u, XMap_UsedSize((xmap_t *)t.pRoot->pData));
    }
}

TEST(JsonModel, AddingTheMemberItselfAgainIsANoOp) {
    Tree t(false, 1);
    xjson_obj_t *pNode = XJSON_NewBool(NULL, "b", 1);
    ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddObject(t.pRoot, pNode));
    // Replacing normally frees the old member. Here old and new are the same node, so freeing it
    // would leave the map holding a dead pointer.
    EXPECT_EQ(XJSON_ERR_NONE, XJSON_AddObject(t.pRoot, pNode));
    EXPECT_EQ(pNode, XJSON_GetObject(t.pRoot, "b"));
}

TEST(JsonModel, AddChecksParentAndName) {
    Tree t;
    xjson_obj_t *pArr = XJSON_GetOrCreateArray(t.pRoot, "a", 0);
    ASSERT_NE(nullptr, pArr);
    // Names are required under an object and refused under an array.
    EXPECT_EQ(XJSON_ERR_INVALID, XJSON_AddInt(pArr, "named", 1));
    EXPECT_EQ(XJSON_ERR_NONE, XJSON_AddInt(pArr, NULL, 1));
    EXPECT_EQ(XJSON_ERR_INVALID, XJSON_AddInt(t.pRoot, NULL, 1));
    EXPECT_EQ(XJSON_ERR_INVALID, XJSON_AddInt(NULL, "x", 1));
    EXPECT_EQ(XJSON_ERR_INVALID, XJSON_AddInt(XJSON_GetArrayItem(pArr, 0), NULL, 1)) << "a scalar parent";
    EXPECT_EQ(XJSON_ERR_INVALID, XJSON_AddObject(t.pRoot, NULL));
    // Only the one unnamed add went in; the refused calls left nothing behind.
    EXPECT_EQ(1u, XJSON_GetArrayLength(pArr));
}

TEST(JsonModel, StringBuilders) {
    Tree t;
    // A NULL string is stored as a JSON null under the name, whereas XJSON_AddStrIfUsed skips
    // empty or NULL text and still reports success.
    EXPECT_EQ(XJSON_ERR_NONE, XJSON_AddString(t.pRoot, "s", NULL));
    EXPECT_EQ(XJSON_TYPE_NULL, XJSON_GetObject(t.pRoot, "s")->nType);
    EXPECT_EQ(XJSON_ERR_NONE, XJSON_AddStrIfUsed(t.pRoot, "e", ""));
    EXPECT_EQ(XJSON_ERR_NONE, XJSON_AddStrIfUsed(t.pRoot, "n", NULL));
    EXPECT_EQ(nullptr, XJSON_GetObject(t.pRoot, "e"));
    EXPECT_EQ(XJSON_ERR_NONE, XJSON_AddStrIfUsed(t.pRoot, "u", "v"));
    EXPECT_STREQ("v", XJSON_GetString(XJSON_GetObject(t.pRoot, "u")));
}

TEST(JsonModel, ScalarTexts) {
    struct Case {
        xjson_obj_t *pNode;
        xjson_type_t nType;
        std::string text;
    };
    std::string bigFloat(128, '\0');
    // 1e100 prints as 101 digits, a point and six decimals, 108 characters in all; resizing to the
    // returned length drops the padding.
    bigFloat.resize((size_t)snprintf(bigFloat.data(), bigFloat.size(), "%lf", 1e100));
    // The node keeps only the first 63 characters of a longer float text, so the expected text is
    // cut the same way.
    bigFloat.resize(63);

    for (const Case &c :
         {Case{XJSON_NewU64(NULL, "a", UINT64_MAX), XJSON_TYPE_NUMBER, "18446744073709551615"},
          Case{XJSON_NewU32(NULL, "a", UINT32_MAX), XJSON_TYPE_NUMBER, "4294967295"},
          Case{XJSON_NewU16(NULL, "a", 65535), XJSON_TYPE_NUMBER, "65535"},
          Case{XJSON_NewInt(NULL, "a", -42), XJSON_TYPE_NUMBER, "-42"},
          Case{XJSON_NewFloat(NULL, "a", 0.1), XJSON_TYPE_FLOAT, "0.100000"},
          Case{XJSON_NewFloat(NULL, "a", 1e100), XJSON_TYPE_FLOAT, bigFloat},
          Case{XJSON_NewBool(NULL, "a", 5), XJSON_TYPE_BOOLEAN, "true"},
          Case{XJSON_NewBool(NULL, "a", 0), XJSON_TYPE_BOOLEAN, "false"},
          Case{XJSON_NewNull(NULL, "a"), XJSON_TYPE_NULL, "null"},
          Case{XJSON_NewString(NULL, "a", "x\\ny"), XJSON_TYPE_STRING, "x\\ny"}}) {
        SCOPED_TRACE(c.text);
        ASSERT_NE(nullptr, c.pNode);
        EXPECT_EQ(c.nType, c.pNode->nType);
        // The std::string on the left makes this a comparison of contents rather than of pointers.
        EXPECT_EQ(c.text, (const char *)c.pNode->pData);
        XJSON_FreeObject(c.pNode);
    }

    // JSON has no form for NaN or infinity, so the builder yields NULL and the matching add
    // reports XJSON_ERR_INVALID.
    EXPECT_EQ(nullptr, XJSON_NewFloat(NULL, "a", NAN));
    EXPECT_EQ(nullptr, XJSON_NewFloat(NULL, "a", INFINITY));
    Tree t;
    EXPECT_EQ(XJSON_ERR_INVALID, XJSON_AddFloat(t.pRoot, "f", -INFINITY));
    EXPECT_EQ(XJSON_ERR_INVALID, XJSON_AddFloat(t.pRoot, "f", NAN));
    EXPECT_EQ(nullptr, XJSON_GetObject(t.pRoot, "f"));
}

TEST(JsonModel, IntegerGettersSaturateAt32Bits) {
    struct Case {
        const char *pText;
        int32_t nInt;
        uint16_t nU16;
        uint32_t nU32;
        uint64_t nU64;
    };
    for (const Case &c : {Case{"42", 42, 42, 42, 42}, Case{"70000", 70000, 4464, 70000, 70000},
                          Case{"4294967295", INT32_MAX, 0xFFFF, 2147483647u, 4294967295ull},
                          Case{"-1", -1, 0xFFFF, 4294967295u, UINT64_MAX},
                          Case{"-99999999999", INT32_MIN, 0, 2147483648u, (uint64_t)-99999999999LL},
                          Case{"99999999999999999999999", INT32_MAX, 0xFFFF, 2147483647u, UINT64_MAX},
                          Case{"18446744073709551615", INT32_MAX, 0xFFFF, 2147483647u, UINT64_MAX}}) {
        SCOPED_TRACE(c.pText);
        xjson_obj_t *pNode = Number(c.pText);
        EXPECT_EQ(c.nInt, XJSON_GetInt(pNode));
        // The 16-bit getter keeps the low 16 bits of the clamped 32-bit value instead of
        // saturating: 70000 - 65536 = 4464, and INT32_MIN ends in sixteen zero bits, giving 0.
        EXPECT_EQ(c.nU16, XJSON_GetU16(pNode));
        // The value is clamped as a signed integer first, so 4294967295 reads as 2147483647 while
        // -1 wraps to 4294967295. Numbers above INT32_MAX come back whole only through
        // XJSON_GetU64.
        EXPECT_EQ(c.nU32, XJSON_GetU32(pNode));
        EXPECT_EQ(c.nU64, XJSON_GetU64(pNode));
        XJSON_FreeObject(pNode);
    }
}

TEST(JsonModel, GettersNeverConvertBetweenKinds) {
    // The text is a printf-style format, and the argument for %s has to bring its own JSON quotes
    // and escapes.
    xjson_obj_t *pRoot = XJSON_FromStr(
        NULL, "{\"n\":5,\"f\":1.5,\"b\":true,\"s\":\"true\",\"z\":false,\"q\":%s}", "\"a\\\"b\"");
    ASSERT_NE(nullptr, pRoot);
    xjson_obj_t *pN = XJSON_GetObject(pRoot, "n"), *pF = XJSON_GetObject(pRoot, "f");
    xjson_obj_t *pB = XJSON_GetObject(pRoot, "b"), *pS = XJSON_GetObject(pRoot, "s");

    EXPECT_EQ(5, XJSON_GetInt(pN));
    EXPECT_EQ(0.0, XJSON_GetFloat(pN));
    EXPECT_STREQ("", XJSON_GetString(pN));
    EXPECT_EQ(1.5, XJSON_GetFloat(pF));
    EXPECT_EQ(0, XJSON_GetInt(pF));
    EXPECT_EQ(1, XJSON_GetBool(pB));
    // The string "true" gives 0, just like a real false, so a caller who must tell them apart has
    // to look at nType.
    EXPECT_EQ(0, XJSON_GetBool(pS));
    EXPECT_EQ(0, XJSON_GetBool(XJSON_GetObject(pRoot, "z")));
    EXPECT_STREQ("a\\\"b", XJSON_GetString(XJSON_GetObject(pRoot, "q"))) << "four characters, escape kept";
    EXPECT_STREQ("", XJSON_GetString(NULL));
    EXPECT_EQ(nullptr, XJSON_GetObject(pN, "x"));
    EXPECT_EQ(nullptr, XJSON_GetObject(pRoot, "missing"));
    // An object is not indexable: item access gives NULL and its array length is 0, whatever
    // members it has.
    EXPECT_EQ(nullptr, XJSON_GetArrayItem(pRoot, 0));
    EXPECT_EQ(0u, XJSON_GetArrayLength(pRoot));
    XJSON_FreeObject(pRoot);
}

TEST(JsonModel, GetOrCreate) {
    Tree t;
    xjson_obj_t *pObj = XJSON_GetOrCreateObject(t.pRoot, "o", 0);
    ASSERT_NE(nullptr, pObj);
    EXPECT_EQ(0, pObj->nAllowUpdate);
    // An existing object is returned as it is, and the last argument is applied to it.
    EXPECT_EQ(pObj, XJSON_GetOrCreateObject(t.pRoot, "o", 1));
    EXPECT_EQ(1, pObj->nAllowUpdate) << "switched to allow updates";

    ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddString(t.pRoot, "s", "v"));
    // A name held by another type gives NULL, and the 1 passed here does not permit replacing it.
    EXPECT_EQ(nullptr, XJSON_GetOrCreateObject(t.pRoot, "s", 1));
    EXPECT_EQ(nullptr, XJSON_GetOrCreateArray(t.pRoot, "o", 1));
    EXPECT_STREQ("v", XJSON_GetString(XJSON_GetObject(t.pRoot, "s")));

    xjson_obj_t *pArr = XJSON_GetOrCreateArray(t.pRoot, "a", 0);
    ASSERT_NE(nullptr, pArr);
    EXPECT_EQ(nullptr, XJSON_GetOrCreateObject(pArr, "named", 0)) << "array items are unnamed";
    // Without a name there is nothing to look up, so the call appends a new object.
    xjson_obj_t *pItem = XJSON_GetOrCreateObject(pArr, NULL, 0);
    ASSERT_NE(nullptr, pItem);
    EXPECT_EQ(pItem, XJSON_GetArrayItem(pArr, 0));
    EXPECT_EQ(nullptr, XJSON_GetOrCreateObject(NULL, "x", 0));
}

TEST(JsonModel, GetObjectsOfAnEmptyObjectIsNull) {
    Tree t;
    // The result is NULL, not an empty array, so it must be tested before its length is read.
    EXPECT_EQ(nullptr, XJSON_GetObjects(t.pRoot));
    EXPECT_EQ(nullptr, XJSON_GetObjects(NULL));
    ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddNull(t.pRoot, "x"));
    EXPECT_EQ((std::vector<std::string>{"x"}), MemberNames(t.pRoot));
}

TEST(JsonModel, RemoveArrayItemFreesTheItemAndClosesTheGap) {
    for (bool bPool : {false, true}) {
        SCOPED_TRACE(bPool ? "pool" : "heap");
        Tree t(bPool);
        xjson_obj_t *pArr = XJSON_GetOrCreateArray(t.pRoot, "a", 0);
        ASSERT_NE(nullptr, pArr);
        // Each value equals its starting index, so the survivors show exactly which items were
        // removed.
        for (int i = 0; i < 5; i++) ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddInt(pArr, NULL, i));
        ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddString(XJSON_GetOrCreateObject(pArr, NULL, 0), "k", "v"));

        /* Under the sanitizer run a node or item record left behind here is reported as a leak. */
        EXPECT_EQ(0, XJSON_RemoveArrayItem(pArr, 1));
        // After the first removal the list is 0, 2, 3, 4, object, so index 4 now hits the object
        // and its string member goes too.
        EXPECT_EQ(0, XJSON_RemoveArrayItem(pArr, 4));
        // An index past the end and a parent that is not an array also return 0, so the result
        // does not tell whether anything was removed.
        EXPECT_EQ(0, XJSON_RemoveArrayItem(pArr, 99));
        EXPECT_EQ(0, XJSON_RemoveArrayItem(t.pRoot, 0));
        ASSERT_EQ(4u, XJSON_GetArrayLength(pArr));
        std::vector<int> left;
        for (size_t i = 0; i < XJSON_GetArrayLength(pArr); i++)
            left.push_back(XJSON_GetInt(XJSON_GetArrayItem(pArr, i)));
        EXPECT_EQ((std::vector<int>{0, 2, 3, 4}), left);
    }
}

TEST(JsonModel, NodeRefusedByAFullArrayStaysTheCallers) {
    /* A fixed array that is full refuses the append; the node must not be freed on the way. */
    xarray_t *pItems = XArray_New(NULL, 1, 1);
    ASSERT_NE(nullptr, pItems);
    // This array is made by hand, so the callback that clears its items has to be set by hand as
    // well.
    pItems->clearCb = XJSON_ArrayClearCb;
    xjson_obj_t *pArr = XJSON_CreateObject(NULL, NULL, pItems, XJSON_TYPE_ARRAY);
    ASSERT_NE(nullptr, pArr);

    ASSERT_EQ(XJSON_ERR_NONE, XJSON_AddInt(pArr, NULL, 1));
    xjson_obj_t *pNode = XJSON_NewInt(NULL, NULL, 2);
    EXPECT_EQ(XJSON_ERR_ALLOC, XJSON_AddObject(pArr, pNode));
    EXPECT_EQ(2, XJSON_GetInt(pNode)) << "still alive";
    // The refused add did not take ownership, so the node is freed here.
    XJSON_FreeObject(pNode);
    // The caller never sees the node made inside the builder, so only the builder can release it
    // after a refusal.
    EXPECT_EQ(XJSON_ERR_ALLOC, XJSON_AddString(pArr, NULL, "x")) << "a builder frees its own node once";
    EXPECT_EQ(1u, XJSON_GetArrayLength(pArr));
    XJSON_FreeObject(pArr);
}
