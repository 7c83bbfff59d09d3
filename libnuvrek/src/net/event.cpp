/*
 * The poll-based event loop with its timer list.
 */
#include "net/event.h"

#include "sys/xtime.h"

#include <cerrno>
#include <sys/socket.h>
#include <time.h>

// Runs one pass of timers and descriptors at a time, with one user callback receiving whatever
// happens. Registration puts a record into a dense slot array and a hash table keyed by
// descriptor, while timers sit in a list kept in due order. XEvents_Service fires the due timers
// first, then polls for no longer than the next timer allows and walks the reported slots.
// Handlers may add or delete records during a pass, so pDispatch tells whether the current record
// still exists and bResync ends a walk whose slots have changed. XEvents_Create must come first,
// and a registered record is freed through its clear event.
static void XEvents_SleepMs(int nMs) {
    if (nMs <= 0) return;
    struct timespec ts;
    ts.tv_sec = nMs / 1000;
    ts.tv_nsec = (long)(nMs % 1000) * 1000000L;
    // An interrupted nanosleep writes the unslept time back into ts, so the loop continues with
    // the remainder instead of starting the whole wait again.
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR) {}
}

/* Raises the record's last event and frees it. The record stops being open first, so a handler that
 * deletes it again (directly or through another record's handler) does nothing. */
static void XEvents_ClearRecord(xevents_t *pEv, xevent_data_t *pData, XSOCKET nFD) {
    pData->bIsOpen = XFALSE;
    if (pEv != NULL) {
        // The callback runs before the free, so the handler can still read the record and release
        // what its context holds. It must not keep the pointer afterwards.
        if (pEv->eventCallback != NULL) pEv->eventCallback(pEv, pData, nFD, XEVENT_CB_CLEAR);
        /* Tells a running dispatch that the record it is handling is gone. */
        if (pEv->pDispatch == pData) pEv->pDispatch = NULL;
    }
    free(pData);
}

static xlist_t *XEvents_FirstTimer(xevents_t *pEv) {
    return pEv->timerList.pNext;
}

/* Links the node before the first timer that is unarmed or due at or after it, else at the tail. An
 * unarmed timer always goes to the tail. */
static void XEvents_PlaceTimer(xevents_t *pEv, xlist_t *pNode) {
    xevent_data_t *pTimer = (xevent_data_t *)pNode->data.pData;
    xlist_t *pFound = NULL;
    // Equal due times put the newer timer first. With a list of 100, 200, unarmed, a new 200 goes
    // before the old 200, and a new 300 goes before the unarmed one.
    if (pTimer->nTimerValue) pFound = XList_Search(&pEv->timerList, pTimer, XEvents_NodeSearchCb);
    if (pFound != NULL)
        XList_InsertPrev(pFound, pNode);
    else
        XList_InsertTail(&pEv->timerList, pNode);
}

// Repeats the user callback for as long as it answers XEVENT_RESULT_AGAIN and returns the last
// result. When the record disappears in between, that result is still XEVENT_RESULT_AGAIN, so
// callers must be ready to receive it.
static int XEvents_FollowUp(xevents_t *pEv, xevent_data_t *pData, XSOCKET nFD, int nResult) {
    // A call without a record leaves pDispatch NULL from the start, so the test for removal is
    // meaningful just when there was a record.
    xbool_t bHasRecord = pData != NULL;
    while (nResult == XEVENT_RESULT_AGAIN) {
        /* A handler that removed its own record gets no further calls with the freed pointer. */
        if (bHasRecord && pEv->pDispatch == NULL) break;
        nResult = pEv->eventCallback(pEv, pData, nFD, XEVENT_CB_USER);
    }
    return nResult;
}

// Compares pointers without reading through pData, which may already be freed. It works because
// XEvents_ClearRecord resets pDispatch for the record being handled.
static xbool_t XEvents_IsGone(const xevents_t *pEv, const xevent_data_t *pData) {
    return pData != NULL && pEv->pDispatch == NULL;
}

