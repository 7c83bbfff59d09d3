/*
 * Simulates a service manager on a directory in which each service is one JSON document. A
 * connection checks the name and the requested access and hands out a handle; the handle's
 * operations then load the document afresh under the directory lock, bring its state up to date,
 * apply the request and save a change. State thus lives in the file, not in the handle, and is
 * shared between processes. A service may be backed by a real daemon, identified by pid and start
 * time, or merely move through pending states by the clock.
 */
#include "file_service_manager.h"
#include "files.h"
#include "process.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace corvmgr {

namespace {

using nlohmann::json;

struct StateName {
    std::uint32_t nState;
    const char *pName;
};
constexpr StateName kStateNames[] = {
    {kServiceStopped, "stopped"},
    {kServiceStartPending, "start_pending"},
    {kServiceStopPending, "stop_pending"},
    {kServiceRunning, "running"},
    {kServiceContinuePending, "continue_pending"},
    {kServicePausePending, "pause_pending"},
    {kServicePaused, "paused"},
};

// Writes state only on a match, so the caller's preset value survives an unknown name.
bool state_from_name(const std::string &name, std::uint32_t &state) {
    for (const StateName &s : kStateNames) {
        if (name == s.pName) return state = s.nState, true;
    }
    return false;
}

const char *state_name(std::uint32_t state) {
    for (const StateName &s : kStateNames) {
        if (s.nState == state) return s.pName;
    }
    return "stopped";
}

/* The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat), or 0 when
 * there is no such process or it has already ended (a zombie waiting for its parent). Together
 * with the pid it names one process, whatever pids are reused later. */
std::uint64_t process_start_ticks(pid_t nPid) {
    if (nPid <= 0) return 0;
    std::string text;
    if (read_whole_file("/proc/" + std::to_string(nPid) + "/stat", text)) return 0;
    /* The command name in parentheses may hold blanks: the fields follow its last ')'. */
    const size_t nClose = text.rfind(')');
    if (nClose == std::string::npos) return 0;
    std::istringstream fields(text.substr(nClose + 1));
    std::string state, field;
    fields >> state;
    if (state == "Z" || state == "X") return 0;
    // For "12 (a b) S 1 ..." the text after the parenthesis starts at field 3, the state letter.
    // Nineteen further reads leave field 22, the start time, in field.
    for (int i = 4; i <= 22; i++) fields >> field; /* fields 4 .. 22 */
    try {
        return std::stoull(field);
    } catch (...) {
        return 0;
    }
}

/* Starts argv as a daemon: its own session, standard input from /dev/null, standard output and
 * error appended to sLogPath (or /dev/null), reparented away from this process so that it never
 * lingers as this process's zombie. Returns its pid, or -1. */
pid_t spawn_service_process(const std::vector<std::string> &argv, const std::string &sLogPath) {
    if (argv.empty()) return -1;
    int fds[2];
    // The pipe brings the service's pid back from the intermediate process. Close-on-exec keeps
    // the service from inheriting either end.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t nMiddle = ::fork();
    if (nMiddle < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (nMiddle == 0) {
        ::setsid();
        // The second fork leaves the service without session leadership, so opening a terminal
        // cannot make that its controlling terminal. The intermediate process exits at once, which
        // hands the service to another parent.
        const pid_t nService = ::fork();
        if (nService == 0) {
            const int nIn = ::open("/dev/null", O_RDONLY);
            const int nOut = ::open(sLogPath.empty() ? "/dev/null" : sLogPath.c_str(),
                                    O_WRONLY | O_CREAT | O_APPEND, 0600);
            if (nIn >= 0) ::dup2(nIn, 0);
            if (nOut >= 0) {
                ::dup2(nOut, 1);
                ::dup2(nOut, 2);
            }
            // Blocked and ignored signals survive execv. Without this reset, a service started
            // from a thread that blocks SIGTERM would not react to a stop request.
            sigset_t none;
            sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int nSig : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) ::signal(nSig, SIG_DFL);
            std::vector<char *> args;
            for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        (void)!::write(fds[1], &nService, sizeof(nService));
        ::_exit(0);
    }
    ::close(fds[1]);
    // A failed second fork sends -1, and a short read also gives -1. A failed execv does not show
    // here: the pid is valid, and the ended process is noticed by a later liveness check.
    pid_t nService = -1;
    if (::read(fds[0], &nService, sizeof(nService)) != (ssize_t)sizeof(nService)) nService = -1;
    ::close(fds[0]);
    int nStatus;
    // Reaps the intermediate process, which exits right after reporting, so this wait is short.
    while (::waitpid(nMiddle, &nStatus, 0) < 0 && errno == EINTR) {}
    return nService;
}

/* Holds the directory's lock file locked for one operation. */
class DirectoryLock {
public:
    explicit DirectoryLock(const std::string &dir) {
        const std::string path = join_path(dir, ".lock");
        m_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // A caller without write permission can still lock an existing file, because flock works
        // on a read-only descriptor. Queries depend on this.
        if (m_fd < 0) m_fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (m_fd < 0) {
            m_nError = errno;
            return;
        }
        int r;
        do {
            r = ::flock(m_fd, LOCK_EX);
        } while (r < 0 && errno == EINTR);
        if (r < 0) m_nError = errno;
    }
    // Closing the descriptor releases the lock, since it was opened here and is not shared.
    ~DirectoryLock() {
        if (m_fd >= 0) ::close(m_fd);
    }
    int error() const { return m_nError; }

private:
    int m_fd = -1;
    int m_nError = 0;
};

// Performs operations on one service within the access granted at opening. It keeps no copy of the
// state, so changes made through another handle or process are seen at the next call.
class FileServiceHandle final : public ServiceHandle {
public:
    FileServiceHandle(std::string sDirectory, std::string sName, std::uint32_t access,
                      std::function<std::int64_t()> fnNowMs)
        : m_sDirectory(std::move(sDirectory)), m_sPath(join_path(m_sDirectory, sName + ".json")),
          m_access(access), m_fnNowMs(std::move(fnNowMs)) {}

    WinError query_state(std::uint32_t &state) override {
        if (!(m_access & kServiceQueryStatus)) return kErrorAccessDenied;
        return with_service([&](json &, std::uint32_t &current) {
            state = current;
            return kErrorSuccess;
        });
    }

    WinError start() override {
        if (!(m_access & kServiceStart)) return kErrorAccessDenied;
        return with_service([&](json &doc, std::uint32_t &current) -> WinError {
            // A nonzero startError in the document is the answer whatever the state, even for a
            // service that already runs.
            if (WinError refusal = doc.value("startError", 0u)) return refusal;
            if (current == kServiceStopPending) return kErrorServiceCannotAcceptCtrl;
            if (current != kServiceStopped) return kErrorServiceAlreadyRunning;
            if (doc.contains("exec")) {
                std::vector<std::string> argv;
                if (!doc["exec"].is_array()) return kErrorInvalidData;
                for (const json &a : doc["exec"]) argv.push_back(a.get<std::string>());
                const pid_t nPid = spawn_service_process(argv, doc.value("log", std::string()));
                // The start time is taken along with the pid so that a later process reusing the
                // number is not mistaken for the service.
                const std::uint64_t nTicks = process_start_ticks(nPid);
                if (nPid <= 0) return kErrorGenFailure;
                doc["pid"] = nPid;
                doc["pidStart"] = nTicks;
            }
            begin_pending(doc, current, kServiceStartPending, doc.value("startMs", std::int64_t{0}));
            return kErrorSuccess;
        });
    }

    WinError control_stop() override {
        if (!(m_access & kServiceStop)) return kErrorAccessDenied;
        return with_service([&](json &doc, std::uint32_t &current) -> WinError {
            if (WinError refusal = doc.value("stopError", 0u)) return refusal;
            if (current == kServiceStopped) return kErrorServiceNotActive;
            if (current == kServiceStartPending || current == kServiceStopPending)
                return kErrorServiceCannotAcceptCtrl;
            if (service_process_alive(doc)) {
                /* The process decides when it has stopped: the state follows its end. */
                ::kill((pid_t)doc["pid"].get<std::int64_t>(), SIGTERM);
                current = kServiceStopPending;
                // With no deadline, resolve cannot end the pending state by time; it becomes
                // stopped when the recorded process is gone.
                doc.erase("pendingUntil");
                return kErrorSuccess;
            }
            // Without a live process there is nothing to signal, so the stop is played out by the
            // clock.
            begin_pending(doc, current, kServiceStopPending, doc.value("stopMs", std::int64_t{0}));
            return kErrorSuccess;
        });
    }

private:
    void begin_pending(json &doc, std::uint32_t &current, std::uint32_t pending, std::int64_t nDelayMs) {
        current = pending;
        // At time 5000 a delay of 200 stores 5200: a query at 5100 still sees the pending state,
        // one at 5200 the final state. A negative delay counts as zero, and the resolve call below
        // then finishes the change immediately.
        doc["pendingUntil"] = m_fnNowMs() + std::max<std::int64_t>(nDelayMs, 0);
        resolve(doc, current);
    }

    /* A service with a process ("exec") that recorded one which is still running. */
    static bool service_process_alive(const json &doc) {
        if (!doc.contains("pid") || !doc["pid"].is_number_integer()) return false;
        // Both values must match: pid 4242 recorded with start 9000 is not alive if 4242 now
        // belongs to a process started at 12000. Zero means no live process, so it cannot match a
        // missing pidStart.
        const std::uint64_t nTicks = process_start_ticks((pid_t)doc["pid"].get<std::int64_t>());
        return nTicks != 0 && nTicks == doc.value("pidStart", std::uint64_t{0});
    }

    /* A pending state whose time has come turns into where it was heading; a service whose
     * process has ended is stopped, whatever state it was in. */
    void resolve(json &doc, std::uint32_t &current) {
        // Checked before the deadline, so a daemon that dies while start_pending becomes stopped
        // and does not turn into running when its time comes.
        if (doc.contains("pid") && current != kServiceStopped && !service_process_alive(doc)) {
            current = kServiceStopped;
            doc.erase("pendingUntil");
            return;
        }
        const std::int64_t nUntil = doc.value("pendingUntil", std::int64_t{0});
        if (nUntil <= 0 || m_fnNowMs() < nUntil) return;
        switch (current) {
            case kServiceStartPending:
                current = doc.value("startFails", false) ? kServiceStopped : kServiceRunning;
                break;
            case kServiceStopPending:
                current = kServiceStopped;
                break;
            case kServiceContinuePending:
                current = kServiceRunning;
                break;
            case kServicePausePending:
                current = kServicePaused;
                break;
            default:
                break;
        }
        doc.erase("pendingUntil");
    }

    /* Loads the service under the directory lock, lets fn read or change it, and writes it back
     * (by an atomic replace) when it changed. */
    template <typename Fn> WinError with_service(Fn fn) {
        // The lock covers the whole load, change and save, and is released on every return. Two
        // simultaneous starts therefore cannot both find the service stopped.
        DirectoryLock lock(m_sDirectory);
        if (lock.error()) return win_error_from_errno(lock.error());
        std::string text;
        if (const int nError = read_whole_file(m_sPath, text))
            return nError == ENOENT ? kErrorServiceDoesNotExist : win_error_from_errno(nError);
        // Parsing without exceptions yields a discarded value for malformed text, which the object
        // test below rejects.
        json doc = json::parse(text, nullptr, false);
        std::uint32_t current = kServiceStopped;
        try {
            if (!doc.is_object()) return kErrorInvalidData;
            // A document without a state counts as stopped; an unknown state name is an error.
            if (doc.contains("state") && !state_from_name(doc["state"].get<std::string>(), current))
                return kErrorInvalidData;
            /* A finished pending state is worked out again from "pendingUntil" at every read, so
             * only a request's own change is written: a query never needs write access. */
            resolve(doc, current);
            doc["state"] = state_name(current);
            const json before = doc;
            // A refused request leaves doc and current as they were, so the comparison below finds
            // no difference and nothing is written.
            const WinError result = fn(doc, current);
            doc["state"] = state_name(current);
            if (doc != before && !save(doc)) return kErrorGenFailure;
            return result;
        } catch (const json::exception &) {
            return kErrorInvalidData;
        }
    }

    bool save(const json &doc) {
        // The temporary file sits beside the target, so the rename replaces it in one step.
        // open_service reads without the lock and depends on this to see either the old or the new
        // document whole.
        const std::string tmp = m_sPath + ".tmp." + std::to_string(::getpid());
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            out << doc.dump(2) << '\n';
            if (!out.flush()) return false;
        }
        return std::rename(tmp.c_str(), m_sPath.c_str()) == 0;
    }

    std::string m_sDirectory;
    std::string m_sPath;
    std::uint32_t m_access;
    std::function<std::int64_t()> m_fnNowMs;
};

class FileServiceConnection final : public ServiceManagerConnection {
public:
    FileServiceConnection(std::string sDirectory, bool bElevated, std::function<std::int64_t()> fnNowMs)
        : m_sDirectory(std::move(sDirectory)), m_bElevated(bElevated), m_fnNowMs(std::move(fnNowMs)) {}

