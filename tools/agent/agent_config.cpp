/*
 * Converts the agent's settings between a JSON file and an AgentConfig. Loading the document and
 * interpreting it are separate steps, so a caller can replace one entry, such as "srp" with the
 * result of AuthToJson, and write the document back with its other keys intact. Failures return
 * false with a message in sError.
 */
#include "agent_config.h"
#include "platform/private_file.h"
#include "webrtc/webrtc.h"

#include <cerrno>
#include <cstring>

namespace corvagent {

namespace {

// An absent or null key succeeds and leaves sOut as it was, so a default set by the caller
// survives; only a value of another type fails.
bool ReadString(const Json &doc, const char *pKey, std::string &sOut, std::string &sError) {
    const auto it = doc.find(pKey);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) {
        sError = std::string("\"") + pKey + "\" must be a string";
        return false;
    }
    sOut = it->get<std::string>();
    return true;
}

// Collects into a local list and moves it out only once all entries pass, so a bad array leaves
// servers untouched. An empty array is valid and clears the list.
bool ReadIceServers(const Json &doc, std::vector<std::string> &servers, std::string &sError) {
    const auto it = doc.find("iceServers");
    if (it == doc.end() || it->is_null()) return true;
    std::vector<std::string> read;
    bool bOk = it->is_array();
    for (size_t i = 0; bOk && i < it->size(); i++) {
        bOk = (*it)[i].is_string();
        if (bOk) read.push_back((*it)[i].get<std::string>());
    }
    if (!bOk || !IceServersFit(read)) {
        sError = "\"iceServers\" must be an array of at most " + std::to_string(CORVALINTH_ICE_SERVERS_MAX) +
                 " non-empty strings, each shorter than " + std::to_string(CORVALINTH_ICE_SERVER_SIZE) +
                 " characters";
        return false;
    }
    servers = std::move(read);
    return true;
}

} // namespace

bool ReadConfigDocument(const std::string &sPath, bool bMissingOk, Json &doc, std::string &sError) {
    std::string sText;
    if (const int nError = ReadWholeFile(sPath, sText)) {
        // Only a missing file may stand for an empty document. Other errors, such as denied
        // access, must fail, or a later write could replace settings that were never read.
        if (nError == ENOENT && bMissingOk) {
            doc = Json::object();
            return true;
        }
        sError = "cannot read " + sPath + ": " + std::strerror(nError);
        return false;
    }
    // The false turns exceptions off: a syntax error yields a discarded value, which is not an
    // object, so the check below catches it along with arrays and empty files.
    doc = Json::parse(sText, nullptr, false);
    if (!doc.is_object()) {
        sError = sPath + " does not hold a JSON object; fix or remove it";
        return false;
    }
    return true;
}

bool WriteConfigDocument(const std::string &sPath, const Json &doc, std::string &sError) {
    if (const int nError = WritePrivateFileAtomic(sPath, doc.dump(2) + "\n")) {
        sError = "cannot write " + sPath + ": " + std::strerror(nError);
        return false;
    }
    return true;
}

// Fields are filled in as they are read, so after a failure cfg may be partly changed and should
// not be used.
bool ConfigFromDocument(const Json &doc, AgentConfig &cfg, std::string &sError) {
    if (!ReadString(doc, "deviceId", cfg.sDeviceId, sError) ||
        !ReadString(doc, "relayUrl", cfg.sRelayUrl, sError) ||
        !ReadString(doc, "routingKey", cfg.sRoutingKey, sError) ||
        !ReadString(doc, "command", cfg.sCommand, sError))
        return false;

    const auto itKeep = doc.find("keepaliveSec");
    if (itKeep != doc.end()) {
        // The range is checked before narrowing to unsigned: with a 64-bit unsigned long,
        // 4294967301 is refused here, whereas narrowed first it would become 5. Null is refused
        // too, unlike for the string keys.
        if (!itKeep->is_number_unsigned() || itKeep->get<unsigned long>() == 0 ||
            itKeep->get<unsigned long>() > 86400) {
            sError = "\"keepaliveSec\" must be a number of seconds from 1 to 86400";
            return false;
        }
        cfg.nKeepaliveSec = itKeep->get<unsigned>();
    }
    if (!ReadIceServers(doc, cfg.iceServers, sError)) return false;

    // Resets first, so a document without "srp" leaves no earlier record in cfg.
    Corvalinth_AuthInit(&cfg.auth);
    const auto itSrp = doc.find("srp");
    if (itSrp == doc.end()) return true;
    if (!itSrp->is_object()) {
        sError = "\"srp\" must be an object";
        return false;
    }
    std::string sSalt, sVerifier;
    if (!ReadString(*itSrp, "salt", sSalt, sError) || !ReadString(*itSrp, "verifier", sVerifier, sError))
        return false;
    const auto itSuite = itSrp->find("suite");
    // Equal length is already too long, because the copies below include the terminating zero.
    if (sSalt.size() >= sizeof(cfg.auth.sSaltHex) || sVerifier.size() >= sizeof(cfg.auth.sVerifierHex) ||
        (itSuite != itSrp->end() && !itSuite->is_number_unsigned())) {
        sError = "the \"srp\" record is malformed; set the device password again";
        return false;
    }
    std::memcpy(cfg.auth.sSaltHex, sSalt.c_str(), sSalt.size() + 1);
    std::memcpy(cfg.auth.sVerifierHex, sVerifier.c_str(), sVerifier.size() + 1);
    cfg.auth.nSuite = itSuite == itSrp->end() ? 0 : itSuite->get<uint32_t>();
    // Both empty means no password is set; if either is present, the whole record must be
    // accepted.
    if ((!sSalt.empty() || !sVerifier.empty()) && !Corvalinth_AuthIsConfigured(&cfg.auth)) {
        sError = "the \"srp\" record is malformed; set the device password again";
        return false;
    }
    return true;
}

bool IceServersFit(const std::vector<std::string> &servers) {
    if (servers.size() > CORVALINTH_ICE_SERVERS_MAX) return false;
    for (const std::string &sUrl : servers)
        if (sUrl.empty() || sUrl.size() >= CORVALINTH_ICE_SERVER_SIZE) return false;
    return true;
}

// Uses the same keys that ConfigFromDocument reads, so the two must change together.
Json AuthToJson(const corvalinth_auth_t &auth) {
    Json srp = Json::object();
    srp["salt"] = auth.sSaltHex;
    srp["verifier"] = auth.sVerifierHex;
    srp["suite"] = auth.nSuite;
    return srp;
}

} // namespace corvagent
