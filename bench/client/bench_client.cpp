/*
 * corvcli end to end against ssh: each figure is measured for corvcli (through the stand-in relay
 * over wss, to the stand-in agent) and for ssh/scp (to an sshd this program starts on loopback),
 * both clients running in a pseudo-terminal of their own:
 *
 *   TerminalOutput    bytes per second of a remote `cat` of a text file to the local terminal
 *   SustainedOutput   bytes per second of a remote `yes | head -c 200M`
 *   IncomingFile      bytes per second of a file sent by the agent (corvcli) or fetched by scp
 *   EchoRoundTrip     time from a typed key to its echo by the remote terminal
 *   peak_rss_kib      the client process's VmHWM, read while it runs
 *
 * corvcli's figures come in two rows. Relay: the agent is started with -n, so the client offers its
 * data channel as always but the offer is never answered and every byte crosses the relay. Direct:
 * the agent answers, and the clock starts only once the agent reports the channel open, so the
 * figure is the channel's alone (the file is sent right after the login, before any channel, so it
 * has no direct row). The ratios against ssh, min/median/max of the runs paired in order, follow
 * the table. Without sshd, ssh or the stand-ins the pairs that need them are skipped.
 *
 * CORV_BENCH_FAR=1 runs the far-link rows instead, in bench/netlab's emulated network: the relay
 * 40 ms (round trip) from both the client and the agent, the agent 2 ms from the client. Each
 * program runs in its host's namespace, ssh logs in to an sshd in the agent's, and the rows are
 * keystroke echo over the direct channel, over the relay and over ssh (each keystroke's spread and
 * the runs' ratios), and the time from the login to the open channel on both sides, read from the
 * two programs' logs. They need root and /dev/net/tun, and are skipped with the reason otherwise.
 */
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const char *kPassword = "bench-password-1";
/* Nothing leaves the machine: both ends get an ICE server on the loopback that need not answer (the
 * host candidates on the loopback connect anyway) instead of the built-in public ones. */
const char *kLoopbackIce = "stun:127.0.0.1:3478";
const size_t kOutputBytes = 8u << 20;
const size_t kSustainedBytes = 200u << 20;
const size_t kFileBytes = 32u << 20;
const int kKeystrokes = 200;
/* The far-link rows' network (bench/netlab): the client at 10.77.0.1, the agent and its sshd at
 * 10.77.0.2, the relay at 10.77.0.3. Its ICE server is the relay's address, where nothing answers,
 * so that no packet is meant for the world outside. */
const char *kFarAgentAddr = "10.77.0.2";
const char *kFarRelayAddr = "10.77.0.3";
const char *kFarIce = "stun:10.77.0.3:3478";
const int kFarSshPort = 22;

std::string Bin(const std::string &rel) {
    return std::string(CORV_BINARY_DIR) + "/" + rel;
}

bool Exists(const std::string &path) {
    return access(path.c_str(), X_OK) == 0;
}

int Shell(const std::string &command) {
    return system(command.c_str());
}

/* argv as run inside the network namespace ns; as it is when ns is empty. */
std::vector<std::string> InNs(const std::string &ns, std::vector<std::string> argv) {
    if (!ns.empty()) argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns});
    return argv;
}

std::string ShellInNs(const std::string &ns, const std::string &command) {
    return ns.empty() ? command : "/usr/sbin/ip netns exec " + ns + " " + command;
}

/* CORV_BENCH_FAR_LOGS: the directory that keeps the far-link sessions' logs; null when unset or empty. */
const char *KeptLogsDir() {
    const char *dir = getenv("CORV_BENCH_FAR_LOGS");
    return dir != nullptr && dir[0] != '\0' ? dir : nullptr;
}

/* Where the programs of a session run and meet: the machine's own network (no namespaces, the
 * loopback) or the far-link lab, each program in the namespace of its host. */
struct Site {
    std::string clientNs, agentNs, relayNs;
    std::string relayAddr = "127.0.0.1";
    std::string ice = kLoopbackIce;
    std::string sshHost = "127.0.0.1";
    int sshPort = 0;
    std::string key; /* before each figure's name: "" or "far." */
};