/* A due timer. Returns 1 to go on with the timer phase, or the pass's final status. */
static int XEvents_FireTimer(xevents_t *pEv, xevent_data_t *pTimer) {
    xlist_t *pFirst = pTimer->pTimerNode;
    // The timer is disarmed before its handler runs, so a nonzero value afterwards means that the
    // handler armed it again through XEvents_ExtendTimer.
    pTimer->nTimerValue = 0;
    pEv->pDispatch = pTimer;

    int nResult = pEv->eventCallback(pEv, pTimer, XSOCK_INVALID, XEVENT_CB_TIMEOUT);
    // The fired node was the head of the list. Another head, or a freed record, means the handler
    // has already rearranged the list.
    xbool_t bChanged = XEvents_FirstTimer(pEv) != pFirst || XEvents_IsGone(pEv, pTimer);

    // A reported change that left the fired node at the head is not taken at its word. The result
    // becomes 1, so that the node can still be put back in its place below.
    if (nResult == XEVENT_RESULT_CHANGED && !bChanged) nResult = 1;
    if (nResult == XEVENT_RESULT_CHANGED) return 1;

    if (nResult < 0) {
        // A negative result asks for removal, but the handler may have deleted the timer itself,
        // in which case the pointer must not be used again.
        if (!XEvents_IsGone(pEv, pTimer)) XEvents_Delete(pEv, pTimer);
        return 1;
    }

    if (nResult == XEVENT_RESULT_AGAIN) {
        nResult = XEvents_FollowUp(pEv, pTimer, XSOCK_INVALID, nResult);
        // The follow-up calls can rearrange the list or delete the timer too, so the earlier
        // answer no longer holds.
        bChanged = XEvents_FirstTimer(pEv) != pFirst || XEvents_IsGone(pEv, pTimer);
        if (nResult < 0) {
            // bChanged has to be tested first: when it is false the record still exists, and
            // reading pTimerNode is valid. A negative follow-up result keeps the timer and just
            // repositions it.
            if (!bChanged && pTimer->pTimerNode != NULL) {
                XList_Detach(pTimer->pTimerNode);
                XEvents_PlaceTimer(pEv, pTimer->pTimerNode);
            }
            return 1;
        }
    }

    if (!bChanged && pTimer->pTimerNode != NULL) {
        /* The node is reused: a pass allocates nothing of its own. */
        XList_Detach(pTimer->pTimerNode);
        // A timer that was not armed again has the value 0 and moves to the tail, out of the way
        // of armed ones. One that was extended goes to the place of its new due time.
        XEvents_PlaceTimer(pEv, pTimer->pTimerNode);
    }

    return nResult == XEVENT_RESULT_BREAK ? XEVENTS_EBREAK : 1;
}

/* Hang-up, error and priority band. A result that neither removes the record nor ends the pass lets
 * the walk go on, so that a descriptor stuck in such a state cannot keep the later slots from ever
 * being served. Returns 0 to go on, else the pass's final status. */
static int XEvents_HandleAlert(xevents_t *pEv, xevent_data_t *pData, XSOCKET nFD, int nRevents) {
    xevent_cb_type_t eReason = XEVENT_CB_EXCEPTION;
    // One reason is raised per slot, with hang-up ahead of error. XPOLL_HUP together with
    // XPOLL_ERR gives XEVENT_CB_HUNGED, and XPOLL_PRI alone gives XEVENT_CB_EXCEPTION.
    if (nRevents & XPOLL_HUP)
        eReason = XEVENT_CB_HUNGED;
    else if (nRevents & XPOLL_ERR)
        eReason = XEVENT_CB_ERROR;

    int nResult = pEv->eventCallback(pEv, pData, nFD, eReason);
    if (nResult == XEVENT_RESULT_CHANGED) return XEVENTS_SUCCESS;
    if (nResult < 0) {
        // A descriptor without a record has nothing to delete, and a record that the handler
        // removed is already freed.
        if (pData != NULL && !XEvents_IsGone(pEv, pData)) XEvents_Delete(pEv, pData);
        return XEVENTS_SUCCESS;
    }

    nResult = XEvents_FollowUp(pEv, pData, nFD, nResult);
    if (nResult == XEVENT_RESULT_BREAK) return XEVENTS_EBREAK;
    if (nResult == XEVENT_RESULT_CHANGED || nResult < 0) return XEVENTS_SUCCESS;
    return 0;
}

/* A write or read event. Returns 0 to go on, else the pass's final status. */
static int XEvents_HandleIO(xevents_t *pEv, xevent_data_t *pData, XSOCKET nFD, xevent_cb_type_t eReason) {
    int nResult = pEv->eventCallback(pEv, pData, nFD, eReason);
    if (nResult == XEVENT_RESULT_CHANGED) return XEVENTS_SUCCESS;
    if (nResult < 0) {
        if (pData != NULL && !XEvents_IsGone(pEv, pData)) XEvents_Delete(pEv, pData);
        return XEVENTS_SUCCESS;
    }

    nResult = XEvents_FollowUp(pEv, pData, nFD, nResult);
    // Zero alone lets the pass continue, either to the read half of the same slot or to the next
    // slot. This is stricter than XEvents_HandleAlert, where other non-negative results also go
    // on.
    if (nResult == 0) return 0;
    if (nResult == XEVENT_RESULT_BREAK) return XEVENTS_EBREAK;
    return XEVENTS_SUCCESS;
}

// Translates the requested events bit by bit, so XPOLL_RDNORM with XPOLL_WRNORM becomes POLLIN
// with POLLOUT. Error, hang-up and invalid-descriptor bits are left out because poll reports them
// without being asked.
short XEvents_ToPoll(int nEvents) {
    short nPoll = 0;
    if (nEvents & XPOLL_RDNORM) nPoll |= POLLIN;
    if (nEvents & XPOLL_RDBAND) nPoll |= POLLRDBAND;
    if (nEvents & XPOLL_PRI) nPoll |= POLLPRI;
    if (nEvents & XPOLL_WRNORM) nPoll |= POLLOUT;
    return nPoll;
}

