/*
 * Exercises the XSock_* socket calls against real kernel sockets: loopback TCP and UDP, and local
 * sockets in a temporary directory. Each test fills an xsock_t, then checks the return value
 * together with eStatus, because a 0 or -1 alone does not tell end of stream, a wait and an error
 * apart. One thread can play both ends, since a connection completes in the listener's backlog
 * before it is accepted; the order is therefore listen, connect, accept. Plain socket calls appear
 * where a result has to be confirmed independently of the wrapper.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "child.h"
#include "net/sock.h"
#include "netutil.h"
#include "tempdir.h"

#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <netdb.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Serves two purposes: a port for a listener to bind, and a port where nobody listens, so that a
// connect to it is refused.
uint16_t FreePort() {
    return corv_test::FreeTcpPort();
}

/* A listener, a client connected to it and the accepted peer, all plain TCP on loopback. */
struct TcpTrio {
    xsock_t listener{}, client{}, peer{};
    // Uses EXPECT because gtest's fatal assertions can't be used in a constructor. A failed step
    // is recorded and the test body still runs, so the first failure reported is the one to look
    // at.
    TcpTrio() {
        uint16_t port = FreePort();
        EXPECT_NE(-1, XSock_Create(&listener, XSOCK_TCP | XSOCK_SERVER | XSOCK_REUSEADDR, "127.0.0.1", port));
        EXPECT_NE(-1, XSock_Create(&client, XSOCK_TCP | XSOCK_CLIENT, "127.0.0.1", port));
        EXPECT_NE(-1, XSock_Accept(&listener, &peer));
    }
    // Several tests close peer themselves, or read until the client is closed, so this relies on
    // XSock_Close accepting a record that is already closed.
    ~TcpTrio() {
        XSock_Close(&client);
        XSock_Close(&peer);
        XSock_Close(&listener);
    }
};

// One row of the flag table. expectFlags, domain and type are compared only when result is 1; in
// failing rows those columns are not checked.
struct InitCase {
    uint32_t flags;
    int result;
    uint32_t expectFlags;
    xsock_status_t status;
    int domain, type;
};

TEST(Sock, InitNormalisesFlags) {
    // The rows pin down what gets added: multicast brings in UDP, SSLV2 brings in SSL, and SSL
    // with the server role brings in SSLV2, while SSL over TCP without a role stays as given. When
    // TCP and UDP are both set the stream type wins, and a local socket is a stream unless UDP is
    // asked for. SSL without TCP is refused.
    const InitCase cases[] = {
        {0, -1, 0, XSOCK_ERR_FLAGS, 0, 0},
        {XSOCK_MULTICAST, 1, XSOCK_MULTICAST | XSOCK_UDP, XSOCK_ERR_NONE, AF_INET, SOCK_DGRAM},
        {XSOCK_SSLV2 | XSOCK_TCP | XSOCK_CLIENT, 1, XSOCK_SSLV2 | XSOCK_TCP | XSOCK_CLIENT | XSOCK_SSL,
         XSOCK_ERR_NONE, AF_INET, SOCK_STREAM},
        {XSOCK_SSL | XSOCK_TCP, 1, XSOCK_SSL | XSOCK_TCP, XSOCK_ERR_NONE, AF_INET, SOCK_STREAM},
        {XSOCK_SSL | XSOCK_TCP | XSOCK_SERVER, 1, XSOCK_SSL | XSOCK_TCP | XSOCK_SERVER | XSOCK_SSLV2,
         XSOCK_ERR_NONE, AF_INET, SOCK_STREAM},
        {XSOCK_TCP | XSOCK_UDP, 1, XSOCK_TCP | XSOCK_UDP, XSOCK_ERR_NONE, AF_INET, SOCK_STREAM},
        {XSOCK_UNIX | XSOCK_UDP, 1, XSOCK_UNIX | XSOCK_UDP, XSOCK_ERR_NONE, AF_UNIX, SOCK_DGRAM},
        {XSOCK_UNIX, 1, XSOCK_UNIX, XSOCK_ERR_NONE, AF_UNIX, SOCK_STREAM},
        {XSOCK_SSL | XSOCK_CLIENT, -1, XSOCK_SSL | XSOCK_CLIENT | XSOCK_SSLV2, XSOCK_ERR_SUPPORT, -1, -1},
    };
    for (const InitCase &c : cases) {
        SCOPED_TRACE(c.flags);
        xsock_t sock;
        EXPECT_EQ(c.result, XSock_Init(&sock, c.flags, XSOCK_INVALID));
        EXPECT_EQ(c.status, sock.eStatus);
        // Init only prepares the record: the descriptor stays at the XSOCK_INVALID that was passed
        // in, even when the flags are accepted.
        EXPECT_EQ(-1, sock.nFD);
        if (c.result == 1) {
            EXPECT_EQ(c.expectFlags, sock.nFlags);
            EXPECT_EQ(c.domain, sock.nDomain);
            EXPECT_EQ(c.type, sock.nType);
            // Private data must exist exactly when the final flags contain SSL, including when SSL
            // was only implied, as in the SSLV2 row.
            EXPECT_EQ((c.expectFlags & XSOCK_SSL) != 0, sock.pPrivate != nullptr);
        } else {
            EXPECT_EQ(nullptr, sock.pPrivate); /* nothing is left to leak */
        }
        XSock_Close(&sock);
    }
}

