/*
 * Exercises a doubly linked list whose operations accept a node anywhere in the chain and find the
 * head or tail themselves. Many tests use a head on the stack that carries no data, and others
 * link allocated nodes alone. Payloads are mostly borrowed ints of size 0, so clearing a list
 * releases its nodes and leaves the values alone. Tests compare the order of values after each
 * change and the neighbour that each operation returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "data/list.h"

namespace {

// Records the data pointers in the order in which the clear callback receives them.
struct ClearLog {
    std::vector<void *> data;
};

void LogClear(void *pCtx, void *pData) {
    ((ClearLog *)pCtx)->data.push_back(pData);
}

std::vector<int> Values(xlist_t *pList) {
    std::vector<int> out;
    // Starting from the real head includes nodes pushed in front of the given one. Nodes without
    // data, such as a stack head, are skipped. The walk ends at a null pNext, so it must not be
    // used on a ring.
    for (xlist_t *p = XList_GetHead(pList); p != NULL; p = p->pNext)
        if (p->data.pData != NULL) out.push_back(*(int *)p->data.pData);
    return out;
}

int MatchInt(void *pUser, xlist_t *pNode) {
    // A search also visits the head, which has no data to compare. Returning 0 lets it move on.
    if (pNode->data.pData == NULL) return 0;
    return *(int *)pNode->data.pData == *(int *)pUser ? 1 : 0;
}

} // namespace

TEST(List, PushedNodesInheritTheHeadCallback) {
    ClearLog log;
    xlist_t head;
    XList_Init(&head, NULL, 0, LogClear, &log);
    int a = 1, b = 2, c = 3;
    XList_PushBack(&head, &a, 0);
    XList_PushBack(&head, &b, 0);
    // The new node goes before the stack head, giving c, head, a, b. The head is therefore not
    // always the first node.
    XList_PushFront(&head, &c, 0);
    EXPECT_EQ((std::vector<int>{3, 1, 2}), Values(&head));
    xlist_t *pFirst = XList_GetHead(&head);
    EXPECT_EQ(&log, pFirst->data.pClearCtx);
    EXPECT_EQ(LogClear, pFirst->data.onClear);
    // nIsAlloc separates nodes created by the list from the one on the stack, whose memory must
    // not be freed.
    EXPECT_EQ(1, pFirst->nIsAlloc);

    XList_Clear(&head);
    EXPECT_EQ((std::vector<void *>{&a, &b, &c}), log.data); // given node first, then next, then previous
    EXPECT_EQ(nullptr, head.pNext);
    EXPECT_EQ(nullptr, head.pPrev);
}

TEST(List, ClearRuleFreesSizedDataOnlyWithoutCallback) {
    xlist_t head;
    // With neither a callback nor a context, the size alone decides whether the data is released.
    XList_Init(&head, NULL, 0, NULL, NULL);
    int borrowed = 5;
    XList_PushBack(&head, &borrowed, 0);      // size 0: left alone
    XList_PushBack(&head, strdup("heap"), 5); // released with free; the leak check sees it
    XList_Clear(&head);
    EXPECT_EQ(5, borrowed);
}

TEST(List, InsertResults) {
    xlist_t head;
    XList_Init(&head, NULL, 0, NULL, NULL);
    int v[4] = {0, 1, 2, 3};
    xlist_t *pA = XList_New(&v[1], 0, NULL, NULL);
    xlist_t *pB = XList_New(&v[2], 0, NULL, NULL);
    xlist_t *pC = XList_New(&v[3], 0, NULL, NULL);
    // XList_InsertNext returns the node that follows the new one, or the new node itself when
    // nothing follows. XList_InsertPrev mirrors this with the node before it. The chain grows from
    // head, A to head, B, A and then head, C, B, A.
    EXPECT_EQ(pA, XList_InsertNext(&head, pA)); // became the tail
    EXPECT_EQ(&head, XList_InsertPrev(pA, pB)); // the node now before pB
    EXPECT_EQ(pB, XList_InsertNext(&head, pC)); // the node now after pC
    EXPECT_EQ((std::vector<int>{3, 2, 1}), Values(&head));
    int w = 9;
    xlist_t *pHead = XList_New(&w, 0, NULL, NULL);
    EXPECT_EQ(pHead, XList_InsertHead(pA, pHead));
    EXPECT_EQ(pHead, XList_GetHead(pC));
    xlist_t *pFirst = XList_New(&v[0], 0, NULL, NULL);
    EXPECT_EQ(pHead, XList_InsertPrev(&head, pFirst)); // between pHead and head
    xlist_t *pNewHead = XList_New(&v[0], 0, NULL, NULL);
    EXPECT_EQ(pNewHead, XList_InsertPrev(pHead, pNewHead)); // became the head
    xlist_t *pTail = XList_New(&v[0], 0, NULL, NULL);
    EXPECT_EQ(pTail, XList_InsertTail(pC, pTail));
    EXPECT_EQ(pTail, XList_GetTail(pNewHead));
    EXPECT_EQ((std::vector<int>{0, 9, 0, 3, 2, 1, 0}), Values(&head));
    // Clearing can start in the middle; nodes on both sides are released as well.
    XList_Clear(pB);
}

TEST(List, UnlinkReturnsANeighbour) {
    int v[3] = {1, 2, 3};
    xlist_t *pAlone = XList_New(&v[0], 0, NULL, NULL);
    // A lone node has no neighbour to return. Nodes passed to XList_Unlink are not freed again
    // here, whereas a detached node needs its own XList_Free.
    EXPECT_EQ(nullptr, XList_Unlink(pAlone));

    xlist_t *pA = XList_New(&v[0], 0, NULL, NULL);
    xlist_t *pB = XList_PushNext(pA, &v[1], 0);
    ASSERT_NE(nullptr, pB);
    // Taking the tail of whatever XList_PushNext returns yields the new node, because it was added
    // after the last one.
    xlist_t *pC = XList_GetTail(XList_PushNext(XList_GetTail(pA), &v[2], 0));
    EXPECT_EQ(pB, XList_Unlink(pC)); // the tail: the former previous node
    EXPECT_EQ(pB, XList_Unlink(pA)); // the head: the former next node
    EXPECT_EQ(nullptr, pB->pPrev);
    XList_Free(pB);

    xlist_t *pH = XList_New(&v[0], 0, NULL, NULL);
    XList_PushBack(pH, &v[1], 0);
    XList_PushBack(pH, &v[2], 0);
    xlist_t *pNewHead = XList_RemoveHead(XList_GetTail(pH));
    EXPECT_EQ((std::vector<int>{2, 3}), Values(pNewHead));
    xlist_t *pNewTail = XList_RemoveTail(pNewHead);
    // After 1 and then 3 are removed, the one node left is both head and tail.
    EXPECT_EQ(pNewHead, pNewTail);
    EXPECT_EQ((std::vector<int>{2}), Values(pNewTail));
    XList_Clear(pNewTail);
}

TEST(List, DetachKeepsTheRestLinked) {
    xlist_t head;
    XList_Init(&head, NULL, 0, NULL, NULL);
    int v[3] = {1, 2, 3};
    for (int &x : v) XList_PushBack(&head, &x, 0);
    xlist_t *pMiddle = head.pNext->pNext;
    XList_Detach(pMiddle);
    EXPECT_EQ((std::vector<int>{1, 3}), Values(&head));
    EXPECT_EQ(nullptr, pMiddle->pNext);
    // The detached node is out of reach of XList_Clear, so it is released separately.
    XList_Free(pMiddle);
    XList_Clear(&head);
}

TEST(List, SearchStopsOnNegativeResult) {
    xlist_t head;
    XList_Init(&head, NULL, 0, NULL, NULL);
    int v[3] = {1, 2, 3};
    for (int &x : v) XList_PushBack(&head, &x, 0);
    int want = 2;
    xlist_t *pFound = XList_Search(&head, &want, MatchInt);
    ASSERT_NE(nullptr, pFound);
    EXPECT_EQ(&v[1], pFound->data.pData);
    // A negative result ends the search at once and counts as not found.
    EXPECT_EQ(nullptr, XList_Search(&head, &want, [](void *, xlist_t *) { return -1; }));
    EXPECT_EQ(nullptr, XList_Search(&head, &want, NULL));
    int missing = 7;
    EXPECT_EQ(nullptr, XList_Search(&head, &missing, MatchInt));

    // Remove returns the node after the removed one, here the one holding 3.
    xlist_t *pAfter = XList_Remove(&head, &want, MatchInt);
    ASSERT_NE(nullptr, pAfter);
    EXPECT_EQ(&v[2], pAfter->data.pData);
    EXPECT_EQ((std::vector<int>{1, 3}), Values(&head));
    EXPECT_EQ(nullptr, XList_Remove(&head, &missing, MatchInt));
    XList_Clear(&head);
}

TEST(List, RingFromAnyNode) {
    int v[3] = {1, 2, 3};
    xlist_t *pA = XList_New(&v[0], 0, NULL, NULL);
    XList_PushBack(pA, &v[1], 0);
    XList_PushBack(pA, &v[2], 0);
    EXPECT_EQ(0, XList_IsRing(pA));
    xlist_t *pB = pA->pNext;
    xlist_t *pC = pB->pNext;
    // The call starts at the tail, finds both ends, joins them and returns the former head.
    EXPECT_EQ(pA, XList_MakeRing(pC));
    for (xlist_t *p : {pA, pB, pC}) EXPECT_EQ(1, XList_IsRing(p));
    EXPECT_EQ(pA, pC->pNext);
    EXPECT_EQ(pC, pA->pPrev);
    // Opening the ring again before releasing it.
    pC->pNext = NULL;
    pA->pPrev = NULL;
    XList_Clear(pA);
}

TEST(List, MergeCtxFillsOnlyMissingFields) {
    ClearLog log, other;
    xlist_data_t next, prev;
    XListData_Init(&next, NULL, 0, NULL, &other);
    XListData_Init(&prev, NULL, 0, LogClear, &log);
    // Each field is filled on its own: next keeps its own context and takes over just the callback
    // it lacked.
    XListData_MergeCtx(&next, &prev);
    EXPECT_EQ(&other, next.pClearCtx);
    EXPECT_EQ(LogClear, next.onClear);
}