/* A program in a pseudo-terminal of its own; the benchmark reads its screen and types. */
class Pty {
public:
    Pty(const std::vector<std::string> &argv, const std::string &dir, const std::vector<std::string> &env) {
        struct winsize ws = {};
        ws.ws_row = 50;
        ws.ws_col = 160;
        m_pid = forkpty(&m_master, nullptr, nullptr, &ws);
        if (m_pid == 0) {
            if (chdir(dir.c_str()) != 0) _exit(126);
            for (const std::string &e : env) putenv(strdup(e.c_str()));
            std::vector<char *> p;
            for (const std::string &s : argv) p.push_back(strdup(s.c_str()));
            p.push_back(nullptr);
            execv(p[0], p.data());
            _exit(127);
        }
        fcntl(m_master, F_SETFL, O_NONBLOCK);
    }
    ~Pty() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0) close(m_master);
    }
    pid_t Pid() const { return m_pid; }

    /* Reads until the screen holds the text after position from; the text's end, or npos.
     * Positions count every byte the program wrote, also those the screen no longer holds. */
    size_t WaitFor(const std::string &text, size_t from = 0, int timeoutMs = 60000) {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        /* Only what arrived since the last look is searched (with a text's length of overlap): a
         * search from the start each time would cost the benchmark more than the output it reads. */
        size_t scan = from;
        for (;;) {
            size_t at = m_screen.find(text, scan > m_base ? scan - m_base : 0);
            if (at != std::string::npos) return m_base + at + text.size();
            if (Size() >= text.size()) scan = std::max(scan, Size() - text.size() + 1);
            if (Clock::now() >= end) return std::string::npos;
            Read(10);
        }
    }
    void Read(int timeoutMs) {
        /* The client may end right after its last output: its peak is sampled while it runs. */
        if (Clock::now() - m_lastSample > std::chrono::milliseconds(20)) {
            m_lastSample = Clock::now();
            m_peak = std::max(m_peak, SampleRss());
        }
        struct pollfd pfd = {m_master, POLLIN, 0};
        if (poll(&pfd, 1, timeoutMs) <= 0) return;
        char buf[65536];
        ssize_t n;
        while ((n = read(m_master, buf, sizeof(buf))) > 0) m_screen.append(buf, (size_t)n);
        /* Hundreds of MiB of output: only a tail is kept, long enough for any marker. */
        if (m_screen.size() > (8u << 20)) {
            size_t drop = m_screen.size() - 4096;
            m_screen.erase(0, drop);
            m_base += drop;
        }
    }
    void Type(const std::string &bytes) { (void)!write(m_master, bytes.data(), bytes.size()); }
    size_t Size() const { return m_base + m_screen.size(); }
    std::string Tail() const { return m_screen.substr(m_screen.size() > 2000 ? m_screen.size() - 2000 : 0); }
    /* The highest VmHWM seen of the process in KiB, 0 when unknown. */
    long PeakRss() const { return std::max(m_peak, SampleRss()); }
    long SampleRss() const {
        std::ifstream status("/proc/" + std::to_string(m_pid) + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0) return atol(line.c_str() + 6);
        return 0;
    }

private:
    pid_t m_pid = -1;
    int m_master = -1;
    std::string m_screen;
    size_t m_base = 0; /* bytes dropped from the front of m_screen */
    long m_peak = 0;
    Clock::time_point m_lastSample;
};

/* A background program whose first stdout line with the text is read. */
class Daemon {
public:
    /* errPath empty: standard error is dropped. stampErr: each line of it goes to errPath after the
     * time it arrived ("HH:MM:SS.mmm "), for a program that does not tell the time of its lines. */
    Daemon(const std::vector<std::string> &argv, const std::string &outPath, const std::string &errPath = "",
           bool stampErr = false)
        : m_out(outPath), m_err(errPath) {
        /* Gone before the start, so a line of an earlier run is never taken for this one's. */
        unlink(outPath.c_str());
        if (!errPath.empty()) unlink(errPath.c_str());
        int pipeFds[2] = {-1, -1};
        if (stampErr && !errPath.empty() && pipe2(pipeFds, O_CLOEXEC) != 0) pipeFds[0] = pipeFds[1] = -1;
        m_pid = fork();
        if (m_pid == 0) {
            int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int null = open("/dev/null", O_RDWR);
            int err = errPath.empty() ? null : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (pipeFds[1] >= 0) err = pipeFds[1];
            dup2(null, 0);
            dup2(fd, 1);
            dup2(err, 2);
            /* A benchmark that dies leaves no relay, agent or emulated network behind. */
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            std::vector<char *> p;
            for (const std::string &s : argv) p.push_back(strdup(s.c_str()));
            p.push_back(nullptr);
            execv(p[0], p.data());
            _exit(127);
        }
        if (pipeFds[1] >= 0) {
            close(pipeFds[1]);
            m_stamper = std::thread(&Daemon::Stamp, this, pipeFds[0]);
        }
    }
    ~Daemon() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
        /* The program's children may hold the pipe open after it ended: the stamper stops anyway. */
        m_stop = true;
        if (m_stamper.joinable()) m_stamper.join();
    }
    std::string WaitLine(const std::string &text, int timeoutMs = 10000, bool fromErr = false) {
        auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            std::ifstream in(fromErr ? m_err : m_out);
            std::string line;
            while (std::getline(in, line))
                if (line.find(text) != std::string::npos) return line;
            if (Clock::now() >= end) return "";
            usleep(10000);
        }
    }

private:
    void Stamp(int fd) {
        FILE *out = fopen(m_err.c_str(), "w");
        std::string pending;
        char buf[4096];
        while (out != nullptr) {
            struct pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, 50) == 0) {
                if (m_stop) break;
                continue;
            }
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n <= 0) break;
            struct timespec now;
            clock_gettime(CLOCK_REALTIME, &now);
            struct tm tm;
            localtime_r(&now.tv_sec, &tm);
            pending.append(buf, (size_t)n);
            for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
                fprintf(out, "%02d:%02d:%02d.%03ld %.*s\n", tm.tm_hour, tm.tm_min, tm.tm_sec,
                        now.tv_nsec / 1000000, (int)end, pending.c_str());
            fflush(out);
        }
        if (out != nullptr) fclose(out);
        close(fd);
    }

    pid_t m_pid = -1;
    std::string m_out, m_err;
    std::thread m_stamper;
    std::atomic<bool> m_stop{false};
};

