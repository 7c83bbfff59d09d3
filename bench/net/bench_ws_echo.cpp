/*
 * WebSocket echo over loopback TCP against Node's ws server: the API layer's client session, and in
 * the same run the ws package's own client against the same server, each keeping a window of masked
 * binary messages in flight and sending a new one for every echo. Reported as items (messages) per
 * second for 64-byte and 64 KiB messages.
 */
#include "net/api.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const int kWindow = 32;

std::string SourceDir() {
    const char *pDir = getenv("CORV_SOURCE_DIR");
    return (pDir != nullptr && *pDir) ? pDir : CORV_SOURCE_DIR;
}

/* Runs node with a script of tests/net/node (where the ws package is installed); first line of output. */
struct Node {
    pid_t pid = -1;
    int in = -1, out = -1;

    explicit Node(const std::vector<std::string> &args) {
        int pin[2], pout[2];
        if (pipe2(pin, O_CLOEXEC) || pipe2(pout, O_CLOEXEC)) return;
        std::vector<std::string> argv = {"node"};
        argv.insert(argv.end(), args.begin(), args.end());
        pid = fork();
        if (pid == 0) {
            dup2(pin[0], 0);
            dup2(pout[1], 1);
            std::vector<char *> c;
            for (std::string &a : argv) c.push_back(a.data());
            c.push_back(nullptr);
            execvp("node", c.data());
            _exit(127);
        }
        close(pin[0]);
        close(pout[1]);
        in = pin[1];
        out = pout[0];
    }
    std::string line(int timeoutMs = 120000) {
        std::string s;
        char c;
        while (true) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, timeoutMs) <= 0 || read(out, &c, 1) != 1 || c == '\n') break;
            s.push_back(c);
        }
        return s;
    }
    ~Node() {
        if (in >= 0) close(in);
        if (out >= 0) close(out);
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

Node *g_server = nullptr;
int g_port = 0;

int Port() {
    if (g_server == nullptr) {
        g_server = new Node({SourceDir() + "/tests/net/node/ws_peer.js"});
        g_port = atoi(g_server->line(15000).c_str());
    }
    return g_port;
}

/* The API layer's side: one client session; echoes are counted in the read callback. */
struct EchoClient {
    xapi_t api;
    xapi_session_t *session = nullptr;
    bool upgraded = false, closed = false;
    size_t received = 0;
    xws_frame_t frame;

    static int Cb(xapi_ctx_t *c, xapi_session_t *s) {
        EchoClient *self = (EchoClient *)c->pApi->pUserCtx;
        if (c->eCbType == XAPI_CB_CONNECTED) {
            self->session = s;
            /* As the ws package does for its sockets: small frames go out at once, not after an ACK. */
            XSock_NoDelay(&s->sock, XTRUE);
        }
        if (c->eCbType == XAPI_CB_HANDSHAKE_RESPONSE) self->upgraded = true;
        if (c->eCbType == XAPI_CB_READ) self->received++;
        if (c->eCbType == XAPI_CB_CLOSED) self->closed = true;
        return 0;
    }
    EchoClient(int port, size_t size) {
        XAPI_Init(&api, &EchoClient::Cb, this);
        std::vector<uint8_t> payload(size, 0x5a);
        XWebFrame_Init(&frame);
        XWebFrame_Create(&frame, payload.data(), size, XWS_BINARY, XFALSE, XTRUE);
        xapi_endpoint_t ep;
        XAPI_InitEndpoint(&ep);
        ep.eRole = XAPI_CLIENT;
        ep.eType = XAPI_WS;
        ep.pAddr = "127.0.0.1";
        ep.pUri = "/bench";
        ep.nPort = (uint16_t)port;
        if (XAPI_AddEndpoint(&api, &ep) != 1) return;
        while (!upgraded && !closed) XAPI_Service(&api, 100);
    }
    ~EchoClient() {
        XWebFrame_Clear(&frame);
        XAPI_Destroy(&api);
    }
    /* Queues one masked copy of the message, as the client does for every packet. */
    void send() {
        xws_frame_t masked;
        XWebFrame_Init(&masked);
        XWebFrame_Create(&masked, frame.buffer.pData + frame.nHeaderSize, frame.nPayloadLength, XWS_BINARY,
                         XTRUE, XTRUE);
        XAPI_PutTxBuff(session, &masked.buffer);
        XWebFrame_Clear(&masked);
        XAPI_EnableEvent(session, XAPI_EVENT_WRITE);
    }
};

void BM_ApiLayerEcho(benchmark::State &state) {
    size_t size = (size_t)state.range(0);
    int port = Port();
    if (!port) {
        state.SkipWithError("node ws server did not start");
        return;
    }
    EchoClient client(port, size);
    if (!client.upgraded) {
        state.SkipWithError("upgrade failed");
        return;
    }

    size_t sent = 0;
    for (auto _ : state) {
        client.send();
        sent++;
        while (sent - client.received >= (size_t)kWindow && !client.closed) XAPI_Service(&client.api, 100);
    }
    while (client.received < sent && !client.closed) XAPI_Service(&client.api, 100);
    state.SetItemsProcessed((int64_t)client.received);
    state.SetBytesProcessed((int64_t)(client.received * size));
}

void BM_NodeClientEcho(benchmark::State &state) {
    size_t size = (size_t)state.range(0);
    int port = Port();
    if (!port) {
        state.SkipWithError("node ws server did not start");
        return;
    }
    size_t count = size <= 1024 ? 200000 : 20000;
    for (auto _ : state) {
        Node client({SourceDir() + "/tests/net/node/ws_bench_client.js", std::to_string(port),
                     std::to_string(size), std::to_string(count), std::to_string(kWindow)});
        double secs = atof(client.line().c_str());
        if (secs <= 0) {
            state.SkipWithError("node client failed");
            return;
        }
        state.SetIterationTime(secs);
    }
    state.SetItemsProcessed((int64_t)(count * state.iterations()));
    state.SetBytesProcessed((int64_t)(count * size * state.iterations()));
}

} // namespace

/* Rates over wall time: the client spends most of it waiting for echoes, as the Node client does. */
BENCHMARK(BM_ApiLayerEcho)->Arg(64)->Arg(65536)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_NodeClientEcho)->Arg(64)->Arg(65536)->UseManualTime()->Iterations(1);

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    delete g_server;
    return 0;
}
