/* Drives the map with put/remove/get/reset operations and checks it against std::unordered_map:
 * every key is found with its value, the counters match the slots, and iteration sees each pair once. */
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "data/map.h"

static int CollectKey(xmap_pair_t *pPair, void *pCtx) {
    std::multiset<std::string> *pSeen = (std::multiset<std::string> *)pCtx;
    pSeen->insert(pPair->pKey);
    return 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize) {
    if (nSize < 1) return 0;
    xmap_t map;
    XMap_Init(&map, NULL, pData[0] % 5); // 0 to 4 slots: the small tables grow soonest
    map.bAllowUpdate = (pData[0] & 0x80) ? 0 : 1;

    // Keys live in a fixed pool of texts so their pointers stay valid for the map's lifetime.
    std::vector<std::string> texts;
    for (int i = 0; i < 64; i++) texts.push_back("k" + std::to_string(i * 7));
    std::unordered_map<std::string, uintptr_t> model;

    for (size_t i = 1; i + 1 < nSize; i += 2) {
        uint8_t op = pData[i] & 3;
        std::string &key = texts[pData[i + 1] % texts.size()];
        uintptr_t value = i;

        if (op == 0 || op == 1) {
            int nStatus = XMap_Put(&map, key.data(), (void *)value);
            bool bPresent = model.count(key) > 0;
            if (bPresent && !map.bAllowUpdate) {
                if (nStatus != XMAP_EXISTS) abort();
            } else {
                if (nStatus != XMAP_OK) abort();
                model[key] = value;
            }
        } else if (op == 2) {
            int nStatus = XMap_Remove(&map, key.c_str());
            bool bPresent = model.erase(key) > 0;
            if (bPresent != (nStatus == XMAP_OK)) abort();
        } else if (pData[i + 1] == 0xFF) {
            XMap_Reset(&map);
            model.clear();
        }

        if ((uint32_t)model.size() != map.nCount) abort();
    }

    uint32_t nUsed = 0, nDeleted = 0;
    for (uint32_t i = 0; map.pPairs != NULL && i < map.nTableSize; i++) {
        nUsed += map.pPairs[i].eStatus == XMAP_PAIR_USED;
        nDeleted += map.pPairs[i].eStatus == XMAP_PAIR_DELETED;
    }
    if (nUsed != map.nCount || nDeleted != map.nDeleted) abort();

    for (const auto &kv : model)
        if ((uintptr_t)XMap_Get(&map, kv.first.c_str()) != kv.second) abort();

    std::multiset<std::string> seen;
    XMap_Iterate(&map, CollectKey, &seen);
    if (seen.size() != model.size()) abort();
    for (const auto &kv : model)
        if (seen.count(kv.first) != 1) abort();

    XMap_Destroy(&map);
    return 0;
}