// The reverse of XEvents_ToPoll, extended by the conditions that poll reports unasked. POLLIN and
// POLLRDNORM fold into the one bit XPOLL_RDNORM, as POLLOUT and POLLWRNORM do into XPOLL_WRNORM.
int XEvents_FromPoll(short nRevents) {
    int nEvents = 0;
    if (nRevents & (POLLIN | POLLRDNORM)) nEvents |= XPOLL_RDNORM;
    if (nRevents & POLLRDBAND) nEvents |= XPOLL_RDBAND;
    if (nRevents & POLLPRI) nEvents |= XPOLL_PRI;
    if (nRevents & (POLLOUT | POLLWRNORM)) nEvents |= XPOLL_WRNORM;
    if (nRevents & POLLERR) nEvents |= XPOLL_ERR;
    if (nRevents & POLLHUP) nEvents |= XPOLL_HUP;
    if (nRevents & POLLNVAL) nEvents |= XPOLL_NVAL;
    return nEvents;
}

// Clears the whole structure before filling it, so a loop that still owns records or arrays must
// be emptied first, as XEvents_Rebuild does. The hash table is mandatory: a false bUseHash is
// refused.
xevent_status_t XEvents_Create(xevents_t *pEv, uint32_t nMax, void *pUser, xevent_cb_t callBack,
                               xbool_t bUseHash) {
    XASSERT(pEv != NULL, XEVENTS_EINVALID);
    XASSERT(callBack != NULL, XEVENTS_ENOCB);
    XASSERT(bUseHash, XEVENTS_EINVALID);

    memset(pEv, 0, sizeof(*pEv));
    pEv->eventCallback = callBack;
    pEv->pUserSpace = pUser;
    pEv->bUseHash = bUseHash;
    pEv->bCheckDup = XTRUE;
    // A limit outside the range is replaced, not refused: 0 or anything above XEVENTS_MAX_FDS
    // gives XEVENTS_MAX_FDS. Both arrays get this size once and do not grow.
    pEv->nEventMax = (nMax >= 1 && nMax <= XEVENTS_MAX_FDS) ? nMax : XEVENTS_MAX_FDS;

    XList_Init(&pEv->timerList, NULL, 0, XEvents_ListClearCb, pEv);
    XHash_Init(&pEv->eventsMap, XEvents_ClearCb, pEv);

    pEv->pEventArray = (xpollfd_t *)calloc(pEv->nEventMax, sizeof(xpollfd_t));
    pEv->pPollArray = (struct pollfd *)calloc(pEv->nEventMax, sizeof(struct pollfd));
    // Either allocation may have failed, and freeing NULL does nothing. The pointers are reset
    // because XEvents_Add and XAPI_RebuildWorkerEvents take a NULL pEventArray as the sign of an
    // unusable loop.
    if (pEv->pEventArray == NULL || pEv->pPollArray == NULL) {
        free(pEv->pEventArray);
        free(pEv->pPollArray);
        pEv->pEventArray = NULL;
        pEv->pPollArray = NULL;
        XHash_Destroy(&pEv->eventsMap);
        XSTD_ASSERT_LINE();
        return XEVENTS_EALLOC;
    }

    // calloc leaves descriptor 0 in each slot, which is a valid descriptor, so the empty slots are
    // marked explicitly.
    for (uint32_t i = 0; i < pEv->nEventMax; i++) pEv->pEventArray[i].fd = XSOCK_INVALID;
    return XEVENTS_SUCCESS;
}

// Hands back one record per walk. XEvents_Destroy starts a new walk after each removal and so does
// not depend on a position in a table that a clear handler may have changed.
static int XEvents_FirstEntryCb(xhash_pair_t *pPair, void *pCtx) {
    if (pPair == NULL || pPair->pData == NULL) return 0;
    *(xevent_data_t **)pCtx = (xevent_data_t *)pPair->pData;
    return 1;
}

void XEvents_Destroy(xevents_t *pEv) {
    if (pEv == NULL) return;

    /* Every record is removed while the poll set and the table are still whole: a clear handler may
     * delete (or even add) other records, and each removal goes through the ordinary path. */
    while (pEv->timerList.pNext != NULL) XList_Unlink(pEv->timerList.pNext);

    if (pEv->bUseHash) {
        for (;;) {
            xevent_data_t *pData = NULL;
            XHash_Iterate(&pEv->eventsMap, XEvents_FirstEntryCb, &pData);
            if (pData == NULL) break;
            XEvents_Delete(pEv, pData);
        }
        XHash_Destroy(&pEv->eventsMap);
        // With the flag down, a second call skips the table that is already destroyed.
        pEv->bUseHash = XFALSE;
    }

    free(pEv->pEventArray);
    free(pEv->pPollArray);
    pEv->pEventArray = NULL;
    pEv->pPollArray = NULL;
    pEv->nEventCount = 0;
    pEv->nEventMax = 0;

    // Raised last, when no record or array is left, so the handler can release the user space. The
    // structure itself stays with the caller.
    if (pEv->eventCallback != NULL) pEv->eventCallback(pEv, NULL, XSOCK_INVALID, XEVENT_CB_DESTROY);
}