/* A port the system hands out now; sshd binds it a moment later. */
int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int port = -1;
    if (bind(fd, (struct sockaddr *)&addr, sizeof(addr)) == 0 &&
        getsockname(fd, (struct sockaddr *)&addr, &len) == 0)
        port = ntohs(addr.sin_port);
    close(fd);
    return port;
}

/* Everything both sides share: the work directory, the files, the CA, sshd and its key. */
struct World {
    std::string dir, textFile, binFile, caCert, relayCert, relayKey, sshKey;
    int sshPort = 0;
    Site local;
    bool corvReady = false, sshReady = false;
    pid_t sshd = -1;

    World() {
        char tmpl[] = "/tmp/corv-bench.XXXXXX";
        dir = mkdtemp(tmpl);
        textFile = dir + "/output.txt";
        binFile = dir + "/payload.bin";
        {
            std::mt19937 rng(1);
            std::ofstream text(textFile);
            const char *alphabet = "abcdefghijklmnopqrstuvwxyz0123456789 ";
            for (size_t i = 0; i < kOutputBytes; i++) text.put((i % 100 == 99) ? '\n' : alphabet[rng() % 37]);
            std::ofstream bin(binFile, std::ios::binary);
            std::string block(1 << 16, '\0');
            for (size_t n = 0; n < kFileBytes; n += block.size()) {
                for (char &c : block) c = (char)(rng() & 0xFF);
                bin.write(block.data(), (std::streamsize)block.size());
            }
        }

        caCert = dir + "/ca.pem";
        relayCert = dir + "/relay.pem";
        relayKey = dir + "/relay.key";
        std::string d = dir;
        int rc = Shell(
            "cd " + d +
            " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=ca"
            " -keyout ca.key -out ca.pem 2>/dev/null"
            " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1"
            " -keyout relay.key -out relay.csr 2>/dev/null"
            " && printf 'subjectAltName=IP:127.0.0.1,IP:" +
            std::string(kFarRelayAddr) +
            "\\n' > ext.cnf"
            " && openssl x509 -req -in relay.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1"
            " -extfile ext.cnf -out relay.pem 2>/dev/null");
        corvReady = rc == 0 && Exists(Bin("src/client/corvcli")) && Exists(Bin("tools/relay/corvrelay")) &&
                    Exists(Bin("tools/agent/corvalinth"));
        StartSshd();
    }
    ~World() {
        if (sshd > 0) {
            kill(sshd, SIGTERM);
            waitpid(sshd, nullptr, 0);
        }
        Shell("rm -rf " + dir);
    }

    void StartSshd() {
        if (!Exists("/usr/sbin/sshd") || !Exists("/usr/bin/ssh") || !Exists("/usr/bin/scp")) return;
        std::string d = dir;
        sshKey = d + "/id_ed25519";
        if (Shell("cd " + d +
                  " && ssh-keygen -q -t ed25519 -N '' -f host_key && ssh-keygen -q -t ed25519 -N '' -f " +
                  "id_ed25519 && cp id_ed25519.pub authorized_keys && chmod 600 authorized_keys") != 0)
            return;
        mkdir("/run/sshd", 0755);
        sshPort = FreePort();
        if (sshPort <= 0) return;
        local.sshPort = sshPort;
        sshd = StartSshdAt(local, "sshd", local.sshHost, sshPort);
        sshReady = WaitSsh(local);
    }

    /* An sshd in the site's agent namespace listening on addr:port, with the configuration file and pid file
     * named after name; its pid. */
    pid_t StartSshdAt(const Site &site, const std::string &name, const std::string &addr, int port) const {
        const std::string d = dir, cfgPath = d + "/" + name + "_config";
        std::ofstream cfg(cfgPath);
        cfg << "Port " << port << "\nListenAddress " << addr << "\nHostKey " << d << "/host_key\n"
            << "AuthorizedKeysFile " << d << "/authorized_keys\nPasswordAuthentication no\n"
            << "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\nPidFile " << d << "/" << name
            << ".pid\nLogLevel QUIET\nSubsystem sftp /usr/lib/openssh/sftp-server\n";
        cfg.close();
        std::vector<std::string> argv = InNs(site.agentNs, {"/usr/sbin/sshd", "-D", "-e", "-f", cfgPath});
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<char *> p;
            for (const std::string &s : argv) p.push_back(strdup(s.c_str()));
            p.push_back(nullptr);
            execv(p[0], p.data());
            _exit(127);
        }
        return pid;
    }

    /* Whether ssh from the site's client logs in to its sshd within five seconds. */
    bool WaitSsh(const Site &site) const {
        const std::string probe =
            ShellInNs(site.clientNs, "/usr/bin/ssh -p " + std::to_string(site.sshPort) + " " + SshOptions() +
                                         " " + site.sshHost + " true >/dev/null 2>&1");
        for (int i = 0; i < 100; i++) {
            usleep(50000);
            if (Shell(probe) == 0) return true;
        }
        return false;
    }

    std::string SshOptions() const {
        return "-i " + sshKey +
               " -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR";
    }
};

World &GetWorld() {
    static World world;
    return world;
}

