/*
 * SRP test helpers: a random source that replays fixed bytes (so a, b, the nonces and the salt
 * are known) and the known-answer values that srp_kat.py computed on its own.
 */
#ifndef CORV_TEST_SRP_FIXTURE_H
#define CORV_TEST_SRP_FIXTURE_H

#include "hex.h"
#include "srp.h"

#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <string>

namespace corv_test {

/* While alive, every draw of the SRP code takes the next queued block (which must have the size
 * asked for); an empty queue falls back to OpenSSL's generator. */
class FixedRandom {
public:
    FixedRandom() { Corvalinth_SRP_SetRandom(&FixedRandom::Draw, this); }
    ~FixedRandom() { Corvalinth_SRP_SetRandom(NULL, NULL); }
    void Push(const Bytes &b) { m_queue.push_back(b); }
    size_t Pending() const { return m_queue.size(); }
    size_t Mismatches() const { return m_nMismatch; }

private:
    static int Draw(uint8_t *pBuf, size_t nSize, void *pCtx) {
        FixedRandom *self = (FixedRandom *)pCtx;
        if (self->m_queue.empty()) {
            Corvalinth_SRP_SetRandom(NULL, NULL);
            xbool_t bOK = Corvalinth_SRP_Random(pBuf, nSize);
            Corvalinth_SRP_SetRandom(&FixedRandom::Draw, self);
            return bOK ? 1 : 0;
        }
        Bytes b = self->m_queue.front();
        self->m_queue.pop_front();
        if (b.size() != nSize) {
            self->m_nMismatch++;
            return 0;
        }
        memcpy(pBuf, b.data(), nSize);
        return 1;
    }
    std::deque<Bytes> m_queue;
    size_t m_nMismatch = 0;
};

/* name=value lines of tests/common/srp_kat.txt. */
inline std::map<std::string, std::string> LoadKat() {
    std::map<std::string, std::string> kat;
    const char *pSrc = getenv("CORV_SOURCE_DIR");
    std::string sPath = std::string(pSrc ? pSrc : ".") + "/tests/common/srp_kat.txt";
    std::ifstream in(sPath);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t nEq = line.find('=');
        if (nEq != std::string::npos) kat[line.substr(0, nEq)] = line.substr(nEq + 1);
    }
    return kat;
}

} // namespace corv_test

#endif /* CORV_TEST_SRP_FIXTURE_H */
