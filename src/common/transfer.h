/*
 * The file transfer engine shared by both ends: "file" messages start, chunk (one per 64 KiB),
 * end (with the SHA-256 of the content), ack and cancel. An inbound file is written under a
 * private temporary name beside its target and takes its bare name (never replacing a file) only
 * once every announced chunk arrived, no more than announced, and the hash matched, its data on
 * the device before the name and the name before the acknowledgement. On any failure before that,
 * a cancel or the end of the record it is deleted; a verified file whose name cannot be given stays
 * under the private one. The outbound side sends one chunk per SendNext
 * call. The file is written, read and hashed on a thread of the transfer's own (transfer_io.h); a
 * write that fails there fails the transfer at the next chunk or at its end. The engine sends
 * through a callback and knows nothing about encryption or transport. One transfer per record:
 * inbound chunk, end and cancel apply to the current one whatever their "transferId" says.
 */
#ifndef CORVALINTH_TRANSFER_H
#define CORVALINTH_TRANSFER_H

#include "crypt/sha256.h"
#include "data/json.h"
#include "protocol.h"
#include "sys/xfs.h"
#include "xstd.h"

#define CORVALINTH_TRANSFER_CHUNK_SIZE 65536
#define CORVALINTH_TRANSFER_ID_SIZE 32
#define CORVALINTH_TRANSFER_NAME_SIZE 256
/* Bytes of a name's end kept when it is shortened, so that its extension still shows. */
#define CORVALINTH_TRANSFER_NAME_TAIL 48
#define CORVALINTH_TRANSFER_PATH_SIZE 4096
#define CORVALINTH_TRANSFER_HEX_SIZE 65
#define CORVALINTH_TRANSFER_FAILURE_SIZE 128

typedef enum {
    XTRANSFER_STATE_IDLE = 0,
    XTRANSFER_STATE_SENDING = 1,
    XTRANSFER_STATE_RECEIVING = 2,
    XTRANSFER_STATE_DONE = 3,
    XTRANSFER_STATE_ERROR = 4,
    XTRANSFER_STATE_CANCELLED = 5
} corvalinth_transfer_state_t;

/* Sends one message; the engine frees the header after the call. Negative on failure. */
typedef int (*corvalinth_file_send_fn)(xjson_obj_t *pHeader, const uint8_t *pPayload, size_t nLength,
                                       void *pCtx);

typedef struct xfile_transfer_ {
    corvalinth_transfer_state_t eState;
    char sId[CORVALINTH_TRANSFER_ID_SIZE];
    char sName[CORVALINTH_TRANSFER_NAME_SIZE];
    char sPath[CORVALINTH_TRANSFER_PATH_SIZE];
    /* Inbound: the private name the content is written under until its hash is verified. */
    char sTempPath[CORVALINTH_TRANSFER_PATH_SIZE];
    xfile_t *pFile; /* destination (inbound) or source (outbound); null when none is open */
    uint64_t nSize;
    uint32_t nTotalChunks;
    uint32_t nCurrentChunk; /* chunks done, also the index of the next one */
    uint64_t nBytesXferred;
    size_t nChunkSize;
    xsha256_t sha256Ctx; /* the file thread's while pIO runs */
    uint8_t sha256[XSHA256_DIGEST_SIZE];
    /* The thread that writes (inbound) or reads ahead (outbound) pFile; null when none runs. */
    struct corvalinth_transfer_io_ *pIO;
    /* Why the transfer failed, in words for its user ("No space left on device"); empty otherwise.
     * Once DONE: why the verified file could not take its name, when sSavedAs is set. */
    char sFailure[CORVALINTH_TRANSFER_FAILURE_SIZE];
    /* Once DONE: the path the verified file stayed under because its own name could not be given
     * (it is never deleted then); empty when it took its name. */
    char sSavedAs[CORVALINTH_TRANSFER_PATH_SIZE];
    /* The name of a file still arriving that the last start ended unfinished; empty otherwise.
     * Whoever tells the user of it clears it. */
    char sReplaced[CORVALINTH_TRANSFER_NAME_SIZE];
    /* Chunks that came while nothing was being received (the rest of a refused or failed file),
     * counted since the last start, end or cancel and logged as one line then. */
    uint32_t nPassedChunks;
} corvalinth_transfer_t;