/* Each figure's value per run, in run order. */
std::map<std::string, std::vector<double>> g_results;
/* Each keystroke's echo time, for the far-link rows' spread. */
std::map<std::string, std::vector<double>> g_keystrokes;

enum class Path { Relay, Direct };

const char *PathKey(Path path) {
    return path == Path::Relay ? "relay" : "direct";
}

/* One corvcli session: relay, paired agent running the command, corvcli logged in. logged: the
 * client logs to logs/ and the agent everything on standard error, both with the time of each line. */
struct CorvSession {
    std::unique_ptr<Daemon> relay, agent;
    std::unique_ptr<Pty> client;
    bool ok = false;

    Path path;
    std::string clientLog, agentLog;

    CorvSession(World &w, const Site &site, Path pathIn, const std::string &command,
                const std::string &sendFile = "", bool logged = false)
        : path(pathIn) {
        std::string d = w.dir;
        clientLog = d + "/logs/corvalinth-client.log";
        agentLog = d + "/agent.err";
        std::ofstream(d + "/relay.json")
            << R"({"apiTokens": ["t"], "devices": {"dev1": {"routingKey": "rk1", "browserJwt": "j"}}})";
        relay = std::make_unique<Daemon>(
            InNs(site.relayNs, {Bin("tools/relay/corvrelay"), "-a", site.relayAddr, "-C", w.relayCert, "-K",
                                w.relayKey, "-f", d + "/relay.json"}),
            d + "/relay.out");
        std::string line = relay->WaitLine("corvrelay listening");
        if (line.empty()) {
            fprintf(stderr, "bench: the relay did not start\n");
            return;
        }
        std::string url = "wss://" + site.relayAddr + ":" +
                          std::to_string(atoi(line.c_str() + line.find("ws=") + 3)) + "/websock";
        std::string pw = std::string(kPassword) + "\n";
        Shell("printf '" + pw + pw + "' | " + Bin("tools/agent/corvalinth") + " -c " + d +
              "/agent.json -sed dev1 -t p >/dev/null");
        setenv("SSL_CERT_FILE", w.caCert.c_str(), 1);
        std::vector<std::string> args = {
            Bin("tools/agent/corvalinth"), "-c", d + "/agent.json", "-r", url, "-k", "rk1", "-e", command};
        args.insert(args.end(), {"-I", site.ice});
        if (!sendFile.empty()) args.insert(args.end(), {"-F", sendFile});
        if (path == Path::Relay) args.push_back("-n");
        if (logged) args.push_back("-v");
        agent = std::make_unique<Daemon>(InNs(site.agentNs, args), d + "/agent.out", agentLog, logged);
        unsetenv("SSL_CERT_FILE");
        if (agent->WaitLine("corvalinth connected").empty()) {
            fprintf(stderr, "bench: the agent did not connect\n");
            return;
        }
        /* GStreamer's own lines (logRTC) only for a kept log: there are hundreds in a session. */
        const std::string log = !logged ? R"({"toFile": false})"
                                        : R"({"path": ")" + d + R"(/logs", "logRTC": )" +
                                              (KeptLogsDir() != nullptr ? "true" : "false") +
                                              R"(, "levels": ["note", "warn", "error", "info", "debug"]})";
        unlink(clientLog.c_str());
        std::ofstream(d + "/client.json")
            << R"({"routingKey": "rk1", "iceServers": [")" << site.ice << R"("], "log": )" << log << "}";
        mkdir((d + "/recv").c_str(), 0700);
        unlink((d + "/recv/payload.bin").c_str());
        client = std::make_unique<Pty>(
            InNs(site.clientNs,
                 {Bin("src/client/corvcli"), "-c", d + "/client.json", "-w", url, "-d", "dev1"}),
            d + "/recv", std::vector<std::string>{"SSL_CERT_FILE=" + w.caCert, "XDG_CONFIG_HOME=" + d});
        if (client->WaitFor("Auth password: ") == std::string::npos) {
            fprintf(stderr, "bench: corvcli did not ask for the password: %s\n", client->Tail().c_str());
            return;
        }
        client->Type(pw);
        ok = true;
    }

    /* Waits for the remote's READY and, on the direct path, for the channel that then carries every
     * packet; the READY's end on the screen, or npos. */
    size_t WaitReady() {
        /* The login's scrypt takes long on a loaded machine. */
        size_t at = client->WaitFor("READY\r", 0, 180000);
        if (at == std::string::npos || path == Path::Relay) return at;
        auto end = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < end) {
            if (!agent->WaitLine("WebRTC data channel opened", 0, true).empty()) return at;
            client->Read(10);
        }
        fprintf(stderr, "bench: the data channel did not open\n");
        return std::string::npos;
    }
};

std::unique_ptr<Pty> SshSession(World &w, const Site &site, const std::string &command) {
    std::vector<std::string> argv = {"/usr/bin/ssh", "-tt",
                                     "-p",           std::to_string(site.sshPort),
                                     "-i",           w.sshKey,
                                     "-o",           "StrictHostKeyChecking=no",
                                     "-o",           "UserKnownHostsFile=/dev/null",
                                     "-o",           "LogLevel=ERROR",
                                     site.sshHost,   command};
    return std::make_unique<Pty>(InNs(site.clientNs, argv), w.dir, std::vector<std::string>{});
}