/* The collector of XEvents_Rebuild: every registered record, taken out of the old table. */
typedef struct XEventsRecords {
    // The array belongs to XEvents_Rebuild, but the records in it are borrowed and are not freed
    // with it.
    xevent_data_t **ppData;
    size_t nCount;
    size_t nSize;
} xevents_records_t;

// Stops at the capacity taken from the table's pair count, so the array cannot be overrun. An
// entry without data also stops it, which leaves nCount short and makes the rebuild fail early.
static int XEvents_CollectCb(xhash_pair_t *pPair, void *pCtx) {
    xevents_records_t *pList = (xevents_records_t *)pCtx;
    if (pPair == NULL || pPair->pData == NULL || pList->nCount >= pList->nSize) return 1;
    pList->ppData[pList->nCount++] = (xevent_data_t *)pPair->pData;
    return 0;
}

/* Frees the poll set and the table without touching the records, which outlive both. */
static void XEvents_DropTables(xevents_t *pEv) {
    free(pEv->pEventArray);
    free(pEv->pPollArray);
    pEv->pEventArray = NULL;
    pEv->pPollArray = NULL;
    // With the callback still set, destroying the table would run XEvents_ClearCb on the records
    // and free them while the rebuild still needs them.
    pEv->eventsMap.clearCb = NULL;
    XHash_Destroy(&pEv->eventsMap);
    pEv->nEventCount = 0;
}

// Builds a new poll set and table around the existing records, so pointers held by the user stay
// valid and no clear event is raised. The steps that can fail without loss come first: until
// XEvents_DropTables runs, an error return leaves the old loop intact.
xevent_status_t XEvents_Rebuild(xevents_t *pEv) {
    XASSERT(pEv != NULL && pEv->bUseHash, XEVENTS_EINVALID);
    size_t nTotal = pEv->eventsMap.nPairCount;

    xevents_records_t records = {NULL, 0, nTotal};
    if (nTotal > 0) {
        records.ppData = (xevent_data_t **)calloc(nTotal, sizeof(xevent_data_t *));
        XASSERT(records.ppData != NULL, XEVENTS_EALLOC);
        XHash_Iterate(&pEv->eventsMap, XEvents_CollectCb, &records);
        // Going on with a partial list would lose the missing records once the old table is
        // dropped.
        if (records.nCount < nTotal) {
            free(records.ppData);
            return XEVENTS_EINVALID;
        }
    }

    /* The armed timers leave the old list before it is rebuilt in place: left linked, their nodes
     * would point at a head that no longer knows them, and unlinking one later would corrupt the new
     * list. They are linked into the new list again in the same due order. */
    size_t nTimers = 0;
    for (xlist_t *pNode = pEv->timerList.pNext; pNode != NULL; pNode = pNode->pNext) nTimers++;
    xlist_t **ppTimers = NULL;
    if (nTimers > 0) {
        ppTimers = (xlist_t **)calloc(nTimers, sizeof(xlist_t *));
        if (ppTimers == NULL) {
            free(records.ppData);
            XSTD_ASSERT_LINE();
            return XEVENTS_EALLOC;
        }
        size_t i = 0;
        // The nodes are gathered before any is detached, because detaching one while walking would
        // break the link the walk follows.
        for (xlist_t *pNode = pEv->timerList.pNext; pNode != NULL; pNode = pNode->pNext)
            ppTimers[i++] = pNode;
        for (i = 0; i < nTimers; i++) XList_Detach(ppTimers[i]);
    }

    // XEvents_Create zeroes the structure, so the settings to be kept are copied out first.
    uint32_t nMax = pEv->nEventMax;
    xbool_t bUseHash = pEv->bUseHash;
    void *pUser = pEv->pUserSpace;
    xevent_cb_t callback = pEv->eventCallback;
    XEvents_DropTables(pEv);

    xevent_status_t eStatus = XEvents_Create(pEv, nMax, pUser, callback, bUseHash);
    if (eStatus != XEVENTS_SUCCESS) {
        free(ppTimers);
        free(records.ppData);
        return eStatus;
    }

    // The nodes were gathered from head to tail, so appending them keeps the due order without
    // another search.
    for (size_t i = 0; i < nTimers; i++) XList_InsertTail(&pEv->timerList, ppTimers[i]);
    free(ppTimers);

    for (size_t i = 0; i < records.nCount && eStatus == XEVENTS_SUCCESS; i++) {
        xevent_data_t *pData = records.ppData[i];
        if (pData->nFD == XSOCK_INVALID) continue;
        // The old slot number means nothing in the new array. XEvents_Add assigns the next free
        // slot in the order of the table walk, so a record's index may differ from before.
        pData->nIndex = -1;
        eStatus = XEvents_Add(pEv, pData, (int)pData->nEvents);
    }
    // Leaves pEventArray NULL, which lets the caller tell this failure from an early one that kept
    // the old loop.
    if (eStatus != XEVENTS_SUCCESS) XEvents_DropTables(pEv);

    free(records.ppData);
    return eStatus;
}