void Corvalinth_Transfer_Init(corvalinth_transfer_t *pTransfer);

/* Closes the file (deleting a partially received one) and resets the record. */
void Corvalinth_Transfer_Destroy(corvalinth_transfer_t *pTransfer);

xbool_t Corvalinth_Transfer_IsActive(const corvalinth_transfer_t *pTransfer);
xbool_t Corvalinth_Transfer_IsDone(const corvalinth_transfer_t *pTransfer);

/* Inbound start into a directory ("." when empty). The name must be a bare file name: valid UTF-8
 * with no slash, no backslash, not "." or "..", and no C0, DEL, C1 or bidirectional control code
 * point; the id at most 31 letters, digits, '-' or '_'; the size must fit the announced chunks. An
 * existing file or link at the target is never opened or replaced. A start that is taken ends the
 * file still arriving, if any (its name goes to sReplaced). */
XSTATUS Corvalinth_Transfer_HandleStart(corvalinth_transfer_t *pTransfer, corvalinth_pkg_t *pPkg,
                                        const char *pDir);
XSTATUS Corvalinth_Transfer_HandleStartPath(corvalinth_transfer_t *pTransfer, corvalinth_pkg_t *pPkg,
                                            const char *pPath);
XSTATUS Corvalinth_Transfer_HandleChunk(corvalinth_transfer_t *pTransfer, corvalinth_pkg_t *pPkg);
/* A verified end syncs the file's data, gives the file its name (a second name, else a rename that
 * replaces nothing), syncs the directory, and only then acknowledges it and sets DONE. When no way
 * gives the name, the file stays under its private name (sSavedAs, with the reason in sFailure)
 * and is acknowledged all the same: verified content is never deleted. */
XSTATUS Corvalinth_Transfer_HandleEnd(corvalinth_transfer_t *pTransfer, corvalinth_pkg_t *pPkg,
                                      corvalinth_file_send_fn fnSend, void *pCtx);
XSTATUS Corvalinth_Transfer_HandleCancel(corvalinth_transfer_t *pTransfer);

/* Starts an outbound transfer of a regular file and sends its start message. A transfer still in
 * the record is ended first, as a new inbound start does. */
XSTATUS Corvalinth_Transfer_Send(corvalinth_transfer_t *pTransfer, const char *pPath,
                                 corvalinth_file_send_fn fnSend, void *pCtx);

/* 0 when not sending; 1 when one chunk or the end message went out; -1 on failure. */
XSTATUS Corvalinth_Transfer_SendNext(corvalinth_transfer_t *pTransfer, corvalinth_file_send_fn fnSend,
                                     void *pCtx);

/* Helpers for log lines and checks. */
const char *Corvalinth_Transfer_StateToString(corvalinth_transfer_state_t eState);
const char *Corvalinth_Transfer_GetId(const corvalinth_transfer_t *pTransfer);
const char *Corvalinth_Transfer_GetPath(const corvalinth_transfer_t *pTransfer);
const char *Corvalinth_Transfer_GetName(const corvalinth_transfer_t *pTransfer);
/* "%08x%04x%04x": seconds, rand() and a process-wide counter (incremented before use). */
void Corvalinth_Transfer_GenerateId(char *pId, size_t nSize);
void Corvalinth_Transfer_SHA256ToHex(const uint8_t *pDigest, char *pHex, size_t nSize);
xbool_t Corvalinth_Transfer_IsSHA256Hex(const char *pHex);
/* A valid UTF-8 name shortened to at most nMax bytes for showing: whole when it fits, else its
 * head and its last nTail bytes around an ellipsis, both cut between characters, so that its end
 * (the extension) still shows. */
void Corvalinth_Transfer_ShortName(char *pOut, size_t nSize, const char *pName, size_t nMax, size_t nTail);
/* Creates the destination as a new owner-only file; -1 (errno set) when anything exists there. */
XSTATUS Corvalinth_Transfer_OpenDestination(corvalinth_transfer_t *pTransfer, const char *pPath);

#endif /* CORVALINTH_TRANSFER_H */
