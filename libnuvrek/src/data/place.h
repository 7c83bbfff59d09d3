/*
 * The one insertion primitive of the byte containers (the byte buffer and the string object),
 * internal to them: each describes itself in an xplace_t and XPlace_Bytes owns the aliasing, the
 * growth call, the moved tail and the terminator. The container keeps its sticky status: on -1 it
 * marks itself failed, whatever the cause.
 */
#ifndef NUVREK_PLACE_H
#define NUVREK_PLACE_H

#include "xstd.h"

/* Makes room for nExtra bytes after the data (the terminator among them). Returns the data's
 * start, which the growth may have moved, or NULL when the container cannot grow. */
typedef uint8_t *(*xplace_room_fn)(void *pOwner, size_t nExtra);

typedef struct XPlace {
    void *pOwner; /* the container, handed to fnRoom */
    xplace_room_fn fnRoom;
    const uint8_t *pBlock; /* the memory the growth may move or free; null when nothing is owned */
    size_t nBlockSize;     /* bytes of pBlock an argument may point into */
    size_t *pUsed;         /* the container's data length, advanced on success */
    size_t nReserve;       /* bytes past the data the container must always be able to count */
} xplace_t;

/* Puts nSize bytes at nPosit (at most *pUsed), moving the tail up and terminating the data. pData
 * may point into the container itself. Returns the new length, or -1 when the length would leave
 * less than nReserve of SIZE_MAX, when a copy of aliased bytes cannot be made or when fnRoom fails. */
int XPlace_Bytes(const xplace_t *pPlace, size_t nPosit, const uint8_t *pData, size_t nSize);

#endif /* NUVREK_PLACE_H */
