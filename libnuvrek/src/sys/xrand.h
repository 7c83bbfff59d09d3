/*
 * Random bytes from the operating system's cryptographic generator, for IVs, nonces and filler
 * that an attacker must not predict (the runtime's rand() is not such a generator).
 */
#ifndef NUVREK_XRAND_H
#define NUVREK_XRAND_H

#include "xstd.h"

/* Fills nSize bytes: 1, -2 for a null buffer, -1 when the generator fails. */
XSTATUS XRand_Bytes(uint8_t *pBuffer, size_t nSize);

/* As XRand_Bytes, for the small draws made per message (mask keys): the bytes come from a reserve
 * of the calling thread that is refilled from the generator 4 KiB at a time, so a draw costs no
 * system call of its own. A forked child starts with an empty reserve, so parent and child never
 * hand out the same bytes. Draws above XRAND_TAKE_MAX go to the generator directly. */
#define XRAND_TAKE_MAX 256
XSTATUS XRand_Take(uint8_t *pBuffer, size_t nSize);

#endif /* NUVREK_XRAND_H */
