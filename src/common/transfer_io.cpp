/*
 * Moves file chunks between one calling thread and one worker thread through a fixed ring of
 * buffers, so that disk work and hashing happen off the caller's thread. When writing, Put fills a
 * slot and the worker writes and hashes it; when reading, the worker fills and hashes slots, and
 * Take and Release hand them out in file order. Both directions share one lock, one condition
 * variable and the head and count of the ring. The first failure ends the worker and is kept for
 * later calls to report. Stop must come last, since it joins the thread and frees everything.
 */
#include "transfer_io.h"

#include "sys/sig.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

/* The slots form a ring: [nHead, nHead + nCount) hold chunks the consumer has not finished with
 * (the thread for a writer, the event thread for a reader); the producer fills the slot after
 * them without the lock, since no one else touches it until nCount grows. */
struct corvalinth_transfer_io_ {
    std::mutex lock;
    // Signals every change of state in both directions, so each waiter tests its own predicate
    // again after waking.
    std::condition_variable changed;
    std::thread thread;
    xfile_t *pFile = NULL;
    xsha256_t *pSha = NULL;
    size_t nChunkSize = 0;
    uint32_t nChunksLeft = 0; /* reader: chunks it may still read */
    uint8_t *aSlots[CORVALINTH_TRANSFER_IO_SLOTS] = {};
    size_t aLengths[CORVALINTH_TRANSFER_IO_SLOTS] = {};
    size_t nHead = 0;
    size_t nCount = 0;
    uint32_t nDone = 0;
    // errno is per thread, so the worker's value is carried here and put back into errno on the
    // calling thread.
    int nErrno = 0;
    bool bFailed = false;
    bool bEnded = false; /* reader: nothing more will be read */
    bool bStop = false;
};

/* Writes the whole block: a descriptor write may take only part of it. */
static xbool_t Corvalinth_TransferIO_WriteAll(xfile_t *pFile, const uint8_t *pData, size_t nSize) {
    while (nSize > 0) {
        int nWritten = XFile_Write(pFile, pData, nSize);
        if (nWritten < 0 && errno == EINTR) continue;
        // Zero counts as failure too, otherwise a write that makes no progress would loop forever.
        if (nWritten <= 0) return XFALSE;
        pData += nWritten;
        nSize -= (size_t)nWritten;
    }
    return XTRUE;
}

/* Fills the buffer unless the file ends first; -1 on a read error before any byte. */
static int64_t Corvalinth_TransferIO_ReadFull(xfile_t *pFile, uint8_t *pBuffer, size_t nSize) {
    size_t nDone = 0;
    while (nDone < nSize) {
        int nRead = XFile_Read(pFile, pBuffer + nDone, nSize - nDone);
        if (nRead < 0 && errno == EINTR) continue;
        // Bytes already read are returned as a short chunk, so the error itself is not reported by
        // this call.
        if (nRead < 0) return nDone > 0 ? (int64_t)nDone : -1;
        if (nRead == 0) break;
        nDone += (size_t)nRead;
    }
    return (int64_t)nDone;
}

static void Corvalinth_TransferIO_RunWriter(corvalinth_transfer_io_t *pIO) {
    uint64_t nWritten = 0, nStarted = 0; /* bytes written, and how many of them go to the device */
    std::unique_lock<std::mutex> guard(pIO->lock);
    for (;;) {
        pIO->changed.wait(guard, [pIO] { return pIO->bStop || pIO->nCount > 0; });
        // Tested before the count, so a stop drops chunks still queued instead of writing them
        // first.
        if (pIO->bStop) return;
        const size_t nSlot = pIO->nHead;
        guard.unlock();
        const xbool_t bWritten =
            Corvalinth_TransferIO_WriteAll(pIO->pFile, pIO->aSlots[nSlot], pIO->aLengths[nSlot]);
        // Saved at once, because the hashing and locking that follow may change errno.
        const int nErrno = errno;
        if (bWritten) {
            XSHA256_Update(pIO->pSha, pIO->aSlots[nSlot], pIO->aLengths[nSlot]);
            /* The device takes the file while the rest of it arrives: the sync before it is named
             * then waits for the last stretch, not for the whole file. */
            nWritten += pIO->aLengths[nSlot];
            // With 65536-byte chunks this is reached at every 16th chunk (16 * 65536 = 1048576). A
            // shorter tail is left to the caller's sync.
            if (nWritten - nStarted >= CORVALINTH_TRANSFER_IO_WRITEBACK) {
                XFile_StartWriteback(pIO->pFile, nStarted, nWritten - nStarted);
                nStarted = nWritten;
            }
        }
        guard.lock();
        if (!bWritten) {
            pIO->bFailed = true;
            pIO->nErrno = nErrno ? nErrno : EIO;
            pIO->changed.notify_all();
            return;
        }
        // The slot stays counted until it is both written and hashed. Freeing it earlier would let
        // Put overwrite it and let Flush return too soon.
        pIO->nHead = (pIO->nHead + 1) % CORVALINTH_TRANSFER_IO_SLOTS;
        pIO->nCount--;
        pIO->nDone++;
        pIO->changed.notify_all();
    }
}

