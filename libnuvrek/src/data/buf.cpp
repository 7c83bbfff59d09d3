/*
 * Three containers share this code: a byte buffer, a table of pointers and a ring of byte buffers.
 * The byte buffer either owns a heap block or borrows memory, and appends, inserts and
 * reservations pass through one growth step before they write. A failed allocation leaves a
 * negative status that makes later growth fail until the buffer is cleared, reset or given other
 * data. Consumed bytes stay in front of the data as an offset, so the start of the block has to be
 * worked out again before it is freed or reallocated. The ring keeps one byte buffer per slot and
 * builds on the same append and clear steps, while the pointer table resizes itself by how full it
 * is.
 */
#include "data/buf.h"

#include "data/place.h"
#include "data/str.h"
#include "data/xstring.h"

// Ownership has no flag of its own: a capacity of 0 beside a non-null pointer means the memory is
// someone else's. Code that changes nSize must therefore never let it reach 0 on an owned block,
// or the block would no longer be freed.
static xbool_t XByteBuffer_IsBorrowed(const xbyte_buffer_t *pBuffer) {
    return pBuffer->pData != NULL && pBuffer->nSize == 0;
}

/* Number of bytes from pData on that this buffer may write: its block, or the borrowed data. */
static size_t XByteBuffer_WritableSize(const xbyte_buffer_t *pBuffer) {
    return pBuffer->nSize > 0 ? pBuffer->nSize : pBuffer->nUsed;
}

static void XByteBuffer_ReleaseOwned(xbyte_buffer_t *pBuffer) {
    // After Consume pData points inside the block, and free needs the address that malloc
    // returned, hence the step back by nOffset. Borrowed memory is only forgotten.
    if (pBuffer->pData != NULL && pBuffer->nSize > 0) free(pBuffer->pData - pBuffer->nOffset);
    pBuffer->pData = NULL;
    pBuffer->nSize = 0;
    pBuffer->nUsed = 0;
    pBuffer->nOffset = 0;
}

/* Moves the data back to the start of the owned block, giving the consumed front back as capacity. */
static void XByteBuffer_Rewind(xbyte_buffer_t *pBuffer) {
    if (pBuffer->nOffset == 0 || pBuffer->pData == NULL || pBuffer->nSize == 0) return;
    uint8_t *pBase = pBuffer->pData - pBuffer->nOffset;
    // The two ranges may overlap when little has been consumed, so memcpy would not do.
    if (pBuffer->nUsed) memmove(pBase, pBuffer->pData, pBuffer->nUsed);
    pBuffer->pData = pBase;
    pBuffer->nSize += pBuffer->nOffset;
    pBuffer->nOffset = 0;
    // Index nUsed is inside the block even if the data filled the capacity, because at least one
    // consumed byte has just been added to it.
    pBuffer->pData[pBuffer->nUsed] = '\0';
}

/* Makes the capacity at least nNeed (twice that in fast mode, else at least half as much again as
 * before); -1 and status -1 on failure. */
static int XByteBuffer_Grow(xbyte_buffer_t *pBuffer, size_t nNeed) {
    // The status is sticky: after one failure later appends fail too, so a caller can make several
    // and check once at the end.
    if (pBuffer->nStatus < 0) return XSTDERR;
    if (pBuffer->nSize >= nNeed) return XSTDOK;
    /* The consumed front may already be room enough: moving the data down is cheaper than growing. */
    if (pBuffer->nOffset && pBuffer->nSize + pBuffer->nOffset >= nNeed) {
        XByteBuffer_Rewind(pBuffer);
        return XSTDOK;
    }

    // A borrowed buffer has capacity 0 and gets here for any need above 0. Resize then accepts
    // only sizes within the borrowed length, so appending to borrowed memory fails instead of
    // reallocating it.
    size_t nNewSize = nNeed;
    if (pBuffer->nFast) {
        if (nNeed > SIZE_MAX / 2) {
            pBuffer->nStatus = XSTDERR;
            return XSTDERR;
        }
        nNewSize = nNeed * 2;
    } else if (pBuffer->nSize > 0) {
        /* Growing to the exact need copies the whole data on every append, quadratic for a stream
         * of small pieces from a peer; half the capacity again keeps the copies linear in the bytes
         * added, and a buffer that has never grown still gets exactly what it asked for. */
        size_t nStep = pBuffer->nSize / 2;
        if (nStep > SIZE_MAX - pBuffer->nSize) nStep = SIZE_MAX - pBuffer->nSize;
        // With capacity 100, a need of 101 gives 150, while a need of 400 gives exactly 400.
        if (nNewSize < pBuffer->nSize + nStep) nNewSize = pBuffer->nSize + nStep;
    }

    return XByteBuffer_Resize(pBuffer, nNewSize) < 0 ? XSTDERR : XSTDOK;
}

