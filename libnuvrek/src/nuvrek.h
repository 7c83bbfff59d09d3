/* One include for the Nuvrek core: shared definitions, version, memory, locks and containers. */
#ifndef NUVREK_H
#define NUVREK_H

#include "xstd.h"
#include "xver.h"

#include "sys/pool.h"
#include "sys/sync.h"

#include "data/array.h"
#include "data/buf.h"
#include "data/hash.h"
#include "data/list.h"
#include "data/map.h"
#include "data/str.h"

#endif /* NUVREK_H */