/* The remote waits for Enter, writes, then prints the end marker. */
struct Output {
    const char *name;
    size_t bytes;
    std::string (*command)(const World &w);
};

const Output kCat = {"output", kOutputBytes, [](const World &w) {
                         return "echo READY; read x; cat " + w.textFile + "; echo __END__";
                     }};
const Output kYes = {"sustained", kSustainedBytes, [](const World &) {
                         return "echo READY; read x; yes | head -c " + std::to_string(kSustainedBytes) +
                                "; echo __END__";
                     }};

/* Time from Enter to the end marker of the remote command. */
void MeasureOutput(benchmark::State &state, Pty &pty, size_t ready, const Output &out,
                   const std::string &key) {
    if (ready == std::string::npos) {
        fprintf(stderr, "%s\n", pty.Tail().c_str());
        state.SkipWithError("the session did not start");
        return;
    }
    auto start = Clock::now();
    pty.Type("\r");
    size_t end = pty.WaitFor("__END__", ready, 600000);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (end == std::string::npos) {
        state.SkipWithError("the output did not end");
        return;
    }
    state.SetIterationTime(seconds);
    state.counters["MiB_per_s"] = (double)out.bytes / seconds / (1 << 20);
    state.counters["peak_rss_kib"] = (double)pty.PeakRss();
    g_results[key + "." + out.name].push_back((double)out.bytes / seconds);
    g_results[key + ".rss"].push_back((double)pty.PeakRss());
}

void CorvOutput(benchmark::State &state, Path path, const Output &out) {
    World &w = GetWorld();
    if (!w.corvReady) return state.SkipWithError("corvcli or the stand-ins are not built");
    for (auto _ : state) {
        CorvSession s(w, w.local, path, out.command(w));
        if (!s.ok) return state.SkipWithError("corvcli did not start");
        MeasureOutput(state, *s.client, s.WaitReady(), out, PathKey(path));
    }
}

void SshOutput(benchmark::State &state, const Output &out) {
    World &w = GetWorld();
    if (!w.sshReady) return state.SkipWithError("sshd is not available");
    for (auto _ : state) {
        auto pty = SshSession(w, w.local, out.command(w));
        MeasureOutput(state, *pty, pty->WaitFor("READY\r"), out, "ssh");
    }
}

void BM_Corv_Relay_TerminalOutput(benchmark::State &state) {
    CorvOutput(state, Path::Relay, kCat);
}
void BM_Corv_Direct_TerminalOutput(benchmark::State &state) {
    CorvOutput(state, Path::Direct, kCat);
}
void BM_Ssh_TerminalOutput(benchmark::State &state) {
    SshOutput(state, kCat);
}
void BM_Corv_Relay_SustainedOutput(benchmark::State &state) {
    CorvOutput(state, Path::Relay, kYes);
}
void BM_Corv_Direct_SustainedOutput(benchmark::State &state) {
    CorvOutput(state, Path::Direct, kYes);
}
void BM_Ssh_SustainedOutput(benchmark::State &state) {
    SshOutput(state, kYes);
}

/* Watches the growing file: from its first byte to its last. */
/* Whether a file in dir whose name starts with prefix holds bytes. */
bool PartHasBytes(const std::string &dir, const std::string &prefix) {
    DIR *pDir = opendir(dir.c_str());
    if (pDir == nullptr) return false;
    bool found = false;
    struct stat st;
    for (struct dirent *pEntry; !found && (pEntry = readdir(pDir)) != nullptr;)
        found = strncmp(pEntry->d_name, prefix.c_str(), prefix.size()) == 0 &&
                stat((dir + "/" + pEntry->d_name).c_str(), &st) == 0 && st.st_size > 0;
    closedir(pDir);
    return found;
}

/* Seconds from the first byte to the whole file. corvcli writes into a temporary file (partPrefix
 * in the same directory) that takes the final name only when it is complete, so the first byte is
 * looked for there too. */
double WatchFile(const std::string &path, size_t size, int timeoutMs = 120000,
                 const std::string &partPrefix = "") {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string dir = path.substr(0, path.rfind('/'));
    Clock::time_point first;
    bool seen = false;
    struct stat st;
    while (Clock::now() < end) {
        bool whole = stat(path.c_str(), &st) == 0 && (size_t)st.st_size >= size;
        if (!seen && (whole || (stat(path.c_str(), &st) == 0 && st.st_size > 0) ||
                      (!partPrefix.empty() && PartHasBytes(dir, partPrefix))))
            first = Clock::now(), seen = true;
        if (whole) return std::chrono::duration<double>(Clock::now() - first).count();
        usleep(200);
    }
    return -1;
}

void BM_Corv_IncomingFile(benchmark::State &state) {
    World &w = GetWorld();
    if (!w.corvReady) return state.SkipWithError("corvcli or the stand-ins are not built");
    for (auto _ : state) {
        CorvSession s(w, w.local, Path::Relay, "echo READY; sleep 600", w.binFile);
        if (!s.ok) return state.SkipWithError("corvcli did not start");
        double seconds = WatchFile(w.dir + "/recv/payload.bin", kFileBytes, 120000, ".corvpart-");
        if (seconds <= 0) return state.SkipWithError("the file did not arrive");
        state.SetIterationTime(seconds);
        state.counters["MiB_per_s"] = (double)kFileBytes / seconds / (1 << 20);
        state.counters["peak_rss_kib"] = (double)s.client->PeakRss();
        g_results["relay.file"].push_back((double)kFileBytes / seconds);
        g_results["relay.file_rss"].push_back((double)s.client->PeakRss());
    }
}