// Callback for XPlace_Bytes, which gets the buffer back as pOwner. Growing may move the block or
// slide the data down, so the current pData is returned and an older pointer must not be used
// after it.
static uint8_t *XByteBuffer_Room(void *pOwner, size_t nExtra) {
    xbyte_buffer_t *pBuffer = (xbyte_buffer_t *)pOwner;
    return XByteBuffer_Grow(pBuffer, pBuffer->nUsed + nExtra) < 0 ? NULL : pBuffer->pData;
}

/* Puts nSize bytes at nPosit (at most nUsed), moving the tail up; returns the new used length. */
static int XByteBuffer_Place(xbyte_buffer_t *pBuffer, size_t nPosit, const uint8_t *pData, size_t nSize) {
    if (pBuffer->nStatus < 0) return XSTDERR;
    /* The consumed front and the terminator belong to the block as much as the data does. */
    const uint8_t *pBlock = pBuffer->pData != NULL ? pBuffer->pData - pBuffer->nOffset : NULL;
    // The range starts at the block, not at the data: with 40 bytes consumed and a capacity of 60
    // it begins at pData - 40 and is 101 bytes long, the last one standing for the terminator.
    xplace_t place = {pBuffer,         XByteBuffer_Room,
                      pBlock,          XByteBuffer_WritableSize(pBuffer) + pBuffer->nOffset + 1,
                      &pBuffer->nUsed, 1};
    int nUsed = XPlace_Bytes(&place, nPosit, pData, nSize);
    if (nUsed < 0) pBuffer->nStatus = XSTDERR;
    return nUsed;
}

// Overwrites every field without looking at the old ones, so it is meant for a record that owns
// nothing. Returns the capacity, or XSTDNON for size 0, where the block is allocated on the first
// append.
int XByteBuffer_Init(xbyte_buffer_t *pBuffer, size_t nSize, int nFastAlloc) {
    if (pBuffer == NULL) return XSTDINV;
    pBuffer->pData = NULL;
    pBuffer->nSize = 0;
    pBuffer->nUsed = 0;
    pBuffer->nAlloc = 0;
    pBuffer->nOffset = 0;
    pBuffer->nFast = (uint16_t)nFastAlloc;
    pBuffer->nStatus = XSTDOK;
    if (nSize == 0) return XSTDNON;

    size_t nCapacity = nSize;
    // Fast mode doubles the request, so 100 gives 200. A size that cannot be doubled becomes 0,
    // which takes the failure path below instead of wrapping to a small block.
    if (nFastAlloc) nCapacity = nSize <= SIZE_MAX / 2 ? nSize * 2 : 0;

    pBuffer->pData = nCapacity ? (uint8_t *)malloc(nCapacity) : NULL;
    if (pBuffer->pData == NULL) {
        pBuffer->nStatus = XSTDERR;
        return XSTDERR;
    }

    /* An empty buffer still reads as an empty text. */
    pBuffer->pData[0] = '\0';
    pBuffer->nSize = nCapacity;
    return (int)nCapacity;
}

xbyte_buffer_t *XByteBuffer_New(size_t nSize, int nFastAlloc) {
    xbyte_buffer_t *pBuffer = (xbyte_buffer_t *)malloc(sizeof(xbyte_buffer_t));
    if (pBuffer == NULL) return NULL;

    if (XByteBuffer_Init(pBuffer, nSize, nFastAlloc) < 0) {
        free(pBuffer);
        return NULL;
    }

    // Set after Init, which zeroes nAlloc. The flag tells XByteBuffer_Free that the record is a
    // heap block too.
    pBuffer->nAlloc = 1;
    return pBuffer;
}

// Gives the block back and drops a sticky failure, so the buffer can be used again. The nFast and
// nAlloc settings survive.
void XByteBuffer_Clear(xbyte_buffer_t *pBuffer) {
    XASSERT_VOID(pBuffer != NULL);
    XByteBuffer_ReleaseOwned(pBuffer);
    pBuffer->nStatus = XSTDNON;
}

// For a record that did not come from XByteBuffer_New only the contents are released; the record
// and the caller's pointer stay as they are.
void XByteBuffer_Free(xbyte_buffer_t **pBuffer) {
    if (pBuffer == NULL || *pBuffer == NULL) return;
    XByteBuffer_Clear(*pBuffer);

    if ((*pBuffer)->nAlloc) {
        free(*pBuffer);
        *pBuffer = NULL;
    }
}