// Bad arguments have to be caught before anything is acquired. The SSL row matters most, as an
// accepted SSL record would carry private data that must not remain after the failure.
TEST(Sock, CreationWithoutAddressOrPortMakesNoDescriptor) {
    struct ArgsCase {
        uint32_t flags;
        const char *addr;
        uint16_t port;
    };
    for (const ArgsCase &c :
         {ArgsCase{XSOCK_TCP | XSOCK_CLIENT, "", 80}, ArgsCase{XSOCK_TCP | XSOCK_CLIENT, nullptr, 80},
          ArgsCase{XSOCK_TCP | XSOCK_CLIENT, "127.0.0.1", 0},
          ArgsCase{XSOCK_TCP | XSOCK_CLIENT | XSOCK_SSL, "127.0.0.1", 0}}) {
        SCOPED_TRACE(c.port);
        xsock_t sock;
        EXPECT_EQ(-1, XSock_Create(&sock, c.flags, c.addr, c.port));
        EXPECT_EQ(XSOCK_ERR_ARGS, sock.eStatus);
        EXPECT_EQ(-1, sock.nFD);
        EXPECT_EQ(nullptr, sock.pPrivate);
    }
}

TEST(Sock, LocalServerWithPortZeroIsAcceptedAndConnects) {
    corv_test::TempDir tmp;
    const std::string path = tmp.join("s.sock");
    xsock_t server, client, peer;
    // Port 0 is an argument error for TCP but fine here, since the path alone is the address.
    ASSERT_NE(-1, XSock_Create(&server, XSOCK_UNIX | XSOCK_SERVER, path.c_str(), 0));
    ASSERT_NE(-1, XSock_Create(&client, XSOCK_UNIX | XSOCK_CLIENT, path.c_str(), 0));
    ASSERT_NE(-1, XSock_Accept(&server, &peer));
    EXPECT_TRUE(peer.nFlags & XSOCK_PEER);
    EXPECT_EQ(4, XSock_Write(&client, "ping", 4));
    // Zeroed and larger than the message, so the four bytes read are followed by a terminator and
    // can be compared as a string.
    char buf[8] = {};
    EXPECT_EQ(4, XSock_Read(&peer, buf, sizeof(buf)));
    EXPECT_STREQ("ping", buf);
    // A local peer has no IP address, so the length returned is 0.
    EXPECT_EQ(0u, XSock_IPAddr(&peer, buf, sizeof(buf)));
    XSock_Close(&peer);
    XSock_Close(&client);
    XSock_Close(&server);
}

// On Linux sun_path holds 108 bytes, one of them for the terminator. The 120-character path (5 +
// 115) is cut without an error, and the address length is the full structure: 2 bytes of family
// plus 108 of path, 110.
TEST(Sock, LocalPathIsCutTo107Characters) {
    std::string path = "/tmp/" + std::string(115, 'p');
    xsock_t sock;
    ASSERT_EQ(1, XSock_Init(&sock, XSOCK_UNIX, XSOCK_INVALID));
    ASSERT_EQ(1, XSock_SetupAddr(&sock, path.c_str(), 0));
    EXPECT_EQ(107u, strlen(sock.sockAddr.unAddr.sun_path));
    EXPECT_EQ(0, strncmp(path.c_str(), sock.sockAddr.unAddr.sun_path, 107));
    EXPECT_EQ((xsocklen_t)110, XSock_GetAddrLen(&sock));
}