void BM_Scp_IncomingFile(benchmark::State &state) {
    World &w = GetWorld();
    if (!w.sshReady) return state.SkipWithError("sshd is not available");
    for (auto _ : state) {
        std::string dest = w.dir + "/scp.bin";
        unlink(dest.c_str());
        Pty scp({"/usr/bin/scp", "-P", std::to_string(w.sshPort), "-i", w.sshKey, "-o",
                 "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR",
                 "127.0.0.1:" + w.binFile, dest},
                w.dir, {});
        double seconds = WatchFile(dest, kFileBytes);
        if (seconds <= 0) return state.SkipWithError("scp did not finish");
        state.SetIterationTime(seconds);
        state.counters["MiB_per_s"] = (double)kFileBytes / seconds / (1 << 20);
        state.counters["peak_rss_kib"] = (double)scp.PeakRss();
        g_results["ssh.file"].push_back((double)kFileBytes / seconds);
        g_results["ssh.file_rss"].push_back((double)scp.PeakRss());
    }
}

/* Types keys one at a time and waits for each echo from the remote terminal. */
void MeasureEcho(benchmark::State &state, Pty &pty, size_t at, const std::string &key) {
    if (at == std::string::npos) return state.SkipWithError("the session did not start");
    double total = 0;
    for (int i = 0; i < kKeystrokes; i++) {
        char c = (char)('a' + i % 26);
        auto start = Clock::now();
        pty.Type(std::string(1, c));
        size_t next = pty.WaitFor(std::string(1, c), at, 10000);
        if (next == std::string::npos) return state.SkipWithError("no echo");
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        total += seconds;
        g_keystrokes[key].push_back(seconds);
        at = next;
    }
    state.SetIterationTime(total / kKeystrokes);
    state.counters["echo_us"] = total / kKeystrokes * 1e6;
    g_results[key + ".echo"].push_back(total / kKeystrokes);
    g_results[key + ".rss"].push_back((double)pty.PeakRss());
}

void CorvEcho(benchmark::State &state, const Site &site, Path path) {
    World &w = GetWorld();
    if (!w.corvReady) return state.SkipWithError("corvcli or the stand-ins are not built");
    for (auto _ : state) {
        CorvSession s(w, site, path, "echo READY; cat >/dev/null");
        if (!s.ok) return state.SkipWithError("corvcli did not start");
        MeasureEcho(state, *s.client, s.WaitReady(), site.key + PathKey(path));
    }
}

void SshEcho(benchmark::State &state, const Site &site) {
    World &w = GetWorld();
    for (auto _ : state) {
        auto pty = SshSession(w, site, "echo READY; cat >/dev/null");
        MeasureEcho(state, *pty, pty->WaitFor("READY\r"), site.key + "ssh");
    }
}

void BM_Corv_Relay_EchoRoundTrip(benchmark::State &state) {
    CorvEcho(state, GetWorld().local, Path::Relay);
}
void BM_Corv_Direct_EchoRoundTrip(benchmark::State &state) {
    CorvEcho(state, GetWorld().local, Path::Direct);
}
void BM_Ssh_EchoRoundTrip(benchmark::State &state) {
    if (!GetWorld().sshReady) return state.SkipWithError("sshd is not available");
    SshEcho(state, GetWorld().local);
}

/* bench/netlab's emulated network, the relay 40 ms (round trip) from both ends and the agent 2 ms
 * from the client, with an sshd in the agent's namespace; made on first use, taken down at exit. */
struct FarLab {
    std::unique_ptr<Daemon> lab;
    Site site;
    pid_t sshd = -1;
    bool ready = false, sshReady = false;
    std::string why; /* why the rows cannot run */

    explicit FarLab(World &w) {
        const std::string netlab = Bin("bench/netlab/corv_netlab");
        if (geteuid() != 0 || access("/dev/net/tun", R_OK | W_OK) != 0 || !Exists("/usr/sbin/ip")) {
            why = "the far link needs root, /dev/net/tun and ip";
            return;
        }
        if (!Exists(netlab)) {
            why = "corv_netlab is not built";
            return;
        }
        /* Our own names: another engineer's run on the machine has namespaces of its own. */
        const std::string prefix = "corvfar" + std::to_string(getpid());
        lab = std::make_unique<Daemon>(std::vector<std::string>{netlab, "-p", prefix}, w.dir + "/netlab.out",
                                       w.dir + "/netlab.err");
        if (lab->WaitLine("corv_netlab ready").empty()) {
            why = "corv_netlab did not start";
            return;
        }
        site.clientNs = prefix + "_c";
        site.agentNs = prefix + "_a";
        site.relayNs = prefix + "_r";
        site.relayAddr = kFarRelayAddr;
        site.ice = kFarIce;
        site.sshHost = kFarAgentAddr;
        site.sshPort = kFarSshPort;
        site.key = "far.";
        ready = true;
        if (w.sshKey.empty() || !w.sshReady) return;
        sshd = w.StartSshdAt(site, "sshd_far", kFarAgentAddr, kFarSshPort);
        sshReady = w.WaitSsh(site);
    }
    ~FarLab() {
        if (sshd > 0) {
            kill(sshd, SIGTERM);
            waitpid(sshd, nullptr, 0);
        }
    }
};