// Empties the buffer but keeps an owned block for reuse, unlike Clear. A borrowed buffer keeps its
// pointer with length 0 and still cannot grow; Clear is what detaches it.
void XByteBuffer_Reset(xbyte_buffer_t *pBuffer) {
    XASSERT_VOID(pBuffer != NULL);
    /* Borrowed bytes belong to their lender: emptying the buffer must not write into them. */
    if (pBuffer->pData == NULL)
        pBuffer->nSize = 0;
    else if (pBuffer->nSize > 0) {
        // Takes the consumed front back without moving any data, since nothing is kept. Capacity
        // plus offset is the whole block, so the sum restores the full size.
        pBuffer->pData -= pBuffer->nOffset;
        pBuffer->nSize += pBuffer->nOffset;
        pBuffer->nOffset = 0;
        pBuffer->pData[0] = '\0';
    }

    pBuffer->nUsed = 0;
    pBuffer->nStatus = XSTDNON;
}

// Sets the capacity exactly, up or down, and returns it. Size 0 releases the block and also resets
// the status; other sizes leave an earlier failure in place.
int XByteBuffer_Resize(xbyte_buffer_t *pBuffer, size_t nSize) {
    if (pBuffer == NULL) return XSTDERR;

    if (nSize == 0) {
        XByteBuffer_Clear(pBuffer);
        return 0;
    }

    if (pBuffer->pData == NULL) {
        uint8_t *pData = (uint8_t *)malloc(nSize);
        if (pData == NULL) {
            pBuffer->nStatus = XSTDERR;
            return XSTDERR;
        }

        pData[0] = '\0';
        pBuffer->pData = pData;
        pBuffer->nUsed = 0;
        pBuffer->nSize = nSize;
        return (int)nSize;
    }

    if (XByteBuffer_IsBorrowed(pBuffer)) {
        // Borrowed memory cannot be reallocated. A size within its length succeeds with nothing
        // changed, and a larger one fails and marks the buffer.
        if (pBuffer->nUsed >= nSize) return (int)pBuffer->nUsed;
        pBuffer->nStatus = XSTDERR;
        return XSTDERR;
    }

    // Must come before realloc, which accepts only the start of the block, and pData may be past
    // it.
    XByteBuffer_Rewind(pBuffer);
    uint8_t *pData = (uint8_t *)realloc(pBuffer->pData, nSize);
    // On failure realloc leaves the old block alone, and pData still points to it, so the data
    // stays readable and is released later as usual.
    if (pData == NULL) {
        pBuffer->nStatus = XSTDERR;
        return XSTDERR;
    }

    pBuffer->pData = pData;
    pBuffer->nSize = nSize;
    // One byte is kept for the terminator: 10 bytes resized to 8 leave 7 bytes of data.
    pBuffer->nUsed = XSTD_MIN(pBuffer->nUsed, nSize - 1);
    pBuffer->pData[pBuffer->nUsed] = '\0';
    return (int)nSize;
}

// Borrows the bytes without copying them: the zero capacity marks them as foreign, so they must
// outlive their use here and are never freed by this buffer.
int XByteBuffer_SetData(xbyte_buffer_t *pBuffer, uint8_t *pData, size_t nSize) {
    XASSERT(pBuffer != NULL, XSTDINV);
    pBuffer->pData = pData;
    pBuffer->nUsed = nSize;
    pBuffer->nSize = 0;
    pBuffer->nOffset = 0;
    pBuffer->nStatus = XSTDOK;
    return (int)nSize;
}

int XByteBuffer_Set(xbyte_buffer_t *pBuffer, xbyte_buffer_t *pSrc) {
    XASSERT(pBuffer != NULL && pSrc != NULL, XSTDINV);
    return XByteBuffer_SetData(pBuffer, pSrc->pData, pSrc->nUsed);
}

// Takes over a block that must be the start of a malloc allocation, since it is later passed to
// free or realloc. Capacity equals length, so there is no spare byte for a terminator and the next
// append has to grow.
int XByteBuffer_OwnData(xbyte_buffer_t *pBuffer, uint8_t *pData, size_t nSize) {
    XASSERT(pBuffer != NULL, XSTDINV);
    // When the buffer already points at this block, for example after borrowing it, releasing
    // first would free the very data being taken over.
    if (pBuffer->pData != pData) XByteBuffer_ReleaseOwned(pBuffer);
    pBuffer->pData = pData;
    pBuffer->nUsed = nSize;
    pBuffer->nSize = nSize;
    pBuffer->nOffset = 0;
    pBuffer->nStatus = XSTDOK;
    return (int)nSize;
}

// Moves the storage from pSrc and leaves pSrc empty, so the block has one owner. If pSrc only
// borrowed its data, pBuffer ends up borrowing it too.
int XByteBuffer_Own(xbyte_buffer_t *pBuffer, xbyte_buffer_t *pSrc) {
    XASSERT(pBuffer != NULL && pSrc != NULL, XSTDINV);
    /* Taking a buffer's storage into itself would release it first. */
    if (pBuffer == pSrc) return (int)pBuffer->nSize;

    XByteBuffer_ReleaseOwned(pBuffer);
    pBuffer->pData = pSrc->pData;
    pBuffer->nSize = pSrc->nSize;
    pBuffer->nUsed = pSrc->nUsed;
    // The offset has to travel with the pointer, or the later free would miss the start of the
    // block.
    pBuffer->nOffset = pSrc->nOffset;
    pBuffer->nStatus = XSTDOK;

    pSrc->pData = NULL;
    pSrc->nSize = 0;
    pSrc->nUsed = 0;
    pSrc->nOffset = 0;
    return (int)pBuffer->nSize;
}

