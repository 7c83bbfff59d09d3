#pragma once
/* The client half of the protocol from src/common, driven step by step by a test over any
 * transport: role, hello, proof, M2 check and key derivation as the client's message layer does
 * them, then sealed messages with the client's counter both ways. */

#include "e2e.h"
#include "protocol.h"
#include "srp.h"
#include "test_relay.h"

#include <string>

namespace corv_test {

/* One received packet, copied out of its document. */
struct Packet {
    std::string sType, sAction, sStatus, sReason, sMode;
    std::string sSalt, sB, sNonce, sM2;
    uint32_t nSuite = 0;
    uint32_t nSessionId = 0;
    uint32_t nCC = 0;
    bool bSealed = false;
    Bytes payload;
    Bytes raw; /* the inner packet as received, for the transfer engine */
};

class ClientHalf {
public:
    ClientHalf(Transport &transport, std::string sDeviceId, std::string sPassword);
    ~ClientHalf();

    /* Role, then the whole login. False with the reason when it does not end in "ok". */
    bool Login(std::string &sError, int nTimeoutMs = 10000);
    /* The first steps only: role sent (unless bSendRole is false: it went out already), start
     * received; for tests of the hello and proof. */
    bool Join(std::string &sError, int nTimeoutMs = 10000, bool bSendRole = true);
    /* The login after Join: hello, proof, M2 check and keys. */
    bool FinishLogin(std::string &sError, int nTimeoutMs = 10000);
    /* Hello, challenge, proof with the given password; the result packet is returned. */
    bool Authenticate(const std::string &sPassword, Packet &result, std::string &sError,
                      int nTimeoutMs = 10000);

    /* Sends and (unless bKeep) frees the header: sealed with the next counter, or plain. */
    bool SendSealed(xjson_obj_t *pHeader, const Bytes &payload = {}, bool bKeep = false);
    bool SendPlain(xjson_obj_t *pHeader, const Bytes &payload = {});

    /* The next packet, opened when sealed (counter and session id checked by the envelope). */
    bool Next(Packet &pkt, int nTimeoutMs);
    /* Skips packets until one of sType arrives. */
    bool NextOfType(const std::string &sType, Packet &pkt, int nTimeoutMs);
    /* Terminal output until it contains sNeedle; the output seen so far is kept in Output(). */
    bool WaitForOutput(const std::string &sNeedle, int nTimeoutMs);
    const std::string &Output() const { return m_sOutput; }
    /* Packets other than data that WaitForOutput stepped over. */
    std::vector<Packet> &Skipped() { return m_skipped; }

    uint32_t SessionId() const { return m_nSessionId; }
    corvalinth_e2e_t &E2E() { return m_e2e; }

private:
    bool Fill(corvalinth_pkg_t &pkg, Packet &pkt);
    Transport &m_transport;
    std::string m_sDeviceId, m_sPassword;
    corvalinth_srp_client_t m_srp;
    corvalinth_e2e_t m_e2e;
    uint32_t m_nSessionId = 0;
    std::string m_sOutput;
    std::vector<Packet> m_skipped;
};

/* Plain bytes of a built packet. */
Bytes Build(xjson_obj_t *pHeader, const Bytes &payload);

} // namespace corv_test
