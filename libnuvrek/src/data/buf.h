/*
 * Growable byte buffer. After every append the byte at nUsed is 0, so a buffer of text reads as a
 * zero-terminated text. A capacity of 0 with data marks borrowed memory, which the buffer never
 * grows or releases. An allocation failure is sticky: appends refuse until the buffer is cleared,
 * reset or initialised again, so a run of appends can be checked once at the end.
 */
#ifndef NUVREK_BUF_H
#define NUVREK_BUF_H

#include "xstd.h"

#define XBYTE_BUFFER_READ_CHUNK 4096

/* The string object appends through XByteBuffer_AddStr; its full record is in xstring.h. */
typedef struct XString xstring_t;

typedef struct XByteBuffer {
    uint8_t *pData;  /* the data; null without storage */
    size_t nSize;    /* capacity of the owned block; 0 with data: borrowed */
    size_t nUsed;    /* data bytes */
    uint16_t nAlloc; /* the record came from XByteBuffer_New and goes with XByteBuffer_Free */
    uint16_t nFast;  /* every growth request is doubled */
    int nStatus;     /* 1 in use, 0 emptied or cleared, -1 an allocation failed (sticky) */
    size_t nOffset;  /* bytes consumed from the front of the owned block before pData */
} xbyte_buffer_t;

/* Status 1, no data; with nSize > 0 allocates nSize bytes (twice in fast mode) and returns the
 * capacity. 0 for nSize 0; -1 (status -1) when the allocation fails. */
int XByteBuffer_Init(xbyte_buffer_t *pBuffer, size_t nSize, int nFastAlloc);
/* Heap record prepared as by XByteBuffer_Init; null when an allocation fails. */
xbyte_buffer_t *XByteBuffer_New(size_t nSize, int nFastAlloc);
/* Releases owned storage (never borrowed data); the buffer stays usable with status 0. */
void XByteBuffer_Clear(xbyte_buffer_t *pBuffer);
/* Clears the buffer; a record from XByteBuffer_New is released and *pBuffer set to null. */
void XByteBuffer_Free(xbyte_buffer_t **pBuffer);
/* Empties the buffer and keeps its storage. */
void XByteBuffer_Reset(xbyte_buffer_t *pBuffer);
/* Sets the capacity to exactly nSize (0 clears); returns the capacity or -1. Borrowed data never grows. */
int XByteBuffer_Resize(xbyte_buffer_t *pBuffer, size_t nSize);

/* Borrows pData; storage owned before is not released. Returns nSize; -2 for a null buffer. */
int XByteBuffer_SetData(xbyte_buffer_t *pBuffer, uint8_t *pData, size_t nSize);
/* Borrows the data of pSrc; returns its used length; -2 for null arguments. */
int XByteBuffer_Set(xbyte_buffer_t *pBuffer, xbyte_buffer_t *pSrc);
/* Releases owned storage and takes the heap block pData of nSize bytes as owned; returns nSize. */
int XByteBuffer_OwnData(xbyte_buffer_t *pBuffer, uint8_t *pData, size_t nSize);
/* Releases owned storage and moves the storage of pSrc in, leaving pSrc empty; returns the capacity. */
int XByteBuffer_Own(xbyte_buffer_t *pBuffer, xbyte_buffer_t *pSrc);
/* Heap copy of nLength bytes followed by a zero byte; null for no input. */
uint8_t *XByteData_Dup(const uint8_t *pBuff, size_t nLength);

/* Appends; returns the new used length, 0 for no data, -1 when growth fails or the status is negative. */
int XByteBuffer_Add(xbyte_buffer_t *pBuffer, const uint8_t *pData, size_t nSize);
int XByteBuffer_AddByte(xbyte_buffer_t *pBuffer, uint8_t nByte);
/* Appends a formatted text; an empty text or a failure sets the status to -1 and returns -1. */
int XByteBuffer_AddFmt(xbyte_buffer_t *pBuffer, const char *pFmt, ...) __attribute__((format(printf, 2, 3)));
/* Appends the used bytes of pSrc; returns the destination's status, -1 for an empty source. */
int XByteBuffer_AddBuff(xbyte_buffer_t *pBuffer, xbyte_buffer_t *pSrc);
/* Appends the text of a string object; 0 when it has no text or length 0. */
int XByteBuffer_AddStr(xbyte_buffer_t *pBuffer, xstring_t *pStr);
/* Inserts at nPosit (appends at or past the end); returns the new used length. */
int XByteBuffer_Insert(xbyte_buffer_t *pBuffer, size_t nPosit, const uint8_t *pData, size_t nSize);
/* Makes the capacity at least nUsed + nSize (twice in fast mode); returns the capacity. */
int XByteBuffer_Reserve(xbyte_buffer_t *pBuffer, size_t nSize);
/* Makes room for a zero byte after the data and writes it; returns the used length. */
int XByteBuffer_NullTerm(xbyte_buffer_t *pBuffer);
/* Cuts the used length to min(nPosit, nUsed) and terminates there when that byte is the buffer's
 * own; 1, or -1 when there is no data. */
int XByteBuffer_Terminate(xbyte_buffer_t *pBuffer, size_t nPosit);
/* Appends standard input until its end; returns the final used length, -1 for a null buffer. */
int XByteBuffer_ReadStdin(xbyte_buffer_t *pBuffer);

