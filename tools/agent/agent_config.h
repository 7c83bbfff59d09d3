#pragma once
/* The agent's configuration file agent.json. Members the agent reads or writes:
 *
 *   "deviceId"      the device's id, set by pairing
 *   "relayUrl"      ws:// or wss:// URL of the relay's signalling endpoint (e.g. .../websock)
 *   "routingKey"    the key that joins this agent to its client at the relay
 *   "srp"           the verifier record {"salt", "verifier", "suite"}, never the password
 *   "enrollment"    {"enrolled": true, "token": ...} once the machine is paired
 *   "command"       the program the terminal runs (default: the user's shell)
 *   "keepaliveSec"  seconds between keep-alive pings after login (default 20)
 *   "iceServers"    STUN and TURN URLs for the data channel, at most 8 (default: the built-in
 *                   public STUN servers)
 *
 * Every other member is kept as it stands when the file is rewritten. The file holds the verifier
 * and the pairing token, so it is only ever written owner-only (0600) by an atomic replace. */

#include "auth.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace corvagent {

using Json = nlohmann::ordered_json;

inline constexpr unsigned kDefaultKeepaliveSec = 20;

/* What run mode needs from the file. */
struct AgentConfig {
    std::string sDeviceId;
    std::string sRelayUrl;
    std::string sRoutingKey;
    std::string sCommand;
    unsigned nKeepaliveSec = kDefaultKeepaliveSec;
    std::vector<std::string> iceServers; /* empty: the link's built-in servers */
    corvalinth_auth_t auth{};
};

/* Reads the whole file as a JSON object. A missing file gives an empty object when bMissingOk is
 * set; anything else that is not an object fails with a sentence in sError. */
bool ReadConfigDocument(const std::string &sPath, bool bMissingOk, Json &doc, std::string &sError);

/* Writes the document owner-only through a temporary file in the same directory and a rename, so a
 * reader sees the old file or the new one, never a part. The directory is created when missing. */
bool WriteConfigDocument(const std::string &sPath, const Json &doc, std::string &sError);

/* The run-mode members of a document; false with a sentence when one has the wrong type, the ICE
 * server list breaks its bounds or the verifier record is malformed. */
bool ConfigFromDocument(const Json &doc, AgentConfig &cfg, std::string &sError);

/* The ICE server list fits the link: at most CORVALINTH_ICE_SERVERS_MAX URLs, each non-empty and
 * shorter than CORVALINTH_ICE_SERVER_SIZE. The link would drop or cut what does not, unseen. */
bool IceServersFit(const std::vector<std::string> &servers);

/* The verifier record as the "srp" member. */
Json AuthToJson(const corvalinth_auth_t &auth);

} // namespace corvagent
