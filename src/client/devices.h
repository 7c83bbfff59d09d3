/*
 * The device list: a text file of "name  id" lines that lets the user reach a device by a short
 * name. In memory it is a string-keyed map (64 slots) whose keys and values are heap copies owned
 * by the map; give the map Corvalinth_ClearDevicePair as its clear callback.
 */
#ifndef CORVALINTH_DEVICES_H
#define CORVALINTH_DEVICES_H

#include "data/map.h"
#include "sys/xfs.h"
#include "xstd.h"

#define CORVALINTH_DEVICE_FIELD_MAX 256
#define CORVALINTH_DEVICE_LINE_MAX 2048

/* Adds every valid line of the file, a later line for a name replacing an earlier one. A line with
 * more than two fields (a name with blanks saved by an older version) is no pair of ours: it is
 * left out, said, and kept as it is by the next write. True when the map holds at least one
 * device afterwards; a missing file is no error. */
xbool_t Corvalinth_Devices_Load(xmap_t *pDevices, const char *pPath);
/* Copies the id of the named device, bounded to nSize. False for an unknown name or an empty id. */
xbool_t Corvalinth_Devices_Search(xmap_t *pDevices, const char *pName, char *pDeviceID, size_t nSize);
/* Why the pair cannot be held by the list (a field that is empty, holds white space, which
 * separates the fields of a line, or is 256 bytes or longer), or null when it can. */
const char *Corvalinth_Devices_Refusal(const char *pName, const char *pDeviceID);
/* Adds a copy of the pair. A pair the list cannot hold is refused with its reason; an existing
 * name is replaced only with bReplace, otherwise it is refused with the duplicate error. */
xbool_t Corvalinth_Devices_Add(xmap_t *pDevices, const char *pName, const char *pDeviceID, xbool_t bReplace);
/* Writes the whole map to a temporary file beside the list and renames it over the list, so the
 * old list stays whole unless every line was written; lines of the old list that Load left out
 * come first, as they were. False for an empty map or any failure. */
xbool_t Corvalinth_Devices_Write(xmap_t *pDevices, const char *pPath);
/* Map iteration step of writing: one "%s  %s\n" line to the open file (pCtx); 1, or -1. */
int Corvalinth_Devices_WriteIt(xmap_pair_t *pPair, void *pCtx);
/* Clear callback: frees the key and the value and clears both pointers. */
void Corvalinth_ClearDevicePair(xmap_pair_t *pPair);

#endif /* CORVALINTH_DEVICES_H */