TEST(Sock, AddressSetup) {
    struct AddrCase {
        const char *addr;
        int result;
        const char *expect;
    };
    // The .invalid domain is reserved and never resolves, which makes it a dependable lookup
    // failure. An empty address ends with the same status.
    for (const AddrCase &c : {AddrCase{"127.0.0.1", 1, "127.0.0.1"}, AddrCase{"localhost", 1, "127.0.0.1"},
                              AddrCase{"0.0.0.0", 1, "0.0.0.0"}, AddrCase{"localhost:9", 1, "127.0.0.1"},
                              AddrCase{"no-such-host.invalid", -1, ""}, AddrCase{"", -1, ""}}) {
        SCOPED_TRACE(c.addr);
        xsock_t sock;
        ASSERT_EQ(1, XSock_Init(&sock, XSOCK_TCP, XSOCK_INVALID));
        EXPECT_EQ(c.result, XSock_SetupAddr(&sock, c.addr, 8080));
        if (c.result == 1) {
            char text[32];
            XSock_IPAddr(&sock, text, sizeof(text));
            EXPECT_STREQ(c.expect, text);
            EXPECT_EQ(8080, sock.nPort); /* a port in the text only affects the lookup */
            // The record keeps the port twice: nPort in host order and sin_port in network order.
            EXPECT_EQ(htons(8080), sock.sockAddr.inAddr.sin_port);
        } else {
            EXPECT_EQ(XSOCK_ERR_ADDR, sock.eStatus);
        }
    }
}

TEST(Sock, GetAddrInfoSplitsHostAndPort) {
    xsock_info_t info;
    // The result has three values: 0 when the address resolved but no port was found, 1 when a
    // port was found too, and -1 on failure.
    EXPECT_EQ(0, XSock_GetAddrInfo(&info, "localhost"));
    EXPECT_STREQ("127.0.0.1", info.sAddr);
    EXPECT_STREQ("localhost", info.sName);
    EXPECT_EQ(XF_IPV4, info.eFamily);

    EXPECT_EQ(1, XSock_GetAddrInfo(&info, "localhost:8080"));
    EXPECT_EQ(8080, info.nPort);

    // With nothing before the colon there is no host to split off, so the digits become the name
    // and no port is reported.
    EXPECT_EQ(0, XSock_GetAddrInfo(&info, ":8080"));
    EXPECT_STREQ("8080", info.sName);

    EXPECT_EQ(0, XSock_GetAddrInfo(&info, "localhost:99999")); /* not a port at all */
    EXPECT_EQ(-1, XSock_GetAddrInfo(&info, "no-such-host.invalid:80"));
    EXPECT_EQ(-1, XSock_GetAddrInfo(&info, nullptr));
    // The family asked for is binding: a name that resolves as IPv4 above fails when IPv6 is
    // requested.
    EXPECT_EQ(-1, XSock_AddrInfo(&info, XF_IPV6, "localhost"));
}

TEST(Sock, SetupResolvesHostAndPortText) {
    xsock_t listener, client, peer;
    uint16_t port = FreePort();
    ASSERT_NE(-1, XSock_Create(&listener, XSOCK_TCP | XSOCK_SERVER | XSOCK_REUSEADDR, "127.0.0.1", port));
    std::string text = "localhost:" + std::to_string(port);
    // Setup takes no port argument, so the text has to supply it. Without one, as in the second
    // call below, it fails with XSOCK_ERR_ADDR although the host itself resolves.
    ASSERT_NE(-1, XSock_Setup(&client, XSOCK_TCP | XSOCK_CLIENT, text.c_str()));
    EXPECT_STREQ("localhost", client.sName);
    ASSERT_NE(-1, XSock_Accept(&listener, &peer));

    xsock_t failed;
    EXPECT_EQ(-1, XSock_Setup(&failed, XSOCK_TCP | XSOCK_CLIENT, "localhost"));
    EXPECT_EQ(XSOCK_ERR_ADDR, failed.eStatus);
    XSock_Close(&peer);
    XSock_Close(&client);
    XSock_Close(&listener);
}

