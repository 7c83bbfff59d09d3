/*
 * The agent's verifier record of a password, made once per password in a test program: the scrypt
 * inside takes a noticeable part of a second. An empty record when it cannot be made.
 */
#ifndef CORV_TEST_AUTH_RECORD_H
#define CORV_TEST_AUTH_RECORD_H

#include "auth.h"

#include <map>
#include <string>

namespace corv_test {

inline const corvalinth_auth_t &VerifierRecord(const std::string &password) {
    static std::map<std::string, corvalinth_auth_t> records;
    auto it = records.find(password);
    if (it == records.end()) {
        corvalinth_auth_t rec;
        Corvalinth_AuthInit(&rec);
        if (!Corvalinth_AuthGenerateRecord(&rec, password.c_str())) Corvalinth_AuthInit(&rec);
        it = records.emplace(password, rec).first;
    }
    return it->second;
}

} // namespace corv_test

#endif /* CORV_TEST_AUTH_RECORD_H */