uint8_t *XByteData_Dup(const uint8_t *pBuff, size_t nLength) {
    // SIZE_MAX is refused because adding the terminator byte would wrap the allocation size to 0.
    if (pBuff == NULL || nLength == 0 || nLength == SIZE_MAX) return NULL;

    uint8_t *pData = (uint8_t *)malloc(nLength + 1);
    if (pData == NULL) return NULL;

    memcpy(pData, pBuff, nLength);
    pData[nLength] = '\0';
    return pData;
}

// Returns the new length, or XSTDNON when there is nothing to add. Borrowed buffers and those
// without enough room go on to XByteBuffer_Place.
int XByteBuffer_Add(xbyte_buffer_t *pBuffer, const uint8_t *pData, size_t nSize) {
    if (pBuffer == NULL) return XSTDERR;
    if (pData == NULL || nSize == 0) return XSTDNON;

    /* Room already there (the common case once a buffer has grown): nothing moves, so the bytes
     * may even come from the buffer itself, and a stream of small pieces costs a copy each. */
    if (pBuffer->nStatus >= 0 && pBuffer->nSize > 0 && nSize < pBuffer->nSize - pBuffer->nUsed) {
        memmove(pBuffer->pData + pBuffer->nUsed, pData, nSize);
        pBuffer->nUsed += nSize;
        pBuffer->pData[pBuffer->nUsed] = '\0';
        return (int)pBuffer->nUsed;
    }
    return XByteBuffer_Place(pBuffer, pBuffer->nUsed, pData, nSize);
}

int XByteBuffer_AddByte(xbyte_buffer_t *pBuffer, uint8_t nByte) {
    if (pBuffer == NULL) return XSTDERR;
    // Two bytes: the new one and the terminator after it.
    if (XByteBuffer_Grow(pBuffer, pBuffer->nUsed + 2) < 0) return XSTDERR;

    pBuffer->pData[pBuffer->nUsed++] = nByte;
    pBuffer->pData[pBuffer->nUsed] = '\0';
    return (int)pBuffer->nUsed;
}

int XByteBuffer_AddFmt(xbyte_buffer_t *pBuffer, const char *pFmt, ...) {
    if (pBuffer == NULL || pBuffer->nStatus < 0) return XSTDERR;
    size_t nLength = 0;

    va_list args;
    va_start(args, pFmt);
    // The text is built in a block of its own before the buffer is touched, so arguments that
    // point into this buffer are read before growth can move it.
    char *pText = xstracpyargs(pFmt, args, &nLength);
    va_end(args);

    if (pText == NULL) {
        pBuffer->nStatus = XSTDERR;
        return XSTDERR;
    }

    int nStatus = XByteBuffer_Add(pBuffer, (const uint8_t *)pText, nLength);
    free(pText);
    return nStatus;
}

// Unlike the other appends it returns the status, not the length, and an empty source is an error,
// whereas AddStr treats an empty string as nothing to do.
int XByteBuffer_AddBuff(xbyte_buffer_t *pBuffer, xbyte_buffer_t *pSrc) {
    if (pBuffer == NULL) return XSTDERR;
    if (pSrc == NULL || pSrc->pData == NULL || pSrc->nUsed == 0) return XSTDERR;
    if (pBuffer->nStatus < 0) return pBuffer->nStatus;

    XByteBuffer_Add(pBuffer, pSrc->pData, pSrc->nUsed);
    return pBuffer->nStatus;
}

int XByteBuffer_AddStr(xbyte_buffer_t *pBuffer, xstring_t *pStr) {
    if (pBuffer == NULL) return XSTDERR;
    if (pStr == NULL || pStr->pData == NULL || pStr->nLength == 0) return XSTDNON;
    return XByteBuffer_Add(pBuffer, (const uint8_t *)pStr->pData, pStr->nLength);
}

int XByteBuffer_Insert(xbyte_buffer_t *pBuffer, size_t nPosit, const uint8_t *pData, size_t nSize) {
    if (pBuffer == NULL) return XSTDERR;
    // A position at or past the end appends; no gap is left between the old data and the new.
    if (nPosit >= pBuffer->nUsed) return XByteBuffer_Add(pBuffer, pData, nSize);
    if (pData == NULL || nSize == 0) return (int)pBuffer->nUsed;
    return XByteBuffer_Place(pBuffer, nPosit, pData, nSize);
}