// The first read after the peer closes returns 0 and closes the client's descriptor. Later reads
// return -1, but the status stays XSOCK_EOF, so a caller can still learn why the socket ended.
TEST(Sock, PeerCloseReadsAsEndOfStreamOnce) {
    TcpTrio t;
    XSock_Close(&t.peer);
    char buf[16];
    EXPECT_EQ(0, XSock_Read(&t.client, buf, sizeof(buf)));
    EXPECT_EQ(XSOCK_EOF, t.client.eStatus);
    EXPECT_FALSE(XSock_IsOpen(&t.client));
    EXPECT_EQ(-1, XSock_Read(&t.client, buf, sizeof(buf)));
    EXPECT_EQ(XSOCK_EOF, t.client.eStatus);
}

TEST(Sock, RecvChunkReturnsWhatArrivedBeforeTheEnd) {
    TcpTrio t;
    std::vector<char> data(70000, 'z');
    // Sending runs on its own thread so that it can block on full buffers while this one reads.
    // The close afterwards is what ends the receive, which asks for 100000 bytes and would
    // otherwise wait for the other 30000.
    std::thread sender([&] {
        EXPECT_EQ(70000, XSock_SendChunk(&t.peer, data.data(), data.size()));
        XSock_Close(&t.peer);
    });
    std::vector<char> in(100000);
    // The bytes received take precedence over the end of the stream: the count is returned, and
    // only the status and the closed descriptor reveal the end.
    EXPECT_EQ(70000, XSock_RecvChunk(&t.client, in.data(), in.size()));
    EXPECT_EQ(XSOCK_EOF, t.client.eStatus);
    EXPECT_FALSE(XSock_IsOpen(&t.client));
    // The thread uses t and data by reference, so it must finish before they are destroyed.
    sender.join();
}

TEST(Sock, WriteToAClosedPeerFailsWithoutSignal) {
    // Runs in a child process because an unsuppressed SIGPIPE would kill the whole test program;
    // here it only shows up as r.exited being false.
    corv_test::ChildResult r = corv_test::RunChild([] {
        // Restores the default action, in case an inherited "ignore" would hide a missing
        // suppression.
        signal(SIGPIPE, SIG_DFL);
        TcpTrio t;
        XSock_Close(&t.peer);
        char block[4096] = {};
        int result = 1;
        // The first write can still succeed, because the kernel learns that the peer is gone only
        // from its reply. The loop goes on until a write fails, with 1000 rounds as a limit.
        for (int i = 0; i < 1000 && result > 0; i++) result = XSock_Write(&t.client, block, sizeof(block));
        printf("%d %d", result, (int)t.client.eStatus);
    });
    EXPECT_TRUE(r.exited) << "signal " << r.signal;
    EXPECT_EQ("-1 " + std::to_string(XSOCK_ERR_SEND), r.out);
}

TEST(Sock, NonBlockingSocketWaitsInsteadOfFailing) {
    TcpTrio t;
    ASSERT_NE(-1, XSock_NonBlock(&t.client, XTRUE));
    char buf[16];
    // Here 0 means "nothing yet", while after a peer close it means the end. Only eStatus and the
    // open descriptor tell the two apart.
    EXPECT_EQ(0, XSock_Read(&t.client, buf, sizeof(buf)));
    EXPECT_EQ(XSOCK_WANT_READ, t.client.eStatus);
    EXPECT_TRUE(XSock_IsOpen(&t.client));

    /* Writes until the peer's window and the send buffer are full: then it asks to wait. */
    std::vector<char> block(1 << 20, 'w');
    int result = 1;
    // Nobody reads on the other side, so the buffers must fill up. The limit of 256 blocks of 1
    // MiB keeps the loop finite if writes never stop succeeding.
    for (int i = 0; i < 256 && result > 0; i++) result = XSock_Write(&t.client, block.data(), block.size());
    EXPECT_EQ(0, result);
    EXPECT_EQ(XSOCK_WANT_WRITE, t.client.eStatus);
    EXPECT_TRUE(XSock_IsOpen(&t.client));
    EXPECT_GT(XSock_Read(&t.peer, buf, sizeof(buf)), 0); // what went out is intact
    EXPECT_EQ('w', buf[0]);
}

