/* Writes the seed corpus of fuzz_client and fuzz_transfer in their record formats (see the head of
 * each target): one file per way a relay or agent could drive the handler, so that the fuzzer
 * starts from packets of every kind the client takes instead of from nothing.
 *
 *   make_corpus DIR      writes the files under DIR/client and DIR/transfer (DIR: tests/fuzz/corpus) */
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "protocol.h"
#include "crypt/sha256.h"
#include "srp.h"
#include "transfer.h"

namespace {

typedef std::vector<uint8_t> Bytes;

/* fuzz_client's record flags. */
const uint8_t kSeal = 1, kLoggedIn = 2, kRestart = 4, kHelloSent = 8;
const uint32_t kSession = 77;

Bytes Packet(xjson_obj_t *pHeader, const std::string &payload = "") {
    xbyte_buffer_t buf;
    XByteBuffer_Init(&buf, 0, 0);
    Bytes out;
    if (pHeader != NULL &&
        Corvalinth_Proto_Build(&buf, pHeader, (const uint8_t *)payload.data(), payload.size(), XFALSE))
        out.assign(buf.pData, buf.pData + buf.nUsed);
    XJSON_FreeObject(pHeader);
    XByteBuffer_Clear(&buf);
    return out;
}

/* An inner packet as the agent seals it: its counter in the header. */
Bytes Inner(xjson_obj_t *pHeader, uint32_t nCC, const std::string &payload = "") {
    XJSON_AddU32(pHeader, "cc", nCC);
    return Packet(pHeader, payload);
}

xjson_obj_t *Webrtc(const char *pAction, const char *pKey, const char *pValue) {
    xjson_obj_t *pHeader = Corvalinth_Proto_NewHeader("webrtc", kSession);
    XJSON_AddString(pHeader, "action", pAction);
    XJSON_AddString(pHeader, pKey, pValue);
    if (pKey[0] == 'c') XJSON_AddString(pHeader, "sdpMid", "0");
    return pHeader;
}

class Seed {
public:
    Seed &Add(uint8_t nFlags, const Bytes &bytes) {
        m_data.push_back(nFlags);
        m_data.push_back((uint8_t)(bytes.size() >> 8));
        m_data.push_back((uint8_t)bytes.size());
        m_data.insert(m_data.end(), bytes.begin(), bytes.end());
        return *this;
    }
    Seed &Add(uint8_t nFlags, const std::string &bytes) {
        return Add(nFlags, Bytes(bytes.begin(), bytes.end()));
    }
    bool Write(const std::string &path) const {
        FILE *pFile = fopen(path.c_str(), "wb");
        if (pFile == NULL) return false;
        bool bOK = fwrite(m_data.data(), 1, m_data.size(), pFile) == m_data.size();
        return fclose(pFile) == 0 && bOK;
    }

private:
    Bytes m_data;
};

Bytes AuthChallenge(const std::string &salt, const std::string &B, uint32_t nSuite) {
    const std::string nonce(64, 'c');
    return Packet(
        Corvalinth_Proto_BuildAuthChallenge(salt.c_str(), B.c_str(), nonce.c_str(), nSuite, kSession));
}

std::string Sha256Hex(const std::string &data) {
    uint8_t digest[XSHA256_DIGEST_SIZE];
    char sHex[CORVALINTH_TRANSFER_HEX_SIZE];
    xsha256_t sha;
    XSHA256_Init(&sha);
    XSHA256_Update(&sha, (const uint8_t *)data.data(), data.size());
    XSHA256_Final(&sha, digest);
    Corvalinth_Transfer_SHA256ToHex(digest, sHex, sizeof(sHex));
    return sHex;
}

bool WriteClientSeeds(const std::string &dir) {
    const std::string salt(64, '5'), B(512, '7'), hostile = "\x1b]0;t\x07\x1b[2J";
    const Bytes start = Packet(Corvalinth_Proto_BuildCmd("start", NULL, NULL, "terminal", kSession));
    const Bytes challenge = AuthChallenge(salt, B, CORVALINTH_SRP_SUITE);
    const std::string body = "hello";
    const std::string sha = Sha256Hex(body);
    bool bOK = true;
    auto write = [&](const char *pName, const Seed &seed) { bOK = seed.Write(dir + "/" + pName) && bOK; };

    /* The login in and out of turn. */
    write("login-in-turn", Seed()
                               .Add(0, start)
                               .Add(kHelloSent, challenge)
                               .Add(0, Packet(Corvalinth_Proto_BuildAuthResult("ok", "00", NULL, kSession))));
    write("challenge-twice", Seed().Add(kHelloSent, challenge).Add(0, challenge));
    write("challenge-before-hello", Seed().Add(0, challenge).Add(kRestart, start).Add(0, start));
    write("challenge-bad-fields", Seed()
                                      .Add(kHelloSent, AuthChallenge(salt, "00", CORVALINTH_SRP_SUITE))
                                      .Add(kHelloSent, AuthChallenge("5", B, CORVALINTH_SRP_SUITE))
                                      .Add(kHelloSent, AuthChallenge(salt, B, 9)));
    write("result-before-proof", Seed().Add(0, Packet(Corvalinth_Proto_BuildAuthResult(
                                                   "ok", std::string(64, 'a').c_str(), NULL, kSession))));
    write("result-failed",
          Seed()
              .Add(kHelloSent,
                   Packet(Corvalinth_Proto_BuildAuthResult("failed", NULL, hostile.c_str(), kSession)))
              .Add(kHelloSent, Packet(Corvalinth_Proto_BuildAuthResult("error", NULL, "busy", kSession)))
              .Add(kHelloSent, Packet(Corvalinth_Proto_BuildAuthResult("maybe", NULL, NULL, kSession))));
    write("auth-unknown",
          Seed().Add(kHelloSent, Packet(Corvalinth_Proto_BuildAuthKeyProof("c2ln", kSession))));

    /* Messages any peer may send, before and after the login. */
    write("error-and-status", Seed()
                                  .Add(0, Packet(Corvalinth_Proto_BuildError(hostile.c_str(), kSession)))
                                  .Add(0, Packet(Corvalinth_Proto_BuildStatus("open", kSession)))
                                  .Add(0, Packet(Corvalinth_Proto_BuildStatus("closed", kSession))));
    write("keepalive",
          Seed()
              .Add(0, Packet(Corvalinth_Proto_BuildKeepalive("ping", kSession)))
              .Add(kSeal | kLoggedIn, Inner(Corvalinth_Proto_BuildKeepalive("ping", kSession), 1))
              .Add(kSeal | kLoggedIn, Inner(Corvalinth_Proto_BuildKeepalive("pong", kSession), 2)));
    write("role-and-resize", Seed()
                                 .Add(0, Packet(Corvalinth_Proto_BuildRole("agent", "dev1")))
                                 .Add(0, Packet(Corvalinth_Proto_BuildResize(24, 80, 0, 0, kSession))));

    /* Terminal data: plain is refused, sealed reaches the terminal, in the sender's order. */
    write("data", Seed()
                      .Add(0, Packet(Corvalinth_Proto_BuildData(kSession), "plain"))
                      .Add(kSeal | kLoggedIn, Inner(Corvalinth_Proto_BuildData(kSession), 2, "second"))
                      .Add(kSeal | kLoggedIn, Inner(Corvalinth_Proto_BuildData(kSession), 1, "first"))
                      .Add(kLoggedIn, Packet(Corvalinth_Proto_BuildData(kSession), "plain after the login")));
    write("data-wrong-session",
          Seed().Add(kSeal | kLoggedIn, Inner(Corvalinth_Proto_BuildData(kSession + 1), 1, "x")));

    /* Files: a whole verified one, then over-long, over-counted and hash-failing ones. */
    write("file-whole",
          Seed()
              .Add(kSeal | kLoggedIn, Inner(Corvalinth_Proto_BuildFileStart("t1", "a.txt", 5, 1, 65536), 1))
              .Add(kSeal | kLoggedIn, Inner(Corvalinth_Proto_BuildFileChunk("t1", 0), 2, body))
              .Add(kSeal | kLoggedIn, Inner(Corvalinth_Proto_BuildFileEnd("t1", sha.c_str()), 3))
              .Add(kSeal | kLoggedIn, Inner(Corvalinth_Proto_BuildFileAck("t1", 0), 4)));
    write("file-hostile",
          Seed()
              .Add(kSeal | kLoggedIn, Inner(Corvalinth_Proto_BuildFileStart("t2", "b.txt", 1, 1, 65536), 1))
              .Add(kSeal | kLoggedIn, Inner(Corvalinth_Proto_BuildFileChunk("t2", 0), 2, "too long"))
              .Add(kSeal | kLoggedIn, Inner(Corvalinth_Proto_BuildFileChunk("t2", 1), 3, "x"))
              .Add(kSeal | kLoggedIn,
                   Inner(Corvalinth_Proto_BuildFileEnd("t2", std::string(64, '0').c_str()), 4))
              .Add(kSeal | kLoggedIn,
                   Inner(Corvalinth_Proto_BuildFileStart("t3", "\xe2\x80\xaetxt.exe", 1, 1, 65536), 5))
              .Add(kSeal | kLoggedIn, Inner(Corvalinth_Proto_BuildFileStart("t4", "../up", 1, 1, 65536), 6))
              .Add(kSeal | kLoggedIn, Inner(Corvalinth_Proto_BuildFileCancel("t4", "stop"), 7))
              .Add(0, Packet(Corvalinth_Proto_BuildFileStart("t5", "plain.txt", 1, 1, 65536))));

    /* Signalling for the direct path. */
    const char *pSdp = "v=0\\r\\no=- 1 1 IN IP4 127.0.0.1\\r\\ns=-\\r\\nt=0 0\\r\\n"
                       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\\r\\na=mid:0\\r\\n";
    write("webrtc", Seed()
                        .Add(kSeal | kLoggedIn, Inner(Webrtc("answer", "sdp", pSdp), 1))
                        .Add(kSeal | kLoggedIn,
                             Inner(Webrtc("ice", "candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"), 2))
                        .Add(kSeal | kLoggedIn, Inner(Webrtc("offer", "sdp", pSdp), 3))
                        .Add(kLoggedIn, Packet(Webrtc("answer", "sdp", pSdp))));
    return bOK;
}

/* fuzz_transfer's records. */
class TransferSeed {
public:
    TransferSeed &Start(uint32_t nBytes, uint16_t nChunks, const std::string &name) {
        std::string b = {(char)(nBytes >> 24), (char)(nBytes >> 16), (char)(nBytes >> 8),
                         (char)nBytes,         (char)(nChunks >> 8), (char)nChunks};
        return Add(0, b + name);
    }
    TransferSeed &Chunk(uint16_t nIndex, const std::string &payload) {
        return Add(1, std::string{(char)(nIndex >> 8), (char)nIndex} + payload);
    }
    TransferSeed &End(const std::string &hex = "") { return Add(2, hex); }
    TransferSeed &Cancel() { return Add(3, ""); }
    bool Write(const std::string &path) const { return m_seed.Write(path); }

private:
    TransferSeed &Add(uint8_t nAction, const std::string &bytes) {
        m_seed.Add(nAction, bytes);
        return *this;
    }
    Seed m_seed;
};

bool WriteTransferSeeds(const std::string &dir) {
    bool bOK = true;
    auto write = [&](const char *pName, const TransferSeed &seed) {
        bOK = seed.Write(dir + "/" + pName) && bOK;
    };
    write("whole", TransferSeed().Start(10, 2, "f.txt").Chunk(0, "hello").Chunk(1, "world").End());
    write("over-long", TransferSeed().Start(1, 1, "g.txt").Chunk(0, std::string(40, 'x')).End());
    write("over-counted", TransferSeed().Start(1, 1, "h.txt").Chunk(0, "x").Chunk(1, "y").End());
    write("hash-fails", TransferSeed().Start(3, 1, "i.txt").Chunk(0, "abc").End(std::string(64, 'f')));
    write("gap-and-cancel", TransferSeed().Start(6, 3, "j.txt").Chunk(0, "ab").Chunk(2, "ef").Cancel());
    write("names", TransferSeed()
                       .Start(1, 1, "\x1b[2J")
                       .Start(1, 1,
                              "a\xe2\x81\xa6"
                              "b")
                       .Start(1, 1, "../k")
                       .Start(1, 1, ".corvpart-0000000000000000")
                       .Start(0, 0, "empty")
                       .End());
    return bOK;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS-DIR\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    mkdir((root + "/client").c_str(), 0755);
    mkdir((root + "/transfer").c_str(), 0755);
    if (!WriteClientSeeds(root + "/client") || !WriteTransferSeeds(root + "/transfer")) {
        fprintf(stderr, "%s: cannot write the corpus under %s\n", argv[0], root.c_str());
        return 1;
    }
    return 0;
}