static void Corvalinth_TransferIO_RunReader(corvalinth_transfer_io_t *pIO) {
    std::unique_lock<std::mutex> guard(pIO->lock);
    for (;;) {
        pIO->changed.wait(guard, [pIO] { return pIO->bStop || pIO->nCount < CORVALINTH_TRANSFER_IO_SLOTS; });
        if (pIO->bStop) return;
        // Ending here lets Take hand out the chunks still queued before it returns 0.
        if (pIO->nChunksLeft == 0) {
            pIO->bEnded = true;
            pIO->changed.notify_all();
            return;
        }
        // First slot past the filled ones: with head 3 and count 2, slots 3 and 0 are in use and
        // (3 + 2) % 4 gives 1.
        const size_t nSlot = (pIO->nHead + pIO->nCount) % CORVALINTH_TRANSFER_IO_SLOTS;
        guard.unlock();
        const int64_t nRead = Corvalinth_TransferIO_ReadFull(pIO->pFile, pIO->aSlots[nSlot], pIO->nChunkSize);
        const int nErrno = errno;
        if (nRead > 0) XSHA256_Update(pIO->pSha, pIO->aSlots[nSlot], (size_t)nRead);
        guard.lock();
        if (nRead <= 0) {
            // Zero bytes is a plain end of file, even with chunks left to read; only a negative
            // result is a failure.
            pIO->bFailed = nRead < 0;
            if (pIO->bFailed) pIO->nErrno = nErrno ? nErrno : EIO;
            pIO->bEnded = true;
            pIO->changed.notify_all();
            return;
        }
        pIO->aLengths[nSlot] = (size_t)nRead;
        pIO->nCount++;
        pIO->nChunksLeft--;
        pIO->changed.notify_all();
    }
}

static corvalinth_transfer_io_t *Corvalinth_TransferIO_Start(xfile_t *pFile, xsha256_t *pSha,
                                                             size_t nChunkSize, uint32_t nChunks,
                                                             bool bReader) {
    if (pFile == NULL || pSha == NULL || nChunkSize == 0) return NULL;
    corvalinth_transfer_io_t *pIO = new (std::nothrow) corvalinth_transfer_io_t;
    if (pIO == NULL) return NULL;
    pIO->pFile = pFile;
    pIO->pSha = pSha;
    pIO->nChunkSize = nChunkSize;
    pIO->nChunksLeft = nChunks;
    // Slots begin as null, so Stop can clean up after an allocation that fails partway.
    for (uint8_t *&pSlot : pIO->aSlots) {
        pSlot = (uint8_t *)malloc(nChunkSize);
        if (pSlot == NULL) {
            Corvalinth_TransferIO_Stop(pIO);
            return NULL;
        }
    }

    xsig_mask_t mask;
    // A new thread inherits its creator's signal mask, so the signals are blocked before it is
    // created and the caller's mask is restored afterwards.
    XSig_BlockExitSignals(&mask);
    try {
        pIO->thread = bReader ? std::thread(Corvalinth_TransferIO_RunReader, pIO)
                              : std::thread(Corvalinth_TransferIO_RunWriter, pIO);
    } catch (const std::system_error &) {
        /* No thread: Stop finds nothing to join. */
    }
    XSig_RestoreMask(&mask);
    if (!pIO->thread.joinable()) {
        Corvalinth_TransferIO_Stop(pIO);
        return NULL;
    }
    return pIO;
}

corvalinth_transfer_io_t *Corvalinth_TransferIO_StartWriter(xfile_t *pFile, xsha256_t *pSha,
                                                            size_t nChunkSize) {
    return Corvalinth_TransferIO_Start(pFile, pSha, nChunkSize, 0, false);
}