FarLab &GetFarLab() {
    static FarLab lab(GetWorld());
    return lab;
}

/* Milliseconds of the day of the first log line holding text ("HH:MM:SS.mmm ..."); -1 without. */
long LogClockMs(const std::string &path, const std::string &text) {
    std::ifstream in(path);
    std::string line;
    int h = 0, m = 0, sec = 0, ms = 0;
    while (std::getline(in, line))
        if (line.find(text) != std::string::npos)
            return sscanf(line.c_str(), "%d:%d:%d.%d", &h, &m, &sec, &ms) == 4
                       ? ((h * 60L + m) * 60L + sec) * 1000L + ms
                       : -1;
    return -1;
}

void BM_Far_Ssh_EchoRoundTrip(benchmark::State &state) {
    FarLab &lab = GetFarLab();
    if (!lab.ready) return state.SkipWithError(lab.why.c_str());
    if (!lab.sshReady) return state.SkipWithError("sshd is not available in the agent's namespace");
    SshEcho(state, lab.site);
}
void BM_Far_Corv_Direct_EchoRoundTrip(benchmark::State &state) {
    FarLab &lab = GetFarLab();
    if (!lab.ready) return state.SkipWithError(lab.why.c_str());
    CorvEcho(state, lab.site, Path::Direct);
}
void BM_Far_Corv_Relay_EchoRoundTrip(benchmark::State &state) {
    FarLab &lab = GetFarLab();
    if (!lab.ready) return state.SkipWithError(lab.why.c_str());
    CorvEcho(state, lab.site, Path::Relay);
}

/* From the client's line that the login succeeded to the "data channel opened" line of each end,
 * both programs logging with the time of each line (the same clock: one machine). With
 * CORV_BENCH_FAR_LOGS set to a directory, each session's two logs are kept there. */
void BM_Far_Corv_ChannelOpen(benchmark::State &state) {
    World &w = GetWorld();
    FarLab &lab = GetFarLab();
    if (!lab.ready) return state.SkipWithError(lab.why.c_str());
    if (!w.corvReady) return state.SkipWithError("corvcli or the stand-ins are not built");
    const char *keep = KeptLogsDir();
    int session = 0;
    for (auto _ : state) {
        CorvSession s(w, lab.site, Path::Direct, "echo READY; cat >/dev/null", "", true);
        if (!s.ok) return state.SkipWithError("corvcli did not start");
        if (s.WaitReady() == std::string::npos) return state.SkipWithError("the channel did not open");
        long login = -1, client = -1, agent = -1;
        for (int i = 0; i < 500 && (login < 0 || client < 0 || agent < 0); i++, usleep(10000)) {
            login = LogClockMs(s.clientLog, "Authentication successful");
            client = LogClockMs(s.clientLog, "data channel opened");
            agent = LogClockMs(s.agentLog, "WebRTC data channel opened");
        }
        if (keep != nullptr) {
            const std::string to = std::string(keep) + "/open-" + std::to_string(++session);
            Shell("cp " + s.clientLog + " " + to + ".client.log; cp " + s.agentLog + " " + to + ".agent.log");
        }
        if (login < 0 || client < login || agent < login)
            return state.SkipWithError("the logs lack the login or the open channel");
        state.SetIterationTime((double)(std::max(client, agent) - login) / 1000);
        state.counters["client_ms"] = (double)(client - login);
        state.counters["agent_ms"] = (double)(agent - login);
        g_results["far.open.client"].push_back((double)(client - login));
        g_results["far.open.agent"].push_back((double)(agent - login));
        g_results["far.open.both"].push_back((double)(std::max(client, agent) - login));
    }
}

#define CORV_RUN(fn, unit) BENCHMARK(fn)->UseManualTime()->Iterations(3)->Unit(benchmark::unit)
CORV_RUN(BM_Corv_Relay_TerminalOutput, kMillisecond);
CORV_RUN(BM_Corv_Direct_TerminalOutput, kMillisecond);
CORV_RUN(BM_Ssh_TerminalOutput, kMillisecond);
CORV_RUN(BM_Corv_Relay_SustainedOutput, kMillisecond);
CORV_RUN(BM_Corv_Direct_SustainedOutput, kMillisecond);
CORV_RUN(BM_Ssh_SustainedOutput, kMillisecond);
CORV_RUN(BM_Corv_IncomingFile, kMillisecond);
CORV_RUN(BM_Scp_IncomingFile, kMillisecond);
CORV_RUN(BM_Corv_Relay_EchoRoundTrip, kMicrosecond);
CORV_RUN(BM_Corv_Direct_EchoRoundTrip, kMicrosecond);
CORV_RUN(BM_Ssh_EchoRoundTrip, kMicrosecond);