// Zero bytes written must not be taken for a closed connection, and a null buffer counts as
// nothing to write, not as an error.
TEST(Sock, EmptyWriteKeepsTheSocketOpen) {
    TcpTrio t;
    EXPECT_EQ(0, XSock_Write(&t.client, "", 0));
    EXPECT_TRUE(XSock_IsOpen(&t.client));
    xbyte_buffer_t *none = nullptr;
    EXPECT_EQ(0, XSock_WriteBuff(&t.client, none));
}

TEST(Sock, FailedConnectOnNonBlockingSocket) {
    xsock_t sock;
    // The non-blocking flag does not turn a refused connect into a pending one: Create itself
    // reports the failure and leaves no descriptor to close.
    EXPECT_EQ(-1, XSock_Create(&sock, XSOCK_TCP | XSOCK_CLIENT | XSOCK_NB, "127.0.0.1", FreePort()));
    EXPECT_EQ(XSOCK_ERR_CONNECT, sock.eStatus);
    EXPECT_EQ(-1, sock.nFD);
}

TEST(Sock, RefusedConnectKeepsTheSystemsReason) {
    xsock_t sock;
    EXPECT_EQ(-1, XSock_Create(&sock, XSOCK_TCP | XSOCK_CLIENT, "127.0.0.1", FreePort()));
    // nError holds the system's errno next to the library's own status. XSock_ErrorText joins
    // both, status text first, then a colon and the system's message.
    EXPECT_EQ(ECONNREFUSED, sock.nError);
    char text[256];
    EXPECT_STREQ("Can not connect to the socket: Connection refused",
                 XSock_ErrorText(&sock, text, sizeof(text)));
}

TEST(Sock, AcceptWithNothingPendingAsksToWait) {
    xsock_t listener, peer;
    ASSERT_NE(-1, XSock_Create(&listener, XSOCK_TCP | XSOCK_SERVER | XSOCK_NB | XSOCK_REUSEADDR, "127.0.0.1",
                               FreePort()));
    EXPECT_TRUE(XSock_IsNB(&listener));
    // The -1 alone looks like a failure; the listener's status says to try again later, and it
    // stays open. peer starts uninitialised, so Accept has to mark it as not open even when there
    // is no connection to hand over.
    EXPECT_EQ(-1, XSock_Accept(&listener, &peer));
    EXPECT_EQ(XSOCK_WANT_READ, listener.eStatus);
    EXPECT_TRUE(XSock_IsOpen(&listener));
    EXPECT_FALSE(XSock_IsOpen(&peer));
    XSock_Close(&listener);
}

TEST(Sock, OptionsReachTheDescriptor) {
    TcpTrio t;
    // The arguments are seconds and microseconds. The values are read back with getsockopt, so the
    // test sees what the kernel holds and not what the record remembers.
    ASSERT_NE(-1, XSock_TimeOutR(&t.client, 5, 0));
    timeval tv{};
    socklen_t len = sizeof(tv);
    getsockopt(t.client.nFD, SOL_SOCKET, SO_RCVTIMEO, &tv, &len);
    EXPECT_EQ(5, tv.tv_sec);
    EXPECT_EQ(0, tv.tv_usec);

    ASSERT_NE(-1, XSock_TimeOutS(&t.client, 1, 250000));
    // getsockopt overwrites len with the size it returned, so it is set again before each call.
    len = sizeof(tv);
    getsockopt(t.client.nFD, SOL_SOCKET, SO_SNDTIMEO, &tv, &len);
    EXPECT_EQ(1, tv.tv_sec);
    EXPECT_NEAR(250000, tv.tv_usec, 10000); /* the kernel keeps it in clock ticks */

    ASSERT_NE(-1, XSock_NoDelay(&t.client, XTRUE));
    int value = 0;
    len = sizeof(value);
    getsockopt(t.client.nFD, IPPROTO_TCP, TCP_NODELAY, &value, &len);
    EXPECT_NE(0, value);

    ASSERT_NE(-1, XSock_NonBlock(&t.client, XTRUE));
    EXPECT_TRUE(XSock_IsNB(&t.client));
    ASSERT_NE(-1, XSock_NonBlock(&t.client, XFALSE));
    EXPECT_FALSE(XSock_IsNB(&t.client));

    EXPECT_EQ(1, XSock_Write(&t.peer, "p", 1));
    EXPECT_EQ(1, XSock_MsgPeek(&t.client));
}