// Makes room for nSize more bytes after the used ones and returns the capacity. The terminator is
// not counted, so a caller that wants one asks for a byte more. A request too large to compute
// fails without marking the buffer.
int XByteBuffer_Reserve(xbyte_buffer_t *pBuffer, size_t nSize) {
    if (pBuffer == NULL) return XSTDERR;
    if (pBuffer->nStatus < 0) return pBuffer->nStatus;
    if (nSize > SIZE_MAX - pBuffer->nUsed) return XSTDERR;

    size_t nNeed = pBuffer->nUsed + nSize;
    if (!pBuffer->nFast) {
        /* A receive loop reserves a chunk before every read: the same growth as an append. */
        if (XByteBuffer_Grow(pBuffer, nNeed) < 0) return XSTDERR;
        return (int)pBuffer->nSize;
    }

    // Fast mode compares the capacity with the doubled need: with 100 used and 50 requested it
    // wants 300, so a capacity of 200 is resized even though 150 bytes would fit.
    if (nNeed > SIZE_MAX / 2) return XSTDERR;
    nNeed *= 2;
    if (pBuffer->nSize >= nNeed) return (int)pBuffer->nSize;
    return XByteBuffer_Resize(pBuffer, nNeed);
}

// Writes a zero after the data without counting it in nUsed. On borrowed memory this fails and
// marks the buffer, as the extra byte would lie past the end.
int XByteBuffer_NullTerm(xbyte_buffer_t *pBuffer) {
    if (pBuffer == NULL) return XSTDERR;
    if (XByteBuffer_Grow(pBuffer, pBuffer->nUsed + 1) < 0) return XSTDERR;

    pBuffer->pData[pBuffer->nUsed] = '\0';
    return (int)pBuffer->nUsed;
}

int XByteBuffer_Terminate(xbyte_buffer_t *pBuffer, size_t nPosit) {
    if (pBuffer == NULL || pBuffer->pData == NULL || pBuffer->nUsed == 0) return XSTDERR;
    // Taken before nUsed changes, because for borrowed data the writable size is nUsed itself.
    // Cutting 10 borrowed bytes to 4 still gives 10 here, so the zero at index 4 is written.
    size_t nWritable = XByteBuffer_WritableSize(pBuffer);

    pBuffer->nUsed = XSTD_MIN(nPosit, pBuffer->nUsed);
    /* After borrowing or OwnData the byte at nUsed may lie past the memory we were given. */
    if (pBuffer->nUsed < nWritable) pBuffer->pData[pBuffer->nUsed] = '\0';
    return XSTDOK;
}

// Appends standard input to whatever is already held, so the result counts the earlier bytes too.
// A failed append shows in nStatus, not in the returned length.
int XByteBuffer_ReadStdin(xbyte_buffer_t *pBuffer) {
    if (pBuffer == NULL) return XSTDERR;
    uint8_t chunk[XBYTE_BUFFER_READ_CHUNK];
    size_t nRead;

    while ((nRead = fread(chunk, 1, sizeof(chunk), stdin)) > 0) XByteBuffer_Add(pBuffer, chunk, nRead);

    return (int)pBuffer->nUsed;
}

// Closes the gap in place and keeps the capacity; a range that runs past the end is cut there.
// Borrowed data is shifted inside the lender's memory.
int XByteBuffer_Remove(xbyte_buffer_t *pBuffer, size_t nPosit, size_t nSize) {
    if (pBuffer == NULL || pBuffer->pData == NULL) return XSTDNON;
    if (nSize == 0 || nPosit >= pBuffer->nUsed) return XSTDNON;
    // As in Terminate, this has to be read before nUsed shrinks.
    size_t nWritable = XByteBuffer_WritableSize(pBuffer);

    // Subtracting from nUsed, rather than adding nPosit and nSize, keeps a huge nSize from
    // wrapping.
    if (nSize >= pBuffer->nUsed - nPosit) {
        pBuffer->nUsed = nPosit;
    } else {
        size_t nTail = pBuffer->nUsed - nPosit - nSize;
        memmove(pBuffer->pData + nPosit, pBuffer->pData + nPosit + nSize, nTail);
        pBuffer->nUsed -= nSize;
    }

    if (pBuffer->nUsed < nWritable) pBuffer->pData[pBuffer->nUsed] = '\0';
    return (int)pBuffer->nUsed;
}

// Removes the range and then trims an owned block to the data plus its terminator, so each call
// may reallocate. Consume is the cheaper way to drop bytes from the front of a stream.
int XByteBuffer_Delete(xbyte_buffer_t *pBuffer, size_t nPosit, size_t nSize) {
    if (pBuffer == NULL) return XSTDERR;
    XByteBuffer_Remove(pBuffer, nPosit, nSize);
    if (XByteBuffer_Resize(pBuffer, pBuffer->nUsed + 1) > 0 && !XByteBuffer_IsBorrowed(pBuffer))
        pBuffer->pData[pBuffer->nUsed] = '\0';
    return pBuffer->nStatus;
}