    WinError open_service(std::string_view name, std::uint32_t access,
                          std::unique_ptr<ServiceHandle> &handle) override {
        // The name becomes a file name: refusing slashes and a leading dot keeps the path inside
        // the directory.
        if (name.empty() || name.find('/') != std::string_view::npos || name[0] == '.')
            return kErrorInvalidParameter;
        const std::string path = join_path(m_sDirectory, std::string(name) + ".json");
        std::string text;
        if (const int nError = read_whole_file(path, text))
            return nError == ENOENT ? kErrorServiceDoesNotExist : win_error_from_errno(nError);
        // Malformed JSON does not fail the opening; the handle's first permitted operation reports
        // it as invalid data.
        const json doc = json::parse(text, nullptr, false);
        if (doc.is_object()) {
            const auto it = doc.find("openError");
            if (it != doc.end() && it->is_number_unsigned() && it->get<WinError>() != 0)
                return it->get<WinError>();
        }
        // Querying needs no elevation, but asking for start or stop does. This comes after the
        // file is read, so a missing service is reported as missing even to an unelevated caller.
        if ((access & (kServiceStart | kServiceStop)) && !m_bElevated) return kErrorAccessDenied;
        handle = std::make_unique<FileServiceHandle>(m_sDirectory, std::string(name), access, m_fnNowMs);
        return kErrorSuccess;
    }

private:
    std::string m_sDirectory;
    bool m_bElevated;
    std::function<std::int64_t()> m_fnNowMs;
};

} // namespace

FileServiceManager::FileServiceManager(std::string sDirectory, bool bElevated,
                                       std::function<std::int64_t()> fnNowMs)
    : m_sDirectory(std::move(sDirectory)), m_bElevated(bElevated),
      m_fnNowMs(fnNowMs ? std::move(fnNowMs) : std::function<std::int64_t()>(system_now_ms)) {}

WinError FileServiceManager::connect(std::uint32_t, std::unique_ptr<ServiceManagerConnection> &connection) {
    // The requested access is ignored here; it is checked per service at opening.
    struct stat st;
    if (::stat(m_sDirectory.c_str(), &st) != 0) return win_error_from_errno(errno);
    if (!S_ISDIR(st.st_mode)) return kErrorPathNotFound;
    connection = std::make_unique<FileServiceConnection>(m_sDirectory, m_bElevated, m_fnNowMs);
    return kErrorSuccess;
}

// Deadlines are stored in the file and compared by other processes, so they use time since the
// system clock's epoch. Setting that clock shifts when a pending state ends.
std::int64_t FileServiceManager::system_now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace corvmgr