TEST(Sock, OptionOnAClosedSocketKeepsTheEarlierReason) {
    xsock_t sock;
    ASSERT_EQ(1, XSock_Init(&sock, XSOCK_TCP, XSOCK_INVALID));
    EXPECT_EQ(-1, XSock_ReuseAddr(&sock, XTRUE));
    EXPECT_EQ(XSOCK_ERR_INVALID, sock.eStatus);
    // Set by hand to stand for a connection that ended earlier. A failing option call reports
    // XSOCK_ERR_INVALID on a fresh record, but must not overwrite a reason that is already there.
    sock.eStatus = XSOCK_EOF;
    EXPECT_EQ(-1, XSock_Linger(&sock, 1));
    EXPECT_EQ(XSOCK_EOF, sock.eStatus);
    EXPECT_FALSE(XSock_Check(&sock));
    EXPECT_EQ(-1, XSock_MsgPeek(&sock));
}

TEST(Sock, AtomicLocalBindNeverReplacesAndLeavesNoTemporaryFile) {
    corv_test::TempDir tmp;
    const std::string path = tmp.join("api.sock");

    xsock_t first;
    ASSERT_NE(-1, XSock_Create(&first, XSOCK_UNIX | XSOCK_SERVER | XSOCK_FORCE, path.c_str(), 0));
    // The record must show the final path, not the temporary ".tmp" name used on the way to it.
    EXPECT_STREQ(path.c_str(), first.sockAddr.unAddr.sun_path);
    EXPECT_TRUE(corv_test::PathExists(path));
    EXPECT_FALSE(corv_test::PathExists(path + ".tmp"));

    xsock_t second;
    // The name is taken, so the second server fails with XSOCK_ERR_NAME and has to remove its own
    // temporary file as well.
    EXPECT_EQ(-1, XSock_Create(&second, XSOCK_UNIX | XSOCK_SERVER | XSOCK_FORCE, path.c_str(), 0));
    EXPECT_EQ(XSOCK_ERR_NAME, second.eStatus);
    EXPECT_FALSE(corv_test::PathExists(path + ".tmp"));

    /* The first server still owns the name. */
    xsock_t client, peer;
    ASSERT_NE(-1, XSock_Create(&client, XSOCK_UNIX | XSOCK_CLIENT, path.c_str(), 0));
    ASSERT_NE(-1, XSock_Accept(&first, &peer));
    XSock_Close(&peer);
    XSock_Close(&client);
    XSock_Close(&first);

    /* A path with no room for the suffix is refused instead of deleting what is there. */
    std::string longPath = tmp.path() + "/" + std::string(107 - tmp.path().size() - 1, 'n');
    ASSERT_EQ(107u, longPath.size());
    // write takes a name relative to the directory, so the directory and the slash are stripped
    // first.
    tmp.write(longPath.substr(tmp.path().size() + 1), "keep");
    xsock_t third;
    EXPECT_EQ(-1, XSock_Create(&third, XSOCK_UNIX | XSOCK_SERVER | XSOCK_FORCE, longPath.c_str(), 0));
    EXPECT_EQ(XSOCK_ERR_NAME, third.eStatus);
    EXPECT_EQ("keep", corv_test::ReadFile(longPath));
}

TEST(Sock, DatagramClientSendsToItsPeer) {
    int server = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // Port 0 lets the kernel choose a free port; getsockname then fills addr with the chosen one
    // for the client to use.
    ASSERT_EQ(0, bind(server, (sockaddr *)&addr, sizeof(addr)));
    getsockname(server, (sockaddr *)&addr, &len);

    xsock_t client;
    ASSERT_NE(-1, XSock_Create(&client, XSOCK_UDP | XSOCK_CLIENT, "127.0.0.1", ntohs(addr.sin_port)));
    EXPECT_EQ(5, XSock_Write(&client, "hello", 5));
    char buf[8] = {};
    EXPECT_EQ(5, recv(server, buf, sizeof(buf), 0));
    EXPECT_STREQ("hello", buf);
    XSock_Close(&client);
    close(server);
}