// The record starts open but outside the poll set, which index -1 marks. It belongs to the caller
// until XEvents_Add succeeds.
xevent_data_t *XEvents_NewData(void *pCtx, XSOCKET nFd, int nType) {
    xevent_data_t *pData = (xevent_data_t *)calloc(1, sizeof(xevent_data_t));
    XASSERT(pData != NULL, NULL);
    pData->pContext = pCtx;
    pData->bIsOpen = XTRUE;
    pData->nFD = nFd;
    pData->nIndex = -1;
    pData->nType = nType;
    return pData;
}

xevent_status_t XEvents_Add(xevents_t *pEv, xevent_data_t *pData, int nEvents) {
    XASSERT(pEv != NULL && pData != NULL, XEVENTS_EINVALID);
    XASSERT(pData->nFD != XSOCK_INVALID, XEVENTS_EINVALID);
    XASSERT(pEv->pEventArray != NULL, XEVENTS_EINVALID);

    // A second record for the same descriptor is refused while bCheckDup is set, since the table
    // finds records by descriptor.
    if (pEv->bUseHash && pEv->bCheckDup && XHash_GetData(&pEv->eventsMap, pData->nFD) != NULL)
        return XEVENTS_EINSERT;
    if (pEv->nEventCount >= pEv->nEventMax) return XEVENTS_ECTL;

    // The used slots form an unbroken run from 0, so the count is also the index of the next free
    // slot.
    uint32_t nSlot = pEv->nEventCount;
    pEv->pEventArray[nSlot].fd = pData->nFD;
    pEv->pEventArray[nSlot].events = (int16_t)nEvents;
    pEv->pEventArray[nSlot].revents = 0;
    pData->nIndex = (int)nSlot;

    // A failed insert takes the slot back. The count has not been raised yet, so the poll set is
    // as it was, and the record still belongs to the caller.
    if (pEv->bUseHash && XHash_Insert(&pEv->eventsMap, pData, 0, pData->nFD) < 0) {
        pEv->pEventArray[nSlot].fd = XSOCK_INVALID;
        pEv->pEventArray[nSlot].events = 0;
        pData->nIndex = -1;
        return XEVENTS_EINSERT;
    }

    pData->nEvents = (uint32_t)nEvents;
    pEv->nEventCount++;
    pEv->bResync = XTRUE;
    return XEVENTS_SUCCESS;
}

xevent_data_t *XEvents_RegisterEvent(xevents_t *pEv, void *pCtx, XSOCKET nFd, int nEvents, int nType) {
    XASSERT(pEv != NULL, NULL);
    XASSERT(nFd != XSOCK_INVALID, NULL);

    xevent_data_t *pData = XEvents_NewData(pCtx, nFd, nType);
    if (pData == NULL) return NULL;

    if (XEvents_Add(pEv, pData, nEvents) != XEVENTS_SUCCESS) {
        // A plain free is enough, because the record was not accepted and the user gets no clear
        // event for something never handed out.
        free(pData);
        XSTD_ASSERT_LINE();
        return NULL;
    }

    return pData;
}

xevent_status_t XEvents_Modify(xevents_t *pEv, xevent_data_t *pData, int nEvents) {
    XASSERT(pEv != NULL && pData != NULL, XEVENTS_EINVALID);
    // Timers and unregistered records carry index -1 and are turned away here. No slot moves, so
    // bResync is not needed, and the new mask applies from the next pass, which copies it for
    // poll.
    if (pData->nIndex < 0 || (uint32_t)pData->nIndex >= pEv->nEventCount) return XEVENTS_ECTL;
    pEv->pEventArray[pData->nIndex].events = (int16_t)nEvents;
    pData->nEvents = (uint32_t)nEvents;
    return XEVENTS_SUCCESS;
}