int XByteBuffer_Advance(xbyte_buffer_t *pBuffer, size_t nSize) {
    if (pBuffer == NULL) return XSTDERR;
    XByteBuffer_Delete(pBuffer, 0, nSize);
    return (int)pBuffer->nUsed;
}

// Drops bytes from the front by moving pData forward instead of copying. Pointers taken from pData
// earlier may be stale afterwards, and pData must not be passed to free by a caller. Returns the
// bytes left.
int XByteBuffer_Consume(xbyte_buffer_t *pBuffer, size_t nSize) {
    if (pBuffer == NULL) return XSTDERR;
    if (pBuffer->pData == NULL || nSize == 0) return (int)pBuffer->nUsed;
    if (XByteBuffer_IsBorrowed(pBuffer)) return XByteBuffer_Remove(pBuffer, 0, nSize);

    if (nSize >= pBuffer->nUsed) {
        pBuffer->pData -= pBuffer->nOffset;
        pBuffer->nSize += pBuffer->nOffset;
        pBuffer->nOffset = 0;
        pBuffer->nUsed = 0;
        pBuffer->pData[0] = '\0';
        return 0;
    }

    // Capacity falls by as much as the offset rises, so their sum stays the size of the block.
    // Fewer bytes than nUsed are taken here, so the capacity stays above 0 and the buffer does not
    // turn into a borrowed one.
    pBuffer->pData += nSize;
    pBuffer->nSize -= nSize;
    pBuffer->nUsed -= nSize;
    pBuffer->nOffset += nSize;
    /* Each byte is moved at most once per halving, so consuming a backlog costs linear time overall. */
    if (pBuffer->nOffset > (pBuffer->nSize + pBuffer->nOffset) / 2) XByteBuffer_Rewind(pBuffer);
    return (int)pBuffer->nUsed;
}

// Returns 0 for an index out of range, which looks the same as a stored zero byte.
uint8_t XByteBuffer_GetByte(xbyte_buffer_t *pBuffer, size_t nIndex) {
    if (pBuffer == NULL || pBuffer->pData == NULL || nIndex >= pBuffer->nUsed) return 0;
    return pBuffer->pData[nIndex];
}

xbool_t XByteBuffer_HasData(xbyte_buffer_t *pBuffer) {
    return (pBuffer != NULL && pBuffer->pData != NULL && pBuffer->nUsed > 0) ? XTRUE : XFALSE;
}

/* The table doubles when full and halves below a quarter used; 0 when it keeps its size. */
static size_t XDataBuffer_NewSize(const xdata_buffer_t *pBuffer) {
    // Four used of 4 slots give 8. One used of 16 gives 8 and, on the next call, 4, where one used
    // is exactly a quarter and the size stays.
    if (pBuffer->nUsed > 0 && pBuffer->nUsed == pBuffer->nSize) return pBuffer->nSize * 2;
    if (pBuffer->nUsed > 0 && (float)pBuffer->nUsed / (float)pBuffer->nSize < 0.25f)
        return pBuffer->nSize / 2;
    return 0;
}

static int XDataBuffer_Resize(xdata_buffer_t *pBuffer) {
    size_t nNewSize = XDataBuffer_NewSize(pBuffer);
    if (nNewSize == 0) return (int)pBuffer->nSize;
    if (nNewSize > SIZE_MAX / sizeof(void *)) return XSTDERR;

    void **pData = (void **)realloc(pBuffer->pData, nNewSize * sizeof(void *));
    if (pData == NULL) return XSTDERR;

    // realloc leaves new slots undefined, while Clear passes every slot to the callback, so they
    // must be null.
    if (nNewSize > pBuffer->nSize)
        memset(pData + pBuffer->nSize, 0, (nNewSize - pBuffer->nSize) * sizeof(void *));
    pBuffer->pData = pData;
    pBuffer->nSize = nNewSize;
    return (int)nNewSize;
}

// Allocates nSize null slots. A table of size 0 stays unusable, since Add needs a free slot
// beforehand and growth happens only after an item is stored.
int XDataBuffer_Init(xdata_buffer_t *pBuffer, size_t nSize, int nFixed) {
    if (pBuffer == NULL) return XSTDERR;
    pBuffer->clearCb = NULL;
    pBuffer->nStatus = 0;
    pBuffer->nFixed = nFixed;
    pBuffer->nUsed = 0;
    pBuffer->nSize = 0;
    pBuffer->pData = nSize > 0 ? (void **)calloc(nSize, sizeof(void *)) : NULL;
    if (pBuffer->pData == NULL) return nSize > 0 ? XSTDERR : 0;

    pBuffer->nSize = nSize;
    return (int)nSize;
}