/* Removes nSize bytes at nPosit keeping the capacity; returns the new used length. */
int XByteBuffer_Remove(xbyte_buffer_t *pBuffer, size_t nPosit, size_t nSize);
/* Removes, then shrinks the capacity to exactly nUsed + 1; returns the status. */
int XByteBuffer_Delete(xbyte_buffer_t *pBuffer, size_t nPosit, size_t nSize);
/* Drops nSize consumed bytes from the front and shrinks to fit; returns the remaining used length. */
int XByteBuffer_Advance(xbyte_buffer_t *pBuffer, size_t nSize);
/* Drops nSize bytes from the front by moving the start of the data: the remaining bytes are moved
 * down only once the consumed part passes half of the block, and not at all when the buffer empties.
 * The capacity left after the data shrinks accordingly until then. Borrowed data is removed in
 * place. Returns the remaining used length. */
int XByteBuffer_Consume(xbyte_buffer_t *pBuffer, size_t nSize);
/* The byte at nIndex, 0 beyond the used length. */
uint8_t XByteBuffer_GetByte(xbyte_buffer_t *pBuffer, size_t nIndex);
/* 1 when the buffer has data and a non-zero used length. */
xbool_t XByteBuffer_HasData(xbyte_buffer_t *pBuffer);

/*
 * Data buffer: a table of pointers. Unless fixed it doubles when the last slot is taken and halves
 * when less than a quarter of it is used. The pointers are the caller's; the table passes them to
 * its clear callback, when one is set, on clear and destroy.
 */
typedef void (*xdata_clear_cb_t)(void *pData);

typedef struct XDataBuffer {
    xdata_clear_cb_t clearCb; /* optional */
    void **pData;             /* the pointer slots */
    size_t nSize;             /* slots */
    size_t nUsed;             /* slots in use: 0 to nUsed - 1 */
    int nStatus;
    int nFixed; /* the table never changes size */
} xdata_buffer_t;

/* nSize null slots; returns nSize, or -1 (size 0) when the table cannot be allocated. */
int XDataBuffer_Init(xdata_buffer_t *pBuffer, size_t nSize, int nFixed);
/* Stores the pointer in the next slot and returns its index; -1 when every slot is used, -2 when
 * the table could not grow afterwards (the pointer stays stored). */
int XDataBuffer_Add(xdata_buffer_t *pBuffer, void *pData);
/* Puts a pointer into a slot below nSize and returns the one it held (now the caller's). Filling a
 * slot at or past nUsed makes that slot the last one used; null for an index out of the table. */
void *XDataBuffer_Set(xdata_buffer_t *pBuffer, unsigned int nIndex, void *pData);
/* The pointer in slot nIndex below nUsed, else null. */
void *XDataBuffer_Get(xdata_buffer_t *pBuffer, unsigned int nIndex);
/* Takes a non-null pointer out of a used slot, moving the later ones down; null otherwise. */
void *XDataBuffer_Pop(xdata_buffer_t *pBuffer, unsigned int nIndex);
/* Applies the resize rule now; returns the slot count, -1 on failure (the old table stays). */
int XDataBuffer_Realloc(xdata_buffer_t *pBuffer);
/* Hands every slot (null ones too) to the clear callback when set, nulls the slots, used 0. */
void XDataBuffer_Clear(xdata_buffer_t *pBuffer);
/* Clears, then releases the table. */
void XDataBuffer_Destroy(xdata_buffer_t *pBuffer);

/*
 * Ring buffer: a fixed number of byte buffers used first in, first out. Each added block goes into
 * the slot at nBack; the oldest block is at nFront. A full ring refuses data unless the caller
 * asks for the oldest block to be dropped.
 */
typedef struct XRingBuffer {
    xbyte_buffer_t **pData; /* one byte buffer per slot; a slot may have none */
    size_t nUsed;           /* slots holding data */
    size_t nSize;           /* slots */
    size_t nFront;          /* slot of the oldest data */
    size_t nBack;           /* slot the next data goes to */
} xring_buffer_t;

/* nSize slots, each with an empty byte buffer; returns nSize, 0 when the table cannot be allocated. */
int XRingBuffer_Init(xring_buffer_t *pRing, size_t nSize);
/* Stores a block; returns its length, 0 when the ring is full or the data empty, -1 when the
 * block cannot be stored (the ring is unchanged and accepts the next block). */
int XRingBuffer_AddData(xring_buffer_t *pRing, const uint8_t *pData, size_t nSize);
/* The same, but a full ring first drops its oldest block. */
int XRingBuffer_AddDataAdv(xring_buffer_t *pRing, const uint8_t *pData, size_t nSize);
/* The oldest block and the capacity of its buffer (data and terminator); 1, or 0 when none. */
int XRingBuffer_GetData(xring_buffer_t *pRing, uint8_t **pData, size_t *pSize);
/* Copies up to nSize bytes of the oldest block (its data and terminator) into pData and drops the
 * block; returns the bytes copied, 0 for an empty ring. */
int XRingBuffer_Pop(xring_buffer_t *pRing, uint8_t *pData, size_t nSize);
/* Drops the oldest block; nothing for an empty ring. */
void XRingBuffer_Advance(xring_buffer_t *pRing);
/* Moves nBack (nAdd non-zero) or nFront on by one and adjusts the count; returns the count. A full
 * ring has no back slot to claim and an empty one no front slot to give up: both stay as they are. */
size_t XRingBuffer_Update(xring_buffer_t *pRing, int nAdd);
/* Releases every slot's buffer; positions and count 0. */
void XRingBuffer_Reset(xring_buffer_t *pRing);
/* Resets, then releases the table. */
void XRingBuffer_Destroy(xring_buffer_t *pRing);

#endif /* NUVREK_BUF_H */