// Removes the record from its slot or timer list, then raises its clear event and frees it. The
// poll set is repaired before that event, so a handler that adds or deletes other records finds
// consistent slots.
xevent_status_t XEvents_Delete(xevents_t *pEv, xevent_data_t *pData) {
    XASSERT(pEv != NULL, XEVENTS_EINVALID);
    if (pData == NULL || !pData->bIsOpen) return XEVENTS_SUCCESS;

    if (pData->nType == XEVENT_TYPE_TIMER) {
        pEv->bResync = XTRUE;
        if (pData->pTimerNode != NULL)
            XList_Unlink(pData->pTimerNode); /* the node's clear callback raises the event */
        else
            XEvents_ClearRecord(pEv, pData, XSOCK_INVALID);
        return XEVENTS_SUCCESS;
    }

    // A record without a slot yields this status, but it is still cleared and freed below.
    xevent_status_t eStatus = XEVENTS_ECTL;
    if (pData->nIndex >= 0 && (uint32_t)pData->nIndex < pEv->nEventCount) {
        uint32_t nLast = pEv->nEventCount - 1;
        // Closes the gap while keeping the order. Removing index 0 from descriptors 5, 7, 9 moves
        // 7 to slot 0 and 9 to slot 1, empties slot 2 and lowers the count to 2. Each moved record
        // must learn its new index, or a later change would hit the wrong slot.
        for (uint32_t i = (uint32_t)pData->nIndex; i < nLast; i++) {
            pEv->pEventArray[i] = pEv->pEventArray[i + 1];
            if (pEv->pEventArray[i].fd == XSOCK_INVALID || !pEv->bUseHash) continue;
            xevent_data_t *pMoved = (xevent_data_t *)XHash_GetData(&pEv->eventsMap, pEv->pEventArray[i].fd);
            if (pMoved != NULL) pMoved->nIndex = (int)i;
        }
        pEv->pEventArray[nLast].fd = XSOCK_INVALID;
        pEv->pEventArray[nLast].events = 0;
        pEv->pEventArray[nLast].revents = 0;
        pData->nIndex = -1;
        pEv->nEventCount--;
        // A walk in progress would step over the slot that has just moved into the current
        // position, so it is told to stop.
        pEv->bResync = XTRUE;
        eStatus = XEVENTS_SUCCESS;
    }

    /* Only the table entry that holds this very record is removed: another record registered under the
     * same descriptor stays. */
    if (pEv->bUseHash && pData->nFD != XSOCK_INVALID && XHash_GetData(&pEv->eventsMap, pData->nFD) == pData) {
        // The table's clear callback raises the event and frees the record, so pData must not be
        // touched after this.
        XHash_Delete(&pEv->eventsMap, pData->nFD);
    } else {
        XEvents_ClearRecord(pEv, pData, pData->nFD);
    }

    return eStatus;
}

xevent_data_t *XEvents_GetData(xevents_t *pEv, XSOCKET nFd) {
    if (pEv == NULL || nFd == XSOCK_INVALID || !pEv->bUseHash) return NULL;
    return (xevent_data_t *)XHash_GetData(&pEv->eventsMap, nFd);
}

xevent_data_t *XEvents_AddTimer(xevents_t *pEv, void *pContext, int nTimeoutMs) {
    XASSERT(pEv != NULL, NULL);
    if (nTimeoutMs <= 0) return NULL;

    xevent_data_t *pTimer = XEvents_NewData(pContext, XSOCK_INVALID, XEVENT_TYPE_TIMER);
    if (pTimer == NULL) return NULL;
    // Due times are absolute milliseconds, which lets the list be ordered by comparing single
    // values.
    pTimer->nTimerValue = XTime_GetMs() + (uint32_t)nTimeoutMs;

    xlist_t *pNode = XList_New(pTimer, 0, XEvents_ListClearCb, pEv);
    if (pNode == NULL) {
        free(pTimer);
        return NULL;
    }

    pTimer->pTimerNode = pNode;
    XEvents_PlaceTimer(pEv, pNode);
    return pTimer;
}

xevent_status_t XEvents_ExtendTimer(xevents_t *pEv, xevent_data_t *pTimer, int nTimeoutMs) {
    XASSERT(pEv != NULL, XEVENTS_EINVALID);
    if (pTimer == NULL || nTimeoutMs < 1 || pTimer->nType != XEVENT_TYPE_TIMER) return XEVENTS_EINVALID;

    // The new time counts from now, not from the old due time: a timer due at 1000 and extended by
    // 500 at 900 becomes due at 1400.
    pTimer->nTimerValue = XTime_GetMs() + (uint32_t)nTimeoutMs;
    if (pTimer->pTimerNode != NULL) {
        // The node keeps its memory but has to leave the list, because its old position no longer
        // matches the new due time.
        XList_Detach(pTimer->pTimerNode);
    } else {
        pTimer->pTimerNode = XList_New(pTimer, 0, XEvents_ListClearCb, pEv);
        if (pTimer->pTimerNode == NULL) return XEVENTS_EEXTEND;
    }

    XEvents_PlaceTimer(pEv, pTimer->pTimerNode);
    return XEVENTS_SUCCESS;
}

// Provides no event object of its own and returns NULL whatever is passed.
xevent_data_t *XEvents_CreateEvent(xevents_t *pEv, void *pCtx) {
    (void)pCtx;
    XASSERT(pEv != NULL, NULL);
    return NULL;
}

