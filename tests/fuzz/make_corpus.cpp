/* Writes the seed corpus of the targets whose inputs are records or binary frames (see the head of
 * each target): one file per way a relay, an API server or an agent could drive the code, so that
 * the fuzzer starts from inputs of every kind the client takes instead of from nothing.
 *
 *   make_corpus DIR      writes the files under DIR/client, DIR/transfer, DIR/envelope, DIR/https,
 *                        DIR/upgrade, DIR/wsmessage and DIR/rtcanswer (DIR: tests/fuzz/corpus) */
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "crypt/sha256.h"
#include "protocol.h"
#include "srp.h"
#include "transfer.h"

namespace {

// Seeds are built as byte strings in memory and written out one file at a time. Client and
// transfer seeds are sequences of records collected by Seed, which gives each record a leading
// byte and a length; the other groups hand a finished string to WriteFile, with an option or piece
// size byte in front except for the rtcanswer group. Each group's writer returns false if one of
// its files failed, and main makes the directories first because the writers open files without
// creating them.
typedef std::vector<uint8_t> Bytes;

std::string Repeat(const std::string &piece, size_t nCount) {
    std::string out;
    for (size_t i = 0; i < nCount; i++) out += piece;
    return out;
}

/* fuzz_client's record flags. */
const uint8_t kSeal = 1, kLoggedIn = 2, kRestart = 4, kHelloSent = 8;
// Session number put into the packets of the client seeds. The data-wrong-session seed uses
// kSession + 1, that is 78, so its packet differs from the accepted kind in the session alone.
const uint32_t kSession = 77;

// Takes ownership of pHeader and frees it whether or not the build works, so a caller must not use
// or free the header afterwards. A failed build gives empty bytes, which Seed::Add turns into a
// record of length 0 rather than an error.
Bytes Packet(xjson_obj_t *pHeader, const std::string &payload = "") {
    xbyte_buffer_t buf;
    XByteBuffer_Init(&buf, 0, 0);
    Bytes out;
    if (pHeader != NULL &&
        Corvalinth_Proto_Build(&buf, pHeader, (const uint8_t *)payload.data(), payload.size(), XFALSE))
        out.assign(buf.pData, buf.pData + buf.nUsed);
    // The packet has been copied into out by now, so the header and the buffer can both be
    // released before the return.
    XJSON_FreeObject(pHeader);
    XByteBuffer_Clear(&buf);
    return out;
}

/* An inner packet as the agent seals it: its counter in the header. */
Bytes Inner(xjson_obj_t *pHeader, uint32_t nCC, const std::string &payload = "") {
    // The counter has to go in before Packet, which serialises the header and then frees it.
    // Callers number from 1 again in each file, since each file is a run of its own; the data seed
    // places 2 ahead of 1 to get packets out of order.
    XJSON_AddU32(pHeader, "cc", nCC);
    return Packet(pHeader, payload);
}

// The returned header belongs to the caller, who passes it on to Packet or Inner to be freed. The
// first letter of pKey decides on the extra field: "candidate" gets an sdpMid of "0", "sdp" does
// not. A new key that starts with c would get it too.
xjson_obj_t *Webrtc(const char *pAction, const char *pKey, const char *pValue) {
    xjson_obj_t *pHeader = Corvalinth_Proto_NewHeader("webrtc", kSession);
    XJSON_AddString(pHeader, "action", pAction);
    XJSON_AddString(pHeader, pKey, pValue);
    if (pKey[0] == 'c') XJSON_AddString(pHeader, "sdpMid", "0");
    return pHeader;
}

// Collects records in the order of the Add calls. Each is one flag byte, a two-byte length with
// the high byte first, and the bytes themselves, with nothing between records, so a wrong length
// would shift the reading of what follows.
class Seed {
public:
    Seed &Add(uint8_t nFlags, const Bytes &bytes) {
        m_data.push_back(nFlags);
        // Just the low 16 bits of the size are stored, so a record has to stay below 65536 bytes.
        // A packet of 300 bytes gets the length bytes 0x01 0x2C.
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
        // Buffered bytes may reach the disk no earlier than fclose, so its result counts as well
        // as that of fwrite. It stands on the left of && so that the file is closed after a short
        // write too.
        return fclose(pFile) == 0 && bOK;
    }

private:
    Bytes m_data;
};

// The nonce is fixed at 64 characters, so callers vary just the salt, B and the suite. That lets
// challenge-bad-fields spoil one of the three at a time and keep the other two good.
Bytes AuthChallenge(const std::string &salt, const std::string &B, uint32_t nSuite) {
    const std::string nonce(64, 'c');
    return Packet(
        Corvalinth_Proto_BuildAuthChallenge(salt.c_str(), B.c_str(), nonce.c_str(), nSuite, kSession));
}

// The hex buffer is returned as a C string, so it has to hold the terminator besides two digits
// for each digest byte.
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
    // The salt and B are runs of one hex digit, 64 and 512 long. The hostile text holds terminal
    // control sequences, one that sets the window title and one that clears the screen, which
    // would take effect if a client printed the text raw.
    const std::string salt(64, '5'), B(512, '7'), hostile = "\x1b]0;t\x07\x1b[2J";
    const Bytes start = Packet(Corvalinth_Proto_BuildCmd("start", NULL, NULL, "terminal", kSession));
    const Bytes challenge = AuthChallenge(salt, B, CORVALINTH_SRP_SUITE);
    const std::string body = "hello";
    // The hash covers body, which is the payload of the one chunk in file-whole. The start packet
    // there announces 5, the length of "hello", so a change of body needs a change of that number
    // too.
    const std::string sha = Sha256Hex(body);
    bool bOK = true;
    // The write comes before && bOK so that a failure does not stop the later seeds from being
    // written, while bOK stays false once one has failed.
    auto write = [&](const char *pName, const Seed &seed) { bOK = seed.Write(dir + "/" + pName) && bOK; };