/* min/median/max of the ratios of the runs paired in order. */
void PrintRatio(const char *name, const std::string &corv, const std::string &ssh, const char *meaning) {
    if (!g_results.count(corv) || !g_results.count(ssh)) return;
    const std::vector<double> &a = g_results[corv], &b = g_results[ssh];
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); i++)
        if (b[i] > 0) r.push_back(a[i] / b[i]);
    if (r.empty()) return;
    std::sort(r.begin(), r.end());
    printf("%-40s %6.2f %6.2f %6.2f   (%s)\n", name, r.front(), r[r.size() / 2], r.back(), meaning);
}

/* min/median/max of a figure's values, scaled. */
void PrintSpread(const char *name, const std::map<std::string, std::vector<double>> &from,
                 const std::string &key, double scale, const char *unit) {
    auto it = from.find(key);
    if (it == from.end() || it->second.empty()) return;
    std::vector<double> v = it->second;
    std::sort(v.begin(), v.end());
    printf("%-40s %8.3f %8.3f %8.3f %s (%zu)\n", name, v.front() * scale, v[v.size() / 2] * scale,
           v.back() * scale, unit, v.size());
}

void RegisterFar() {
    const std::pair<const char *, void (*)(benchmark::State &)> rows[] = {
        {"Far/Ssh_EchoRoundTrip", BM_Far_Ssh_EchoRoundTrip},
        {"Far/Corv_Direct_EchoRoundTrip", BM_Far_Corv_Direct_EchoRoundTrip},
        {"Far/Corv_Relay_EchoRoundTrip", BM_Far_Corv_Relay_EchoRoundTrip},
    };
    for (const auto &row : rows)
        benchmark::RegisterBenchmark(row.first, row.second)
            ->UseManualTime()
            ->Iterations(3)
            ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("Far/Corv_ChannelOpen", BM_Far_Corv_ChannelOpen)
        ->UseManualTime()
        ->Iterations(10)
        ->Unit(benchmark::kMillisecond);
}

void PrintFar(const double load[3]) {
    printf("\nfar link: relay 40 ms round trip from both ends, agent 2 ms from the client "
           "(load average %.2f %.2f %.2f)\n",
           load[0], load[1], load[2]);
    printf("%-40s %8s %8s %8s\n", "", "min", "median", "max");
    PrintSpread("keystroke echo, ssh", g_keystrokes, "far.ssh", 1e3, "ms");
    PrintSpread("keystroke echo, direct", g_keystrokes, "far.direct", 1e3, "ms");
    PrintSpread("keystroke echo, relay", g_keystrokes, "far.relay", 1e3, "ms");
    PrintRatio("direct / ssh: echo, runs' means", "far.direct.echo", "far.ssh.echo", "target: at most 1.5");
    PrintRatio("relay / ssh: echo, runs' means", "far.relay.echo", "far.ssh.echo", "for reference");
    PrintSpread("login to open channel, client", g_results, "far.open.client", 1, "ms");
    PrintSpread("login to open channel, agent", g_results, "far.open.agent", 1, "ms");
    PrintSpread("login to open channel, both", g_results, "far.open.both", 1, "ms");
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    /* CORV_BENCH_FAR=1: the far-link rows alone, in the emulated network (unless a filter is given). */
    const char *far = getenv("CORV_BENCH_FAR");
    const bool bFar = far != nullptr && strcmp(far, "1") == 0;
    bool bFilter = false;
    for (int i = 1; i < argc; i++) bFilter = bFilter || strncmp(argv[i], "--benchmark_filter", 18) == 0;
    benchmark::Initialize(&argc, argv);
    if (bFar) RegisterFar();
    if (bFar && !bFilter)
        benchmark::RunSpecifiedBenchmarks("^Far/");
    else
        benchmark::RunSpecifiedBenchmarks();
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) != 3) load[0] = load[1] = load[2] = -1;
    if (bFar) {
        PrintFar(load);
        benchmark::Shutdown();
        return 0;
    }
    printf("\ncorvcli / ssh ratios, min median max (load average %.2f %.2f %.2f)\n", load[0], load[1],
           load[2]);
    const char *faster = "above 1: corvcli is faster";
    const char *quicker = "below 1: corvcli is faster";
    const char *leaner = "below 1: corvcli uses less";
    PrintRatio("relay: terminal output throughput", "relay.output", "ssh.output", faster);
    PrintRatio("direct: terminal output throughput", "direct.output", "ssh.output", faster);
    PrintRatio("relay: sustained output throughput", "relay.sustained", "ssh.sustained", faster);
    PrintRatio("direct: sustained output throughput", "direct.sustained", "ssh.sustained", faster);
    PrintRatio("relay: incoming file throughput", "relay.file", "ssh.file", "against scp; above 1: faster");
    PrintRatio("relay: keystroke echo round trip", "relay.echo", "ssh.echo", quicker);
    PrintRatio("direct: keystroke echo round trip", "direct.echo", "ssh.echo", quicker);
    PrintRatio("direct / relay: keystroke echo", "direct.echo", "relay.echo", "below 1: direct is faster");
    PrintRatio("relay: peak RSS, terminal sessions", "relay.rss", "ssh.rss", leaner);
    PrintRatio("direct: peak RSS, whole sessions", "direct.rss", "ssh.rss", leaner);
    PrintRatio("relay: peak RSS, file transfer", "relay.file_rss", "ssh.file_rss",
               "against scp; below 1: corvcli uses less");
    benchmark::Shutdown();
    return 0;
}