xevent_status_t XEvents_Service(xevents_t *pEv, int nTimeoutMs) {
    XASSERT(pEv != NULL, XEVENTS_EINVALID);
    // The time is read once for the timer phase. A timer armed again for a later moment than this
    // does not fire twice in the same pass.
    uint64_t nNow = XTime_GetMs();
    int nWait = nTimeoutMs;

    xlist_t *pNode = XEvents_FirstTimer(pEv);
    while (pNode != NULL) {
        xevent_data_t *pTimer = (xevent_data_t *)pNode->data.pData;
        // Unarmed timers are placed at the tail, so meeting one ends the timer phase.
        if (pTimer == NULL || !pTimer->nTimerValue) break;

        if (pTimer->nTimerValue > nNow) {
            // With a limit of 1000 and a timer due in 250, the wait is 250; with a limit of 100 it
            // stays 100. A remainder that turns negative in the narrower type is ignored.
            int32_t nRemain = (int32_t)(pTimer->nTimerValue - nNow);
            /* A wait without limit still ends when the next timer is due. */
            if (nRemain > 0 && (nWait < 0 || nRemain <= nWait)) nWait = nRemain;
            break;
        }

        int nStatus = XEvents_FireTimer(pEv, pTimer);
        pEv->pDispatch = NULL;
        if (nStatus != 1) return (xevent_status_t)nStatus;
        // The head is read afresh, since the handler may have freed or moved the node just
        // handled.
        pNode = XEvents_FirstTimer(pEv);
    }

    // Without descriptors the pass merely sleeps. XEvents_SleepMs returns at once for a negative
    // value, so an unlimited wait with no timer armed does not block here.
    if (pEv->nEventCount == 0) {
        XEvents_SleepMs(nWait);
        return XEVENTS_SUCCESS;
    }

    for (uint32_t i = 0; i < pEv->nEventCount; i++) {
        pEv->pPollArray[i].fd = pEv->pEventArray[i].fd;
        pEv->pPollArray[i].events = XEvents_ToPoll(pEv->pEventArray[i].events);
        pEv->pPollArray[i].revents = 0;
    }

    int nCount = poll(pEv->pPollArray, pEv->nEventCount, nWait);
    if (nCount < 0) {
        if (errno == EINTR) {
            // The handler decides what a signal means: a nonzero answer reports XEVENTS_EINTR, and
            // zero makes the pass count as successful.
            int nResult = pEv->eventCallback(pEv, NULL, XSOCK_INVALID, XEVENT_CB_INTERRUPT);
            return nResult ? XEVENTS_EINTR : XEVENTS_SUCCESS;
        }
        XSTD_ASSERT_LINE();
        return XEVENTS_EWAIT;
    }
    if ((uint32_t)nCount > pEv->nEventMax) {
        XSTD_ASSERT_LINE();
        return XEVENTS_EWAIT;
    }
    if (nCount == 0) return XEVENTS_SUCCESS;

    uint32_t nPolled = pEv->nEventCount;
    // Results are copied into the slots before any handler runs. XEvents_Delete moves whole slots,
    // so the reported events then stay with their descriptor.
    for (uint32_t i = 0; i < nPolled; i++)
        pEv->pEventArray[i].revents = (int16_t)XEvents_FromPoll(pEv->pPollArray[i].revents);

    pEv->bResync = XFALSE;
    for (uint32_t i = 0; i < pEv->nEventCount; i++) {
        xpollfd_t *pSlot = &pEv->pEventArray[i];
        if (pSlot->revents <= 0) continue;
        if (pSlot->fd == XSOCK_INVALID) return XEVENTS_SUCCESS;

        int nRevents = pSlot->revents;
        XSOCKET nFD = pSlot->fd;
        pSlot->revents = 0;

        xevent_data_t *pData = XEvents_GetData(pEv, nFD);
        if (pData != NULL) pData->nEvents = (uint32_t)nRevents;
        pEv->pDispatch = pData;

        int nStatus = 0;
        // These conditions replace ordinary reading and writing for the slot: a hang-up with data
        // still waiting raises the hang-up event and no read event in this pass.
        if (nRevents & (XPOLL_HUP | XPOLL_ERR | XPOLL_PRI)) {
            nStatus = XEvents_HandleAlert(pEv, pData, nFD, nRevents);
        } else {
            if (nRevents & XPOLL_WRNORM) nStatus = XEvents_HandleIO(pEv, pData, nFD, XEVENT_CB_WRITE);
            /* A write handler that removed its own record leaves nothing to read for. */
            if (nStatus == 0 && (nRevents & XPOLL_IN) && !XEvents_IsGone(pEv, pData))
                nStatus = XEvents_HandleIO(pEv, pData, nFD, XEVENT_CB_READ);
        }

        pEv->pDispatch = NULL;
        if (nStatus != 0) return (xevent_status_t)nStatus;

        // Slots may have moved or been added, so the walk ends here. Events not served yet are not
        // lost, because poll reports a condition again while it lasts.
        if (pEv->bResync) {
            pEv->bResync = XFALSE;
            return XEVENTS_SUCCESS;
        }
    }

    return XEVENTS_SUCCESS;
}