    /* The login in and out of turn. */
    write("login-in-turn", Seed()
                               .Add(0, start)
                               .Add(kHelloSent, challenge)
                               .Add(0, Packet(Corvalinth_Proto_BuildAuthResult("ok", "00", NULL, kSession))));
    // The same challenge bytes come twice, with kHelloSent set on the first record only, so the
    // second meets a client that has already been given one.
    write("challenge-twice", Seed().Add(kHelloSent, challenge).Add(0, challenge));
    write("challenge-before-hello", Seed().Add(0, challenge).Add(kRestart, start).Add(0, start));
    // Each record spoils a single field: B has 2 digits instead of 512, the salt has 1 instead of
    // 64, and the suite is 9 instead of the constant.
    write("challenge-bad-fields", Seed()
                                      .Add(kHelloSent, AuthChallenge(salt, "00", CORVALINTH_SRP_SUITE))
                                      .Add(kHelloSent, AuthChallenge("5", B, CORVALINTH_SRP_SUITE))
                                      .Add(kHelloSent, AuthChallenge(salt, B, 9)));
    write("result-before-proof", Seed().Add(0, Packet(Corvalinth_Proto_BuildAuthResult(
                                                   "ok", std::string(64, 'a').c_str(), NULL, kSession))));
    // Three statuses in a row, the last of them a made-up word. The first carries the control
    // sequences as its message, the place where a client is likely to show text from the other
    // side.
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
    // t2 announces a size of 1 but gets 8 bytes in chunk 0, then a chunk 1, then a hash of zeros.
    // The name of t3 starts with the right-to-left override U+202E, which makes "txt.exe" display
    // as "exe.txt", and t4 tries to climb out of the directory. The start of t5 comes unsealed and
    // without a counter.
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
    // The last record repeats the answer from the first, but with neither kSeal nor a counter, so
    // the same signalling is seen both sealed and plain.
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
        // The braces build the string from six single characters, so zero bytes are kept where a C
        // string would end. Start(10, 2, "f.txt") gives 00 00 00 0A 00 02 and then the name.
        std::string b = {(char)(nBytes >> 24), (char)(nBytes >> 16), (char)(nBytes >> 8),
                         (char)nBytes,         (char)(nChunks >> 8), (char)nChunks};
        return Add(0, b + name);
    }
    TransferSeed &Chunk(uint16_t nIndex, const std::string &payload) {
        // Braces matter here: with parentheses the two values would be taken as a count and a fill
        // character instead of the two bytes of the index.
        return Add(1, std::string{(char)(nIndex >> 8), (char)nIndex} + payload);
    }
    // Without a hash the record is just its head, the bytes 02 00 00. A cancel is likewise 03 00
    // 00.
    TransferSeed &End(const std::string &hex = "") { return Add(2, hex); }
    TransferSeed &Cancel() { return Add(3, ""); }
    bool Write(const std::string &path) const { return m_seed.Write(path); }