TEST(Sock, AllocatedRecordsReportTheirOutcome) {
    // A refused connect still yields a record, so the caller can read the status, and it has to be
    // freed like a successful one.
    xsock_t *sock = XSock_Alloc(XSOCK_TCP | XSOCK_CLIENT, "127.0.0.1", FreePort());
    ASSERT_NE(nullptr, sock);
    EXPECT_EQ(-1, sock->nFD);
    EXPECT_EQ(XSOCK_ERR_CONNECT, sock->eStatus);
    XSock_Free(sock);

    xsock_info_t info;
    XSock_InitInfo(&info);
    // New gives no record for an info that was only initialised. Open with the same info shows the
    // reason, XSOCK_ERR_ARGS.
    EXPECT_EQ(nullptr, XSock_New(XSOCK_TCP | XSOCK_CLIENT, &info));
    xsock_t opened;
    EXPECT_EQ(-1, XSock_Open(&opened, XSOCK_TCP | XSOCK_CLIENT, &info));
    EXPECT_EQ(XSOCK_ERR_ARGS, opened.eStatus);
}

TEST(Sock, AddressTexts) {
    char text[32];
    EXPECT_EQ(8u, XSock_IPStr(htonl(0x0A000005), text, sizeof(text)));
    EXPECT_STREQ("10.0.0.5", text);
    EXPECT_EQ(htonl(0x7F000001), XSock_NetAddr("127.0.0.1"));
    // NetAddr only converts dotted numbers and does no name lookup; 0 stands for text it can't
    // convert, even a resolvable name.
    EXPECT_EQ(0u, XSock_NetAddr("localhost"));
    EXPECT_EQ(0u, XSock_NetAddr(""));

    sockaddr_in loop{};
    loop.sin_family = AF_INET;
    loop.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    xsock_info_t info;
    XSock_GetAddr(&info, &loop, sizeof(loop));
    EXPECT_STREQ("127.0.0.1", info.sAddr);
    EXPECT_EQ(XF_IPV4, info.eFamily);
}

TEST(Sock, StatusTexts) {
    struct TextCase {
        int status;
        const char *text;
    };
    // Statuses are given as plain numbers, so inserting a value in the middle of the enum shifts
    // the texts and fails here. 40 shows the fallback text.
    for (const TextCase &c :
         {TextCase{0, "No error was identified"}, TextCase{9, "Can not write data fo the socket"},
          TextCase{30, "Can not set SSL sert file"},
          TextCase{31, "SSL_ERROR_SSL ocurred during SSL read or write"},
          TextCase{39, "Received FIN from the remote side"}, TextCase{40, "Undefined error"}}) {
        SCOPED_TRACE(c.status);
        EXPECT_STREQ(c.text, XSock_GetStatusStr((xsock_status_t)c.status));
        xsock_t sock{};
        sock.eStatus = (xsock_status_t)c.status;
        EXPECT_STREQ(c.text, XSock_ErrStr(&sock));
    }
    EXPECT_STREQ("", XSock_ErrStr(nullptr));

    // Also tied to the numeric order of the statuses. The loop checks 0 to 39 in both directions,
    // so a TLS status left out and another one wrongly included both fail.
    std::vector<int> tlsErrors = {20, 21, 22, 27, 28, 29, 30, 31, 32, 35, 36};
    for (int s = 0; s < 40; s++) {
        SCOPED_TRACE(s);
        bool expected = std::find(tlsErrors.begin(), tlsErrors.end(), s) != tlsErrors.end();
        EXPECT_EQ(expected, XSock_IsSSLError((xsock_status_t)s) == 1);
    }
    // A single protocol version flag is enough to count as SSL, without XSOCK_SSL itself.
    EXPECT_TRUE(XFlags_IsSSL(XSOCK_SSLV3));
    EXPECT_FALSE(XFlags_IsSSL(XSOCK_TCP | XSOCK_CLIENT));
}

} // namespace