XSTATUS Corvalinth_TransferIO_Put(corvalinth_transfer_io_t *pIO, const uint8_t *pData, size_t nLength) {
    if (pIO == NULL || pData == NULL || nLength > pIO->nChunkSize) {
        errno = EINVAL;
        return XSTDERR;
    }
    std::unique_lock<std::mutex> guard(pIO->lock);
    pIO->changed.wait(guard, [pIO] { return pIO->bFailed || pIO->nCount < CORVALINTH_TRANSFER_IO_SLOTS; });
    // The flag is never cleared, so after one failed write every later Put fails at once, even
    // with free slots.
    if (pIO->bFailed) {
        errno = pIO->nErrno;
        return XSTDERR;
    }
    // The index stays right while unlocked, as the writer raises the head and lowers the count
    // together: head 0, count 2 and head 1, count 1 both give slot 2. This holds for a single
    // calling thread only.
    const size_t nSlot = (pIO->nHead + pIO->nCount) % CORVALINTH_TRANSFER_IO_SLOTS;
    guard.unlock();
    memcpy(pIO->aSlots[nSlot], pData, nLength);
    pIO->aLengths[nSlot] = nLength;
    guard.lock();
    // Raising the count under the lock publishes the slot, so its data and length must be in place
    // before this.
    pIO->nCount++;
    pIO->changed.notify_all();
    return XSTDOK;
}

XSTATUS Corvalinth_TransferIO_Flush(corvalinth_transfer_io_t *pIO) {
    if (pIO == NULL) {
        errno = EINVAL;
        return XSTDERR;
    }
    std::unique_lock<std::mutex> guard(pIO->lock);
    pIO->changed.wait(guard, [pIO] { return pIO->bFailed || pIO->nCount == 0; });
    if (!pIO->bFailed) return XSTDOK;
    errno = pIO->nErrno;
    return XSTDERR;
}

corvalinth_transfer_io_t *Corvalinth_TransferIO_StartReader(xfile_t *pFile, xsha256_t *pSha,
                                                            size_t nChunkSize, uint32_t nChunks) {
    return Corvalinth_TransferIO_Start(pFile, pSha, nChunkSize, nChunks, true);
}

int64_t Corvalinth_TransferIO_Take(corvalinth_transfer_io_t *pIO, const uint8_t **ppData) {
    if (pIO == NULL || ppData == NULL) {
        errno = EINVAL;
        return -1;
    }
    std::unique_lock<std::mutex> guard(pIO->lock);
    pIO->changed.wait(guard, [pIO] { return pIO->nCount > 0 || pIO->bEnded; });
    // Queued chunks come before any end or error. The slot stays counted, so the reader cannot
    // reuse it, and a second Take without Release returns the same chunk.
    if (pIO->nCount > 0) {
        *ppData = pIO->aSlots[pIO->nHead];
        return (int64_t)pIO->aLengths[pIO->nHead];
    }
    *ppData = NULL;
    if (!pIO->bFailed) return 0;
    errno = pIO->nErrno;
    return -1;
}

void Corvalinth_TransferIO_Release(corvalinth_transfer_io_t *pIO) {
    if (pIO == NULL) return;
    std::lock_guard<std::mutex> guard(pIO->lock);
    if (pIO->nCount == 0) return;
    // Drops the head slot whether or not it was taken, so call this only after a Take that
    // returned data.
    pIO->nHead = (pIO->nHead + 1) % CORVALINTH_TRANSFER_IO_SLOTS;
    pIO->nCount--;
    pIO->nDone++;
    pIO->changed.notify_all();
}

uint32_t Corvalinth_TransferIO_Done(corvalinth_transfer_io_t *pIO) {
    if (pIO == NULL) return 0;
    std::lock_guard<std::mutex> guard(pIO->lock);
    return pIO->nDone;
}

void Corvalinth_TransferIO_Stop(corvalinth_transfer_io_t *pIO) {
    if (pIO == NULL) return;
    {
        std::lock_guard<std::mutex> guard(pIO->lock);
        pIO->bStop = true;
        pIO->changed.notify_all();
    }
    // The worker finishes any file call it is in before it sees the stop, so the file and hash
    // context must stay valid until this join returns. The file is left open for its owner.
    if (pIO->thread.joinable()) pIO->thread.join();
    /* The buffers held file content on its way in or out. */
    for (uint8_t *pSlot : pIO->aSlots) {
        if (pSlot == NULL) continue;
        // A plain memset just before free may be optimised away; this call is not.
        OPENSSL_cleanse(pSlot, pIO->nChunkSize);
        free(pSlot);
    }
    delete pIO;
}
