/* One connection per input, served by a thread of its own that ends with it: OpenSSL keeps state per
 * thread (random generators, the error queue) that it frees only when the thread ends, and a server
 * thread living as long as the fuzzing session would have it reported as a leak at every check. */
#ifndef CORV_FUZZ_PEER_THREAD_H
#define CORV_FUZZ_PEER_THREAD_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <thread>

namespace corv_fuzz {

class PeerThread {
public:
    PeerThread() {
        /* A client that stops reading early closes a socket the peer still writes to. */
        signal(SIGPIPE, SIG_IGN);
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t sl = sizeof(sa);
        if (m_listener < 0 || bind(m_listener, (sockaddr *)&sa, sizeof(sa)) < 0 ||
            listen(m_listener, 16) < 0 || getsockname(m_listener, (sockaddr *)&sa, &sl) < 0)
            abort();
        m_port = ntohs(sa.sin_port);
    }
    ~PeerThread() {
        Finish();
        close(m_listener);
    }

    uint16_t Port() const { return m_port; }

    /* Serves the next connection with serve(fd) on a new thread. */
    void Start(std::function<void(int fd)> serve) {
        Finish();
        m_stop = false;
        m_thread = std::thread([this, serve] {
            for (;;) {
                pollfd p{m_listener, POLLIN, 0};
                /* A connection already waiting is served even after Finish: left in the backlog,
                 * it would be taken for the next input's. */
                if (poll(&p, 1, 50) <= 0) {
                    if (m_stop) return;
                    continue;
                }
                int fd = accept4(m_listener, NULL, NULL, SOCK_CLOEXEC);
                if (fd < 0) continue;
                /* A client that goes silent must not hold the run up. */
                timeval tv{5, 0};
                setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
                setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
                serve(fd);
                close(fd);
                return;
            }
        });
    }
    /* Waits for the connection's end (or, when none came, stops waiting for one). */
    void Finish() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }

private:
    int m_listener = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace corv_fuzz

#endif /* CORV_FUZZ_PEER_THREAD_H */
