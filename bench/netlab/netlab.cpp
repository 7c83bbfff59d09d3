/*
 * corv_netlab: a three-host network with a fixed one-way delay per pair of hosts, for the
 * benchmarks only. This kernel has no sch_netem, so `tc` cannot delay packets; instead each host is
 * a network namespace of its own with one TUN interface whose other end this program holds. It
 * reads every IP packet a host sends, and writes it into the destination host's TUN once that
 * pair's delay has passed: in order, without loss, without a bandwidth limit.
 *
 *   PREFIX_c  10.77.0.1  the client
 *   PREFIX_a  10.77.0.2  the agent
 *   PREFIX_r  10.77.0.3  the relay
 *
 * Each namespace has loopback up, its address as a /32 on tun0 and a route to 10.77.0.0/24 through
 * it. The program prints "corv_netlab ready" once the hosts can talk, and deletes the namespaces
 * when SIGINT, SIGTERM or SIGHUP comes (and when its parent dies, so a killed benchmark leaves none
 * behind). It needs root (CAP_SYS_ADMIN and CAP_NET_ADMIN), /dev/net/tun and iproute2's `ip`.
 */
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const int kHosts = 3;
const char *const kSuffix[kHosts] = {"c", "a", "r"};
const char *const kAddress[kHosts] = {"10.77.0.1", "10.77.0.2", "10.77.0.3"};

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) {
    g_stop = 1;
}

/* Runs argv and waits; its exit status, or -1. Output is left on our own streams. */
int Run(const std::vector<std::string> &argv) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> p;
        for (const std::string &s : argv) p.push_back(const_cast<char *>(s.c_str()));
        p.push_back(nullptr);
        execvp(p[0], p.data());
        _exit(127);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int HostOf(const char *name) {
    for (int i = 0; i < kHosts; i++)
        if (strcmp(name, kSuffix[i]) == 0) return i;
    return -1;
}

/* "c-r:20" or "a-c:0.5": the one-way delay between two hosts in milliseconds, both directions. */
bool ParseDelay(const char *text, Clock::duration delay[kHosts][kHosts]) {
    char a[2] = {}, b[2] = {};
    double ms = -1;
    if (sscanf(text, "%1[car]-%1[car]:%lf", a, b, &ms) != 3 || ms < 0 || ms > 10000) return false;
    int x = HostOf(a), y = HostOf(b);
    if (x == y) return false;
    auto d = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(ms));
    delay[x][y] = delay[y][x] = d;
    return true;
}

/* Opens a TUN interface named tun0 inside the namespace: the descriptor stays ours, whichever
 * namespace this process is in afterwards. */
int OpenTunIn(const std::string &ns) {
    int self = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (self >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0) {
        fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
        struct ifreq ifr = {};
        ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
        strncpy(ifr.ifr_name, "tun0", IFNAMSIZ - 1);
        if (fd >= 0 && ioctl(fd, TUNSETIFF, &ifr) != 0) {
            perror("corv_netlab: TUNSETIFF");
            close(fd);
            fd = -1;
        }
        if (setns(self, CLONE_NEWNET) != 0) {
            perror("corv_netlab: setns back");
            if (fd >= 0) close(fd);
            fd = -1;
        }
    }
    if (self >= 0) close(self);
    if (target >= 0) close(target);
    return fd;
}

struct Packet {
    Clock::time_point due;
    std::string bytes;
};

struct Lab {
    std::string ns[kHosts];
    bool made[kHosts] = {};
    int tun[kHosts] = {-1, -1, -1};
    Clock::duration delay[kHosts][kHosts] = {};
    /* One queue per ordered pair: its delay is fixed, so each stays sorted by due time. */
    std::deque<Packet> queue[kHosts][kHosts];

    bool Make(const std::string &prefix) {
        for (int i = 0; i < kHosts; i++) {
            ns[i] = prefix + "_" + kSuffix[i];
            if (Run({"ip", "netns", "add", ns[i]}) != 0) return false;
            made[i] = true;
            tun[i] = OpenTunIn(ns[i]);
            if (tun[i] < 0) return false;
            const std::vector<std::vector<std::string>> steps = {
                {"ip", "-n", ns[i], "link", "set", "lo", "up"},
                {"ip", "-n", ns[i], "addr", "add", std::string(kAddress[i]) + "/32", "dev", "tun0"},
                /* The lab carries IPv4 only: no link-local IPv6 address for ICE to try in vain. */
                {"ip", "-n", ns[i], "link", "set", "tun0", "addrgenmode", "none"},
                {"ip", "-n", ns[i], "link", "set", "tun0", "up"},
                {"ip", "-n", ns[i], "route", "add", "10.77.0.0/24", "dev", "tun0"},
            };
            for (const std::vector<std::string> &step : steps)
                if (Run(step) != 0) return false;
        }
        return true;
    }

