/*
 * The file side of a transfer, on a thread of its own: an inbound writer hashes and writes the
 * chunks in order behind the event thread, an outbound reader reads and hashes them ahead of it.
 * Both go through a few chunk buffers kept for the whole transfer, so a chunk costs the event
 * thread one copy (inbound) or none (outbound) instead of a hash and a file system call, and the
 * hash runs beside the sealing and the socket work.
 *
 * The hash context belongs to the thread while it runs: the caller reads it only after Stop.
 * The thread starts with SIGINT and SIGTERM blocked, so both always reach the event thread.
 */
#ifndef CORVALINTH_TRANSFER_IO_H
#define CORVALINTH_TRANSFER_IO_H

#include "crypt/sha256.h"
#include "sys/xfs.h"
#include "xstd.h"

/* Chunk buffers per transfer: the most the thread works ahead or falls behind. */
#define CORVALINTH_TRANSFER_IO_SLOTS 4
/* A writer hands every this many bytes it wrote to the device's writeback without waiting. */
#define CORVALINTH_TRANSFER_IO_WRITEBACK (1u << 20)

typedef struct corvalinth_transfer_io_ corvalinth_transfer_io_t;

/* A writer of pFile that hashes every chunk it writes into pSha. Null when it cannot start. */
corvalinth_transfer_io_t *Corvalinth_TransferIO_StartWriter(xfile_t *pFile, xsha256_t *pSha,
                                                            size_t nChunkSize);

/* Copies a chunk of at most the chunk size in for the writer, waiting while every buffer waits to
 * be written. XSTDERR (errno set) once a write failed: nothing more is written then. */
XSTATUS Corvalinth_TransferIO_Put(corvalinth_transfer_io_t *pIO, const uint8_t *pData, size_t nLength);

/* Waits until every chunk put was written and hashed: XSTDOK, or XSTDERR (errno set). */
XSTATUS Corvalinth_TransferIO_Flush(corvalinth_transfer_io_t *pIO);

/* A reader of pFile that reads at most nChunks chunks of nChunkSize ahead, hashing each into pSha
 * before it is handed out. Null when it cannot start. */
corvalinth_transfer_io_t *Corvalinth_TransferIO_StartReader(xfile_t *pFile, xsha256_t *pSha,
                                                            size_t nChunkSize, uint32_t nChunks);

/* The next chunk read, waiting for it: its length, with its bytes in *ppData until Release; 0 when
 * the file or the chunk count ended; -1 (errno set) when a read failed. A read that fails after
 * some bytes gives those bytes first, as one chunk. */
int64_t Corvalinth_TransferIO_Take(corvalinth_transfer_io_t *pIO, const uint8_t **ppData);
/* Gives the chunk from Take back to the reader. */
void Corvalinth_TransferIO_Release(corvalinth_transfer_io_t *pIO);

/* Chunks written, or read and taken, in full so far: the index of the chunk a failure concerns. */
uint32_t Corvalinth_TransferIO_Done(corvalinth_transfer_io_t *pIO);

/* Ends the thread at once (chunks not yet written are dropped), waits for it, and wipes and frees
 * the buffers. Null does nothing. */
void Corvalinth_TransferIO_Stop(corvalinth_transfer_io_t *pIO);

#endif /* CORVALINTH_TRANSFER_IO_H */
