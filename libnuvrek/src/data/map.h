/*
 * String-keyed hash map: open addressing with linear probing over one table of pairs, keys hashed
 * with 32-bit FNV-1a. The map stores the caller's key pointer and never copies or frees keys or
 * values; the clear callback is where an owner releases them. Iteration follows slot order, which
 * is the order in which JSON members and HTTP headers are written, and changes whenever the table
 * grows or is rebuilt.
 */
#ifndef NUVREK_MAP_H
#define NUVREK_MAP_H

#include "sys/pool.h"
#include "xstd.h"

#define XMAP_INITIAL_SIZE 64
#define XMAP_MAX_SIZE 0x7FFFFFFE

/* Result codes of this module (not XSTATUS). */
#define XMAP_OK 1
#define XMAP_EMPTY 0
#define XMAP_ENOMEM -2
#define XMAP_FULL -3
#define XMAP_EINVALID -4
#define XMAP_MISSING -5
#define XMAP_NOTABLE -6
#define XMAP_EXISTS -7

typedef enum {
    XMAP_PAIR_UNUSED = 0, /* never used since the last rebuild */
    XMAP_PAIR_USED = 1,
    XMAP_PAIR_DELETED = 2, /* tombstone */
} xmap_pair_status_t;

typedef enum {
    XMAP_HASH_FNV = 0,
    XMAP_HASH_MAX = 1, /* hashes the same way */
} xmap_hash_type_t;

typedef struct XMapPair {
    xmap_pair_status_t eStatus;
    uint32_t nHash; /* FNV-1a of pKey when the map's bHashes says so; in what was padding, so a slot
                     * is as large as before and its hash is in the cache line its key pointer is */
    char *pKey;     /* the caller's key, not copied; null in unused and deleted slots */
    void *pData;    /* null in unused and deleted slots */
} xmap_pair_t;

typedef void (*xmap_clear_cb_t)(xmap_pair_t *pPair);
typedef int (*xmap_iterator_t)(xmap_pair_t *pPair, void *pCtx);

typedef struct XMap {
    xmap_hash_type_t eHashType;
    xmap_clear_cb_t clearCb; /* called for every used pair that is removed, reset or destroyed */
    xmap_pair_t *pPairs;     /* the table, null until allocated */
    xpool_t *pPool;          /* optional pool for the table and (XMap_New) the record */
    uint32_t nTableSize;
    uint32_t nDeleted;
    uint32_t nCount;
    xbool_t bAllowUpdate;  /* a put of a present key replaces its value (1) or fails with -7 (0) */
    xbool_t bAlloc;        /* the record came from XMap_New */
    xbool_t bTableInBlock; /* the table lives in another block (a parsed JSON node's): never given back
                            * here, and the map's own from its first growth on */
    xbool_t bHashes;       /* every used slot's nHash is the FNV-1a of its key; 0 when the table
                            * came from elsewhere or a key was set by the caller (XMap_Update),
                            * then keys are compared alone until the next growth or rebuild */
} xmap_t;

/* Prepares a map with nSize zeroed slots (none for 0). Returns 1, -2 when the table cannot be
 * allocated, -4 for a null map. */
int XMap_Init(xmap_t *pMap, xpool_t *pPool, uint32_t nSize);
/* Record from the pool or heap, prepared as by XMap_Init; null on allocation failure. */
xmap_t *XMap_New(xpool_t *pPool, uint32_t nSize);

/* Stores pValue under pKey (the pointer is kept, never copied). Grows at 70% load before the
 * lookup, so even a replacement can grow the table. A replacement calls no clear callback: the
 * caller owns the old key and value. Returns 1, -2 when the table cannot grow, -4 for a null map or
 * key, -7 when the key is present and updates are off. */
int XMap_Put(xmap_t *pMap, char *pKey, void *pValue);
int XMap_PutPair(xmap_t *pMap, xmap_pair_t *pPair);

void *XMap_Get(xmap_t *pMap, const char *pKey);
xmap_pair_t *XMap_GetPair(xmap_t *pMap, const char *pKey);
/* The value with *pIndex = its slot; not found: -1; table of size 0: -6; no table: untouched. */
void *XMap_GetIndex(xmap_t *pMap, const char *pKey, int *pIndex);
/* Writes pValue into slot nHash and marks it used; the caller sets the key. */
int XMap_Update(xmap_t *pMap, int nHash, void *pValue);
/* Calls the clear callback and leaves a tombstone. Returns 1, -5 when absent, -6 without table. */
int XMap_Remove(xmap_t *pMap, const char *pKey);
/* Calls itfunc for every used pair in slot order; the first result other than 1 ends the walk and
 * is returned. 1 after a full walk, 0 for a map without pairs, -6 without table. Removing the
 * current pair from the callback is safe. */
int XMap_Iterate(xmap_t *pMap, xmap_iterator_t itfunc, void *pCtx);
/* Clear callback for every used pair; every slot unused again; the table stays. */
void XMap_Reset(xmap_t *pMap);
/* Gives the table (and a record from XMap_New) back; no clear callbacks. */
void XMap_Free(xmap_t *pMap);
/* XMap_Reset, then XMap_Free. */
void XMap_Destroy(xmap_t *pMap);
int XMap_UsedSize(xmap_t *pMap);

/* Home slot of a text: FNV-1a modulo the table size; -6 for size 0. */
int XMap_Hash(xmap_t *pMap, const char *pStr);
int XMap_HashFNV(xmap_t *pMap, const char *pStr);
/* The slot a put of pKey would use; -3 when the table has no room. */
int XMap_GetHash(xmap_t *pMap, const char *pKey);
/* Grows the table to twice its size (64 when there is none), placing the pairs again. */
int XMap_Realloc(xmap_t *pMap);

/* A table of nSize unused slots shared by every map that points at it, for a map that is to have a
 * table of that size but holds no pair yet (a parsed empty JSON object): it reads as an empty table
 * of the map's own, the map never writes or gives it back, and the first put or update gives the
 * map a table of its own of the same size. A map on it has bTableInBlock set. Null for a size above
 * XMAP_SHARED_EMPTY_SLOTS. */
#define XMAP_SHARED_EMPTY_SLOTS 2
xmap_pair_t *XMap_SharedEmpty(uint32_t nSize);

#endif /* NUVREK_MAP_H */