int XDataBuffer_Add(xdata_buffer_t *pBuffer, void *pData) {
    if (pBuffer == NULL || pBuffer->nUsed >= pBuffer->nSize) return XSTDERR;

    size_t nIndex = pBuffer->nUsed++;
    pBuffer->pData[nIndex] = pData;
    // Resizing after the store keeps a slot free for the next call. XSTDINV means the pointer is
    // stored but the table could not be resized; XSTDERR above means it was not stored.
    if (!pBuffer->nFixed && XDataBuffer_Resize(pBuffer) < 0) return XSTDINV;
    return (int)nIndex;
}

// Returns the previous pointer, which the table no longer holds; the clear callback is not run for
// it. Storing null leaves the used count alone.
void *XDataBuffer_Set(xdata_buffer_t *pBuffer, unsigned int nIndex, void *pData) {
    if (pBuffer == NULL || nIndex >= pBuffer->nSize) return NULL;
    void *pOld = pBuffer->pData[nIndex];
    pBuffer->pData[nIndex] = pData;

    /* A slot past the used ones would be outside what Get, Pop and Add see, and Add would write
     * over it; counting up to it keeps the pointer reachable and the count within the table. */
    if (pData != NULL && nIndex >= pBuffer->nUsed) pBuffer->nUsed = (size_t)nIndex + 1;
    return pOld;
}

void *XDataBuffer_Get(xdata_buffer_t *pBuffer, unsigned int nIndex) {
    if (pBuffer == NULL || nIndex >= pBuffer->nUsed) return NULL;
    return pBuffer->pData[nIndex];
}

// Takes the pointer out without calling the clear callback and moves later ones down, so their
// indexes drop by one. A null slot is left in place and gives null.
void *XDataBuffer_Pop(xdata_buffer_t *pBuffer, unsigned int nIndex) {
    if (pBuffer == NULL || nIndex >= pBuffer->nUsed) return NULL;
    void *pData = pBuffer->pData[nIndex];
    if (pData == NULL) return NULL;

    size_t nTail = pBuffer->nUsed - nIndex - 1;
    memmove(pBuffer->pData + nIndex, pBuffer->pData + nIndex + 1, nTail * sizeof(void *));
    pBuffer->pData[--pBuffer->nUsed] = NULL;

    /* The pointer is out either way; a table that could not shrink keeps its old size. */
    if (!pBuffer->nFixed) XDataBuffer_Resize(pBuffer);
    return pData;
}

int XDataBuffer_Realloc(xdata_buffer_t *pBuffer) {
    if (pBuffer == NULL) return XSTDERR;
    return XDataBuffer_Resize(pBuffer);
}

void XDataBuffer_Clear(xdata_buffer_t *pBuffer) {
    if (pBuffer == NULL || pBuffer->pData == NULL) return;

    // Runs over all slots, not just the used ones, so the callback is also called with null and
    // has to accept it.
    for (size_t i = 0; i < pBuffer->nSize; i++) {
        if (pBuffer->clearCb != NULL) pBuffer->clearCb(pBuffer->pData[i]);
        pBuffer->pData[i] = NULL;
    }

    pBuffer->nUsed = 0;
}

void XDataBuffer_Destroy(xdata_buffer_t *pBuffer) {
    if (pBuffer == NULL) return;
    XDataBuffer_Clear(pBuffer);
    free(pBuffer->pData);
    pBuffer->pData = NULL;
    pBuffer->nSize = 0;
}

// Steps to the following slot and wraps at the end: in a ring of 4, slot 3 is followed by 0.
static size_t XRingBuffer_Next(const xring_buffer_t *pRing, size_t nPosit) {
    return nPosit + 1 < pRing->nSize ? nPosit + 1 : 0;
}

// Front and back are equal both when the ring is empty and when it is full, so nUsed is what tells
// the two apart and has to change with every index move.
int XRingBuffer_Init(xring_buffer_t *pRing, size_t nSize) {
    if (pRing == NULL) return 0;
    pRing->nUsed = 0;
    pRing->nFront = 0;
    pRing->nBack = 0;
    pRing->nSize = 0;
    pRing->pData = nSize > 0 ? (xbyte_buffer_t **)calloc(nSize, sizeof(xbyte_buffer_t *)) : NULL;
    if (pRing->pData == NULL) return 0;

    /* A slot whose buffer cannot be made now gets one when data first goes into it. */
    for (size_t i = 0; i < nSize; i++) pRing->pData[i] = XByteBuffer_New(0, 0);
    pRing->nSize = nSize;
    return (int)nSize;
}