// The strings are constants that the caller must not free, and an unlisted status gets a general
// text.
const char *XEvents_GetStatusStr(xevent_status_t eStatus) {
    switch (eStatus) {
        case XEVENTS_ECTL:
            return "Failed to call poll()/epoll_ctl()";
        case XEVENTS_EMAX:
            return "Maximum number of file descriptors reached";
        case XEVENTS_ENOCB:
            return "Event service callback is not set up";
        case XEVENTS_EOMAX:
            return "Unable to detect max file descriptors for events";
        case XEVENTS_EWAIT:
            return "Failed to call poll()/epoll_wait()";
        case XEVENTS_EINTR:
            return "Event service loop interrupted by signal";
        case XEVENTS_EALLOC:
            return "Failed to allocate memory for event array";
        case XEVENTS_ETIMER:
            return "Failed to create or register timer event";
        case XEVENTS_EEXTEND:
            return "Failed to extend existing timer event";
        case XEVENTS_EBREAK:
            return "Requested break from event service loop";
        case XEVENTS_ECREATE:
            return "Failed to create event instance";
        case XEVENTS_EINSERT:
            return "Failed to insert event data to hash map";
        case XEVENTS_EINVALID:
            return "Invalid argument for event operation";
        case XEVENTS_SUCCESS:
            return "Last operation completed successfully";
        default:
            break;
    }
    return "Undefined error";
}

int XEvent_WriteByte(xevent_data_t *pData, char cByte) {
    if (pData == NULL || pData->nFD == XSOCK_INVALID) return XEVENTS_EINVALID;
    // MSG_NOSIGNAL turns a closed peer into an error return; without it the process could receive
    // SIGPIPE.
    return (int)send(pData->nFD, &cByte, 1, MSG_NOSIGNAL);
}

int XEvent_ReadByte(xevent_data_t *pData, char *pByte) {
    if (pData == NULL || pData->nFD == XSOCK_INVALID) return XEVENTS_EINVALID;
    char cByte = 0;
    int nResult = (int)recv(pData->nFD, &cByte, 1, 0);
    // The output is written just when a byte arrived, so it keeps its old value on error or when
    // the peer has closed, which gives 0. A NULL pByte discards the byte.
    if (nResult > 0 && pByte != NULL) *pByte = cByte;
    return nResult;
}

// Takes the value in the host's byte order, without conversion.
int XEvent_ReadU64(xevent_data_t *pData, uint64_t *pValue) {
    if (pData == NULL || pData->nFD == XSOCK_INVALID) return XEVENTS_EINVALID;
    uint64_t nValue = 0;
    int nResult = (int)recv(pData->nFD, &nValue, sizeof(nValue), 0);
    if (nResult > 0 && pValue != NULL) *pValue = nValue;
    return nResult;
}

// Returns 1 for a node that the searched timer must precede. Searching with 200 passes over 100
// and matches 200, 300 or an unarmed timer.
int XEvents_NodeSearchCb(void *pTimer, xlist_t *pNode) {
    if (pTimer == NULL || pNode == NULL || pNode->data.pData == NULL) return 0;
    const xevent_data_t *pSearched = (const xevent_data_t *)pTimer;
    const xevent_data_t *pOther = (const xevent_data_t *)pNode->data.pData;
    return (!pOther->nTimerValue || pOther->nTimerValue >= pSearched->nTimerValue) ? 1 : 0;
}

// Matches on due time and context together, so timers that share just one of the two are told
// apart.
int XEvents_TimerSearchCb(void *pTimer, xlist_t *pNode) {
    if (pTimer == NULL || pNode == NULL || pNode->data.pData == NULL) return 0;
    const xevent_data_t *pSearched = (const xevent_data_t *)pTimer;
    const xevent_data_t *pOther = (const xevent_data_t *)pNode->data.pData;
    return (pOther->nTimerValue == pSearched->nTimerValue && pOther->pContext == pSearched->pContext) ? 1 : 0;
}

// Runs when the table drops an entry. The table key is the descriptor, which is passed on to the
// handler.
void XEvents_ClearCb(void *pCtx, void *pData, int nKey) {
    if (pData == NULL) return;
    XEvents_ClearRecord((xevents_t *)pCtx, (xevent_data_t *)pData, (XSOCKET)nKey);
}

void XEvents_ListClearCb(void *pCtx, void *pData) {
    if (pData == NULL) return;
    xevent_data_t *pTimer = (xevent_data_t *)pData;
    // The node is on its way out of the list, so the record lets go of it before the clear handler
    // can see it.
    pTimer->pTimerNode = NULL;
    XEvents_ClearRecord((xevents_t *)pCtx, pTimer, pTimer->nFD);
}
