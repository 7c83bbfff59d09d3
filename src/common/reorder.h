/*
 * Sealed packets of one direction put back into their sender's order. After the login the two
 * ends move their traffic between the relay and a direct data channel; each path keeps its own
 * order, but a packet sent on the new path can overtake the last ones still on the old path. The
 * receiver therefore opens every sealed packet here: the next counter ("cc" one above the highest
 * accepted) is handed on at once, a later one is held until the ones before it have arrived, and a
 * counter already accepted is refused as a replay. A gap that stays open for the hold time (a
 * packet that will never come, such as a counter the sender skipped after a failed send) is passed
 * over, so a held packet is never kept for ever.
 */
#ifndef CORVALINTH_REORDER_H
#define CORVALINTH_REORDER_H

#include "data/buf.h"
#include "e2e.h"
#include "protocol.h"
#include "xstd.h"

#define CORVALINTH_REORDER_HOLD_MS 1000
#define CORVALINTH_REORDER_MAX_PACKETS 4096
#define CORVALINTH_REORDER_MAX_BYTES (32u << 20)

/* A gap passed over: the counters nFrom to nTo (both included) never arrived. */
typedef void (*corvalinth_reorder_gap_cb)(uint32_t nFrom, uint32_t nTo, void *pCtx);

typedef struct corvalinth_reorder_ {
    void *pHeld; /* the held packets, owned; null when none were ever held */
    /* Told of each gap passed over instead of the warning line, so an end whose user must learn of
     * it can say it where it will be seen; null: the warning goes to the log. */
    corvalinth_reorder_gap_cb gapCb;
    void *pGapCtx;
} corvalinth_reorder_t;

void Corvalinth_Reorder_Init(corvalinth_reorder_t *pReorder);
/* Wipes and frees every held packet. */
void Corvalinth_Reorder_Clear(corvalinth_reorder_t *pReorder);

/* What Corvalinth_Reorder_Open made of a packet. */
#define CORVALINTH_REORDER_HANDED 1   /* next in order: pInner holds it, its counter is accepted */
#define CORVALINTH_REORDER_HELD 0     /* ahead of its turn: held until the packets before it arrive */
#define CORVALINTH_REORDER_COPY 2     /* a copy of one already accepted or held: dropped */
#define CORVALINTH_REORDER_REFUSED -1 /* it does not open or carries no counter */
#define CORVALINTH_REORDER_FULL -2    /* it would be held, but the hold is full */
/* It opens but holds no valid packet (a cut body, a header that does not parse); a counter its
 * header names is taken, as for CORVALINTH_REORDER_HANDED, when it is the next one. */
#define CORVALINTH_REORDER_INVALID -3

/* Opens the parsed "encrypted" packet pOuter with the receive keys of pE2E into pInner, whose
 * storage may be kept from packet to packet (its earlier content is replaced), and says what became
 * of it (CORVALINTH_REORDER_*). When it is handed on and pParsed is set, pParsed holds the inner
 * packet parsed (pointing into pInner; release it with Corvalinth_Package_Clear before pInner
 * changes), so the caller needs no second parse. A copy is no attack worth refusing: it opened
 * under the session's keys, so it is the peer's own packet, sent again when a path was given up
 * while the peer might not have had it; handing it on twice is what must not happen.
 * Except when handed on, pInner is left empty and wiped, and pParsed (when set) holds nothing.
 * *pSessionId receives the outer session id of the packet handed on. */
int Corvalinth_Reorder_Open(corvalinth_reorder_t *pReorder, corvalinth_e2e_t *pE2E,
                            const corvalinth_pkg_t *pOuter, xbyte_buffer_t *pInner, corvalinth_pkg_t *pParsed,
                            uint32_t *pSessionId, uint64_t nNowMs);

/* The next held packet that may go on: the one right after the highest accepted, or, when the
 * oldest held one has waited CORVALINTH_REORDER_HOLD_MS, the lowest held (passing the gap).
 * 1 with pInner and *pSessionId filled, 0 when none is ready. */
int Corvalinth_Reorder_Next(corvalinth_reorder_t *pReorder, corvalinth_e2e_t *pE2E, xbyte_buffer_t *pInner,
                            uint32_t *pSessionId, uint64_t nNowMs);

/* Number of packets held. */
size_t Corvalinth_Reorder_Held(const corvalinth_reorder_t *pReorder);

#endif /* CORVALINTH_REORDER_H */