// Copies the block into the back slot and returns its length, or 0 when the ring is full and
// nothing was stored.
int XRingBuffer_AddData(xring_buffer_t *pRing, const uint8_t *pData, size_t nSize) {
    if (pRing == NULL || pRing->nUsed >= pRing->nSize) return 0;
    if (pData == NULL || nSize == 0) return 0;

    xbyte_buffer_t **ppSlot = &pRing->pData[pRing->nBack];
    if (*ppSlot == NULL) *ppSlot = XByteBuffer_New(0, 0);
    if (*ppSlot == NULL) return XSTDERR;

    if (XByteBuffer_Add(*ppSlot, pData, nSize) < 0) {
        /* The slot stays free: clearing drops the sticky failure so the next block can use it. */
        XByteBuffer_Clear(*ppSlot);
        return XSTDERR;
    }

    // The slot is counted only after the copy has succeeded, so readers never meet a half-made
    // entry.
    pRing->nBack = XRingBuffer_Next(pRing, pRing->nBack);
    pRing->nUsed++;
    return (int)(*ppSlot)->nUsed;
}

int XRingBuffer_AddDataAdv(xring_buffer_t *pRing, const uint8_t *pData, size_t nSize) {
    if (pRing == NULL) return 0;
    if (pData == NULL || nSize == 0) return 0;
    // A full ring gives up its oldest block to make room. With size 0 there is nothing to drop,
    // and AddData then returns 0.
    if (pRing->nUsed >= pRing->nSize) XRingBuffer_Advance(pRing);
    return XRingBuffer_AddData(pRing, pData, nSize);
}

// Lends a pointer to the front block without removing it. It is valid only until Pop, Advance or
// another call clears that slot.
int XRingBuffer_GetData(xring_buffer_t *pRing, uint8_t **pData, size_t *pSize) {
    if (pRing == NULL || pRing->nUsed == 0) return 0;
    xbyte_buffer_t *pSlot = pRing->pData[pRing->nFront];
    if (pSlot == NULL) return 0;

    if (pData != NULL) *pData = pSlot->pData;
    if (pSize != NULL) *pSize = pSlot->nSize;
    return XSTDOK;
}

int XRingBuffer_Pop(xring_buffer_t *pRing, uint8_t *pData, size_t nSize) {
    if (pRing == NULL || pRing->nUsed == 0) return 0;
    xbyte_buffer_t *pSlot = pRing->pData[pRing->nFront];
    size_t nCopy = 0;

    if (pSlot != NULL) {
        if (pData != NULL && pSlot->pData != NULL) {
            nCopy = XSTD_MIN(pSlot->nSize, nSize);
            memcpy(pData, pSlot->pData, nCopy);
        }
        // Clearing frees the slot's block, so bytes that did not fit the caller's memory are gone,
        // and with a null pData the call simply discards the entry. The empty slot is then ready
        // for AddData, which appends.
        XByteBuffer_Clear(pSlot);
    }

    pRing->nFront = XRingBuffer_Next(pRing, pRing->nFront);
    pRing->nUsed--;
    return (int)nCopy;
}

void XRingBuffer_Advance(xring_buffer_t *pRing) {
    if (pRing == NULL || pRing->nUsed == 0) return;
    xbyte_buffer_t *pSlot = pRing->pData[pRing->nFront];
    if (pSlot != NULL) XByteBuffer_Clear(pSlot);

    pRing->nFront = XRingBuffer_Next(pRing, pRing->nFront);
    pRing->nUsed--;
}

// Moves only the indexes and the count, for a caller that fills or drains slots itself. A slot
// passed over at the front keeps its bytes, so the caller clears it before AddData appends there
// again.
size_t XRingBuffer_Update(xring_buffer_t *pRing, int nAdd) {
    if (pRing == NULL) return 0;

    if (nAdd && pRing->nUsed < pRing->nSize) {
        pRing->nBack = XRingBuffer_Next(pRing, pRing->nBack);
        pRing->nUsed++;
    } else if (!nAdd && pRing->nUsed > 0) {
        pRing->nFront = XRingBuffer_Next(pRing, pRing->nFront);
        pRing->nUsed--;
    }

    return pRing->nUsed;
}

void XRingBuffer_Reset(xring_buffer_t *pRing) {
    if (pRing == NULL) return;

    // Frees the slot buffers and leaves null slots; AddData makes a new buffer when it next
    // reaches one, so the ring stays usable at the same size.
    for (size_t i = 0; pRing->pData != NULL && i < pRing->nSize; i++) XByteBuffer_Free(&pRing->pData[i]);

    pRing->nUsed = 0;
    pRing->nFront = 0;
    pRing->nBack = 0;
}

void XRingBuffer_Destroy(xring_buffer_t *pRing) {
    if (pRing == NULL) return;
    // Has to run before the table is freed, as it walks the slots.
    XRingBuffer_Reset(pRing);
    free(pRing->pData);
    pRing->pData = NULL;
    pRing->nSize = 0;
}
