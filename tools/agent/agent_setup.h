#pragma once
/* The two command lines the manager runs: setting the device password ("-s") and pairing the
 * machine ("-sed" id "-t" token). Both read the password twice from standard input, each time
 * followed by a line feed, and store only its verifier record in agent.json. */

#include <cstdio>
#include <string>

namespace corvagent {

/* Exit statuses of the agent program. */
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;
inline constexpr int kExitUsage = 2;

/* The longest device id a login can carry (the SRP state keeps 63 characters). */
inline constexpr size_t kDeviceIdMax = 63;

/* Writes a new verifier record for the password read from nInFd. Success is reported on out, a
 * failure (with its reason) on err; returns the exit status. */
int RunSetPassword(const std::string &sConfigPath, int nInFd, FILE *out, FILE *err);

/* As RunSetPassword, and records the device id, the pairing token and "enrollment"."enrolled". */
int RunPair(const std::string &sConfigPath, const std::string &sDeviceId, const std::string &sToken,
            int nInFd, FILE *out, FILE *err);

} // namespace corvagent