private:
    // Being private, it keeps the action numbers 0 to 3 tied to the four methods above. The action
    // takes the place of the flag byte, so transfer and client records share one layout.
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
    // The announced 10 bytes and 2 chunks match "hello" and "world" exactly. The next seeds each
    // break one part of this: 40 bytes where 1 was announced, a second chunk where 1 was
    // announced, and a wrong hash over a file of the right size.
    write("whole", TransferSeed().Start(10, 2, "f.txt").Chunk(0, "hello").Chunk(1, "world").End());
    write("over-long", TransferSeed().Start(1, 1, "g.txt").Chunk(0, std::string(40, 'x')).End());
    write("over-counted", TransferSeed().Start(1, 1, "h.txt").Chunk(0, "x").Chunk(1, "y").End());
    write("hash-fails", TransferSeed().Start(3, 1, "i.txt").Chunk(0, "abc").End(std::string(64, 'f')));
    // Index 1 of the three announced chunks is skipped, so the transfer is cancelled with a gap in
    // it.
    write("gap-and-cancel", TransferSeed().Start(6, 3, "j.txt").Chunk(0, "ab").Chunk(2, "ef").Cancel());
    // The second name holds the directional isolate U+2066. Its literal is split before the b
    // because b is a hex digit and would otherwise be read as part of the escape. The last start
    // announces no bytes and no chunks, so its end follows at once.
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

/* A file of the given bytes. */
bool WriteFile(const std::string &path, const std::string &bytes) {
    FILE *pFile = fopen(path.c_str(), "wb");
    if (pFile == NULL) return false;
    bool bOK = fwrite(bytes.data(), 1, bytes.size(), pFile) == bytes.size();
    return fclose(pFile) == 0 && bOK;
}

/* An unmasked frame as a relay sends it; nMaskKey != 0 masks it as a client would. */
std::string Frame(uint8_t nFirst, const std::string &payload, uint32_t nMaskKey = 0) {
    // The first byte carries the FIN bit 0x80 and the opcode: 0x81 is a whole text message, 0x01
    // the first fragment of one, 0x00 a middle fragment and 0x80 the last.
    std::string f(1, (char)nFirst);
    uint8_t nMask = nMaskKey ? 0x80 : 0;
    // The length takes the shortest of three forms. Up to 125 it sits in the second byte; 300
    // becomes 126 followed by 01 2C; 70000 becomes 127 followed by 00 00 00 00 00 01 11 70. The
    // mask bit shares the second byte in each form.
    if (payload.size() < 126) {
        f += (char)(nMask | payload.size());
    } else if (payload.size() < 65536) {
        f += (char)(nMask | 126);
        f += (char)(payload.size() >> 8);
        f += (char)payload.size();
    } else {
        f += (char)(nMask | 127);
        // The size is widened to 64 bits before the shift, because a shift by 56 would be
        // undefined where size_t has 32 bits.
        for (int i = 7; i >= 0; i--) f += (char)((uint64_t)payload.size() >> (i * 8));
    }
    if (!nMaskKey) return f + payload;
    // The key goes out high byte first and is applied in that same order, restarting every four
    // bytes. With 0x11223344 the first letter of "masked text", 0x6D, is sent as 0x7C.
    const uint8_t key[4] = {(uint8_t)(nMaskKey >> 24), (uint8_t)(nMaskKey >> 16), (uint8_t)(nMaskKey >> 8),
                            (uint8_t)nMaskKey};
    f.append((const char *)key, 4);
    for (size_t i = 0; i < payload.size(); i++) f += (char)(payload[i] ^ key[i % 4]);
    return f;
}