    void Unmake() {
        for (int i = 0; i < kHosts; i++) {
            if (tun[i] >= 0) close(tun[i]);
            tun[i] = -1;
            if (made[i]) Run({"ip", "netns", "del", ns[i]});
            made[i] = false;
        }
    }

    /* Takes every packet the host has sent; IPv4 only, to the lab's addresses only. */
    void Take(int from, Clock::time_point now) {
        char buf[65536];
        ssize_t n;
        while ((n = read(tun[from], buf, sizeof(buf))) > 0) {
            if (n < 20 || (buf[0] & 0xF0) != 0x40) continue;
            const unsigned char *dst = (const unsigned char *)buf + 16;
            if (dst[0] != 10 || dst[1] != 77 || dst[2] != 0 || dst[3] < 1 || dst[3] > kHosts) continue;
            int to = dst[3] - 1;
            if (to == from) continue;
            queue[from][to].push_back({now + delay[from][to], std::string(buf, (size_t)n)});
        }
    }

    /* Writes what is due; the earliest time still waiting, or max() when nothing is. */
    Clock::time_point Deliver(Clock::time_point now) {
        Clock::time_point next = Clock::time_point::max();
        for (int from = 0; from < kHosts; from++)
            for (int to = 0; to < kHosts; to++) {
                std::deque<Packet> &q = queue[from][to];
                while (!q.empty() && q.front().due <= now) {
                    /* A TUN write goes straight into the destination's stack; it fails only when
                     * that stack is out of memory, and then the packet is lost as on a wire. */
                    (void)!write(tun[to], q.front().bytes.data(), q.front().bytes.size());
                    q.pop_front();
                }
                if (!q.empty() && q.front().due < next) next = q.front().due;
            }
        return next;
    }

    void Serve(const sigset_t &waitMask) {
        struct pollfd pfd[kHosts];
        for (int i = 0; i < kHosts; i++) pfd[i] = {tun[i], POLLIN, 0};
        while (!g_stop) {
            Clock::time_point next = Deliver(Clock::now());
            struct timespec ts = {}, *timeout = nullptr;
            if (next != Clock::time_point::max()) {
                auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - Clock::now()).count();
                if (wait < 0) wait = 0;
                ts.tv_sec = wait / 1000000000;
                ts.tv_nsec = wait % 1000000000;
                timeout = &ts;
            }
            if (ppoll(pfd, kHosts, timeout, &waitMask) < 0) continue;
            Clock::time_point now = Clock::now();
            for (int i = 0; i < kHosts; i++)
                if (pfd[i].revents & POLLIN) Take(i, now);
        }
    }
};

void Usage(FILE *out) {
    fputs("usage: corv_netlab [-p PREFIX] [-d X-Y:MS]...\n"
          "  -p PREFIX  namespaces PREFIX_c (10.77.0.1), PREFIX_a (10.77.0.2), PREFIX_r (10.77.0.3);\n"
          "             default ns\n"
          "  -d X-Y:MS  one-way delay in milliseconds between hosts X and Y (c, a, r), both ways;\n"
          "             default c-r:20 a-r:20 c-a:1 (round trips of 40, 40 and 2 ms)\n",
          out);
}

} // namespace

int main(int argc, char **argv) {
    Lab lab;
    std::string prefix = "ns";
    ParseDelay("c-r:20", lab.delay);
    ParseDelay("a-r:20", lab.delay);
    ParseDelay("c-a:1", lab.delay);
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            Usage(stdout);
            return 0;
        } else if (arg == "-p" && i + 1 < argc && argv[i + 1][0] != '\0') {
            prefix = argv[++i];
        } else if (arg == "-d" && i + 1 < argc && ParseDelay(argv[i + 1], lab.delay)) {
            i++;
        } else {
            Usage(stderr);
            return 2;
        }
    }

    /* The signals wait until ppoll, so one that comes between two looks is not missed. */
    sigset_t stopSignals, waitMask;
    sigemptyset(&stopSignals);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stopSignals, sig);
    sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
    struct sigaction sa = {};
    sa.sa_handler = OnSignal;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() == 1) g_stop = 1;
    /* The default slack of 50 µs would stretch each hop of the 1 ms link by as much. */
    prctl(PR_SET_TIMERSLACK, 1UL);

    int rc = 0;
    if (!g_stop && lab.Make(prefix)) {
        printf("corv_netlab ready: %s_c %s, %s_a %s, %s_r %s\n", prefix.c_str(), kAddress[0], prefix.c_str(),
               kAddress[1], prefix.c_str(), kAddress[2]);
        fflush(stdout);
        lab.Serve(waitMask);
    } else if (!g_stop) {
        fprintf(stderr, "corv_netlab: could not set up the namespaces (root, /dev/net/tun and ip needed)\n");
        rc = 1;
    }
    lab.Unmake();
    return rc;
}