/* fuzz_https and fuzz_envelope: an option byte, then the answer or the body. */
bool WriteHttpSeeds(const std::string &https, const std::string &envelope) {
    const std::string json =
        R"({"sessionId": "s-1", "relay": {"browserJwt": "jwt-1", "routingKey": "rk-1",)"
        R"( "relayUrl": "wss://127.0.0.1:9/websock", "iceServers": ["", "stun:a:1", "turn:b:2"]}})";
    // The length is taken from the body, so answers made here are consistent. Seeds that need a
    // false, doubled or absent length spell out their headers by hand.
    auto ok = [](const std::string &body) {
        return "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    };
    bool bOK = true;
    auto put = [&](const std::string &dir, const char *pName, uint8_t nOptions, const std::string &bytes) {
        bOK = WriteFile(dir + "/" + pName, std::string(1, (char)nOptions) + bytes) && bOK;
    };
    /* Options: piece size - 1 in the low bits; 128 drops the connection without a close notice. */
    put(https, "whole", 127, ok(json));
    put(https, "bytewise", 0, ok(json));
    put(https, "dropped", 128 | 127, ok(json));
    // The header promises 100 bytes and 9 follow, so the client must notice the early end. The
    // next seed sends the same answer in pieces of 4 bytes and drops the connection without a
    // close notice.
    put(https, "short-body", 127, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    put(https, "short-body-dropped", 128 | 3, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    // With no Content-Length in the answer, the end of the connection is what marks the end of the
    // body.
    put(https, "until-close", 15, "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nbody to the end");
    put(https, "no-body", 127, "HTTP/1.1 204 No Content\r\n\r\n");
    put(https, "error-page", 63,
        "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/html\r\nContent-Length: 13\r\n\r\n"
        "<b>denied</b>");
    // The announced length does not fit in 32 bits, and just 300 bytes follow it.
    put(https, "huge-length", 127,
        "HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n" + std::string(300, 'x'));
    // Thirty header lines of 100 bytes each and no blank line after them, so the header never ends
    // and a reader has to stop at a limit of its own.
    put(https, "endless-header", 127,
        "HTTP/1.1 200 OK\r\n" + Repeat("X-Fill: " + std::string(90, 'f') + "\r\n", 30));
    put(https, "large-body", 127, ok(std::string(9000, 'b')));
    put(https, "pipelined", 127, ok("{}") + ok("{}"));
    // The first length matches the body and the second does not, so the result depends on which
    // one a parser believes.
    put(https, "two-lengths", 127, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\n{}");
    put(https, "bare-lf", 127, "HTTP/1.1 200 OK\nContent-Length: 2\n\n{}");
    put(https, "garbage", 127, "\x16\x03\x01 not http at all\r\n\r\n");

    put(envelope, "whole", 255, json);
    put(envelope, "small-pieces", 0, json);
    // The smallest envelope with a session, a token and a routing key. The six seeds after it each
    // remove or spoil one piece of it.
    put(envelope, "minimal", 255, R"({"sessionId":"s","relay":{"browserJwt":"j","routingKey":"r"}})");
    put(envelope, "no-session", 255, R"({"relay":{"browserJwt":"j","routingKey":"r"}})");
    put(envelope, "empty-session", 255, R"({"sessionId":"","relay":{"browserJwt":"j","routingKey":"r"}})");
    put(envelope, "relay-not-object", 255, R"({"sessionId":"s","relay":["browserJwt","j"]})");
    put(envelope, "no-jwt", 255, R"({"sessionId":"s","relay":{"routingKey":"r"}})");
    put(envelope, "jwt-not-string", 255, R"({"sessionId":"s","relay":{"browserJwt":7,"routingKey":"r"}})");
    put(envelope, "no-routing-key", 255, R"({"sessionId":"s","relay":{"browserJwt":"j"}})");
    // Three entries that are not strings come first, then nine that are, so both the type check
    // and a limit on the number of servers are exercised.
    put(envelope, "ice-shapes", 255,
        R"({"sessionId":"s","relay":{"browserJwt":"j","routingKey":"r","iceServers":[1,null,{"urls":"x"},)"
        R"("stun:a","stun:b","stun:c","stun:d","stun:e","stun:f","stun:g","stun:h","stun:i"]}})");
    put(envelope, "ice-not-array", 255,
        R"({"sessionId":"s","relay":{"browserJwt":"j","routingKey":"r","iceServers":"stun:a"}})");
    put(envelope, "long-values", 255,
        "{\"sessionId\":\"" + std::string(3000, 's') + "\",\"relay\":{\"browserJwt\":\"" +
            std::string(3000, 'j') + "\",\"routingKey\":\"" + std::string(3000, 'r') +
            "\",\"iceServers\":[\"stun:" + std::string(3000, 'i') + "\"]}}");
    // Raw literals leave the escapes undecoded, so the JSON parser is what turns them into an
    // escape character, a NUL inside the token, a surrogate pair and a right-to-left override.
    // Read as a C string, the token would end after "a".
    put(envelope, "escapes", 255,
        R"({"sessionId":"\u001b[2J","relay":{"browserJwt":"a\u0000b","routingKey":"\ud83d\ude00","relayUrl":"\u202e"}})");
    // The second relay object has no routing key. A parser that keeps the first finds a usable
    // envelope, one that keeps the last does not.
    put(envelope, "duplicates", 255,
        R"({"sessionId":"s","relay":{"browserJwt":"j","routingKey":"r"},"relay":{"browserJwt":"k"}})");
    put(envelope, "not-json", 255, "<html>maintenance</html>");
    put(envelope, "empty", 255, "");
    return bOK;
}

/* fuzz_upgrade: a piece size byte, then the answer ("{accept}" stands for the right accept value). */
bool WriteUpgradeSeeds(const std::string &dir) {
    // The accept value depends on the key the client picks for each connection, so a stored file
    // can hold just the placeholder.
    const std::string good =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: {accept}\r\n\r\n";
    bool bOK = true;
    auto put = [&](const char *pName, uint8_t nPiece, const std::string &bytes) {
        bOK = WriteFile(dir + "/" + pName, std::string(1, (char)nPiece) + bytes) && bOK;
    };
    put("accepted", 255, good);
    put("accepted-bytewise", 0, good);
    // The frames follow the blank line directly and can arrive in the same read as the answer, so
    // bytes left over from the upgrade must be handed on as frames.
    put("accepted-with-frames", 255, good + Frame(0x81, "hello") + Frame(0x89, ""));
    // Header names, the upgrade token and the reason phrase differ from the usual spelling. HTTP
    // compares the first two without regard to case and gives the phrase no meaning.
    put("accepted-other-case", 255,
        "HTTP/1.1 101 OK\r\nupgrade: WebSocket\r\nconnection: upgrade\r\nsec-websocket-accept: "
        "{accept}\r\n\r\n");
    put("wrong-accept", 255,
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
    put("no-accept", 255,
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    // The accept value is right here and the protocol named is not, so a check of the accept value
    // alone would let this through. The next seed does the same with the status code.
    put("other-upgrade", 255,
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: "
        "{accept}\r\n\r\n");
    put("ok-not-101", 255,
        "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nSec-WebSocket-Accept: {accept}\r\n\r\nhello");
    put("denied-endless-body", 31,
        "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/html\r\n\r\n" + std::string(2000, 'x'));
    put("redirect", 255, "HTTP/1.1 302 Found\r\nLocation: ws://elsewhere/\r\nContent-Length: 0\r\n\r\n");
    // Forty lines of 65 bytes without a closing blank line, a header that does not end before the
    // stream does.
    put("header-never-ends", 127,
        "HTTP/1.1 101 Switching Protocols\r\n" + Repeat("X: " + std::string(60, 'y') + "\r\n", 40));
    put("not-http", 255, "SSH-2.0-OpenSSH_9.2\r\n");
    return bOK;
}

/* fuzz_wsmessage: a piece size byte, then the frames that follow an accepted upgrade. */
bool WriteWsMessageSeeds(const std::string &dir) {
    bool bOK = true;
    auto put = [&](const char *pName, uint8_t nPiece, const std::string &bytes) {
        bOK = WriteFile(dir + "/" + pName, std::string(1, (char)nPiece) + bytes) && bOK;
    };
    // The binary payload starts with a zero byte, so its length is given explicitly; without it
    // the string would come out empty.
    put("whole-messages", 255,
        Frame(0x81, "text") + Frame(0x82, std::string("\x00\x01\x02", 3)) + Frame(0x82, ""));
    // The ping is due first, where it stands, and then one text message "abcdefghi" with the
    // opcode of the first fragment.
    put("ping-between-fragments", 255,
        Frame(0x01, "abc") + Frame(0x89, "hi") + Frame(0x00, "def") + Frame(0x80, "ghi"));
    // The byte 2 gives pieces of 3 bytes, which cut through frame heads. The comparing walk goes
    // on after the close frame and expects pong, close, binary "abcd" and then "after".
    put("close-and-pong-between-fragments", 2,
        Frame(0x02, "ab") + Frame(0x8A, "p") + Frame(0x88, std::string("\x03\xe8", 2)) + Frame(0x80, "cd") +
            Frame(0x81, "after"));
    put("masked", 255, Frame(0x81, "masked text", 0x11223344) + Frame(0x89, "m", 0x01020304));
    // One frame for each longer length form. The second exceeds the 4096 byte limit of the target,
    // so the walk stops there and just the first message is compared exactly.
    put("lengths", 255, Frame(0x82, std::string(300, 'm')) + Frame(0x82, std::string(70000, 'l')));
    // Three fragments without payload still make one message, an empty text.
    put("empty-fragments", 255, Frame(0x01, "") + Frame(0x00, "") + Frame(0x80, ""));
    // A continuation with no message open ends the session, so nothing is due to the application,
    // and "never" marks a frame that must not arrive. The next three seeds use it the same way.
    put("continuation-first", 255, Frame(0x80, "x") + Frame(0x81, "never"));
    put("new-message-inside", 255, Frame(0x01, "a") + Frame(0x81, "b") + Frame(0x81, "never"));
    put("fragmented-ping", 255, Frame(0x09, "x") + Frame(0x81, "never"));
    put("long-ping", 255, Frame(0x89, std::string(126, 'p')) + Frame(0x81, "never"));
    // Each fragment fits within 4096 bytes, but the 6000 bytes joined do not, so the limit has to
    // be applied to the sum.
    put("joined-too-big", 255, Frame(0x02, std::string(3000, 'a')) + Frame(0x80, std::string(3000, 'b')));
    // Opcodes 3 and 11 and a reserved bit set on a text frame. The comparing walk expects all
    // three delivered with their opcodes 3, 11 and 1, so refusing them would fail the target.
    put("reserved-opcodes", 255, Frame(0x83, "r3") + Frame(0x8B, "rb") + Frame(0xC1, "rsv"));
    // Five bytes keep the two-byte head and "cut" out of a payload of nine, so one whole message
    // is due and the rest stays incomplete.
    put("truncated", 255, Frame(0x81, "whole") + Frame(0x81, "cut short").substr(0, 5));
    return bOK;
}

/* fuzz_rtcanswer: an answer to the layer's offer, then trickled candidates, NUL between them. */
bool WriteRtcAnswerSeeds(const std::string &dir) {
    std::string fingerprint;
    for (int i = 0; i < 32; i++) {
        char sByte[4];
        // Gives 32 byte pairs, the size of a SHA-256 digest: 01, 08, 0F and so on up to DA. The
        // buffer just fits a colon, two digits and the terminator.
        snprintf(sByte, sizeof(sByte), "%s%02X", i ? ":" : "", (unsigned)(i * 7 + 1) & 0xFF);
        fingerprint += sByte;
    }
    // The media line has to come before the attributes that describe it, as SDP lines apply to the
    // media section above them. The extra lines land at the end of that section, which lets
    // two-media append another one after it.
    auto answer = [&](const std::string &media, const std::string &extra) {
        return "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
               "a=msid-semantic: WMS\r\n" +
               media +
               "c=IN IP4 0.0.0.0\r\na=ice-ufrag:fUzZ\r\na=ice-pwd:fuzzfuzzfuzzfuzzfuzzfuzz\r\n"
               "a=ice-options:trickle\r\na=fingerprint:sha-256 " +
               fingerprint + "\r\na=setup:active\r\na=mid:0\r\n" + extra;
    };
    const std::string media = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
    const std::string sctp = "a=sctp-port:5000\r\na=max-message-size:262144\r\n";
    // Built by count because a "\0" literal converts to an empty string, and the separators would
    // vanish.
    const std::string nul(1, '\0');
    bool bOK = true;
    auto put = [&](const char *pName, const std::string &bytes) {
        bOK = WriteFile(dir + "/" + pName, bytes) && bOK;
    };
    put("answer", answer(media, sctp));
    // One candidate sits inside the answer and the others are trickled, with and without the "a="
    // prefix. The two NULs in a row make an empty entry between them.
    put("answer-and-candidates",
        answer(media, sctp + "a=candidate:1 1 UDP 2130706431 192.0.2.1 50000 typ host\r\n") + nul +
            "candidate:2 1 UDP 1694498815 198.51.100.7 50001 typ srflx raddr 0.0.0.0 rport 0" + nul +
            "a=candidate:3 1 TCP 1518280447 192.0.2.1 9 typ host tcptype active" + nul + "" + nul +
            "candidate:4 1 udp 1 127.0.0.1 9 typ relay raddr 127.0.0.1 rport 9 generation 0 ufrag x");
    // The faults are words in place of numbers, "type" for "typ", plain text, and numbers out of
    // range, among them port 65536, one past the highest.
    put("bad-candidates", answer(media, sctp) + nul + "candidate:x 1 UDP p 127.0.0.1 port typ host" + nul +
                              "candidate:1 1 UDP 1 127.0.0.1 9 type host" + nul + "not a candidate" + nul +
                              "candidate:1 99999999999 UDP 99999999999999999999 ::1 65536 typ host");
    put("old-sctp-map",
        answer("m=application 9 DTLS/SCTP 5000\r\n", "a=sctpmap:5000 webrtc-datachannel 1024\r\n"));
    put("bad-numbers", answer(media, "a=sctp-port:abc\r\na=max-message-size:-1\r\n"));
    // Twenty nines exceed even an unsigned 64-bit integer, so a conversion that does not check for
    // overflow is put to the test.
    put("huge-numbers",
        answer(media, "a=sctp-port:99999999999999999999\r\na=max-message-size:99999999999999999999\r\n"));
    // Just the mid line changes; the group line still names 0, so the two no longer agree.
    put("wrong-mid", answer(media, sctp).replace(answer(media, sctp).find("a=mid:0"), 7, "a=mid:zz"));
    put("two-media", answer(media, sctp) + media + "a=mid:1\r\n" + sctp);
    put("no-media", "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n");
    put("setup-actpass",
        answer(media, sctp).replace(answer(media, sctp).find("setup:active"), 12, "setup:actpass"));
    put("no-fingerprint",
        answer(media, sctp).replace(answer(media, sctp).find("a=fingerprint"), 12, "a=fingerless"));
    put("not-sdp", "{\"type\":\"answer\",\"sdp\":\"v=0\"}");
    return bOK;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s CORPUS-DIR\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    // The result of mkdir is not checked, since a directory left from an earlier run is fine and a
    // real failure shows up when a file cannot be opened. Just the last level is created, so the
    // corpus directory itself must exist.
    for (const char *pDir : {"client", "transfer", "envelope", "https", "upgrade", "wsmessage", "rtcanswer"})
        mkdir((root + "/" + pDir).c_str(), 0755);
    // The first group that fails stops the groups after it, although within a group the remaining
    // files are still tried. The exit code is 1 for this and 2 for wrong usage.
    if (!WriteClientSeeds(root + "/client") || !WriteTransferSeeds(root + "/transfer") ||
        !WriteHttpSeeds(root + "/https", root + "/envelope") || !WriteUpgradeSeeds(root + "/upgrade") ||
        !WriteWsMessageSeeds(root + "/wsmessage") || !WriteRtcAnswerSeeds(root + "/rtcanswer")) {
        fprintf(stderr, "%s: cannot write the corpus under %s\n", argv[0], root.c_str());
        return 1;
    }
    return 0;
}
