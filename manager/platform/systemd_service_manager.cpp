/*
 * Carries out service operations by running systemctl once for each and waiting for that run to
 * end. Connecting only checks that a program path is known; opening asks for the unit's LoadState,
 * and the resulting handle asks for ActiveState or queues a start or stop job. No state is cached,
 * so each query reflects systemd at that moment. Failures come either from errno values or from
 * the text systemctl wrote to stderr.
 */
#include "systemd_service_manager.h"
#include "process.h"

#include <algorithm>
#include <cctype>

namespace corvmgr {

namespace {

struct SystemctlResult {
    WinError nError = kErrorSuccess;
    std::string sOut;
};

SystemctlResult run_systemctl(const std::string &systemctl, std::vector<std::string> args) {
    SystemctlResult result;
    ChildProcess child;
    SpawnRequest request;
    request.sProgram = systemctl;
    request.args = std::move(args);
    request.bPipeStdout = true;
    request.bPipeStderr = true;
    if (const int nError = child.spawn(request)) {
        result.nError = win_error_from_errno(nError);
        return result;
    }
    std::string err;
    // The output is drained before the wait: a child blocked on a full pipe would never exit. No
    // deadline is given, so the caller is held as long as systemctl runs.
    const ProcessIo io = child.communicate({}, result.sOut, err);
    ProcessExit exit;
    if (const int nError = child.wait(exit)) {
        result.nError = win_error_from_errno(nError);
    } else if (io.nReadErrno) {
        result.nError = win_error_from_errno(io.nReadErrno);
    } else if (!exit.bExited || exit.nCode != 0) {
        // Reached also when a signal killed systemctl; with no known phrase in the text the result
        // is the general failure.
        result.nError = SystemdServiceManager::error_from_systemctl_output(err);
    }
    return result;
}

/* The value of "Name=value" in the output of systemctl show. */
std::string show_property(const std::string &out, std::string_view name) {
    size_t pos = 0;
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) end = out.size();
        std::string_view line(out.data() + pos, end - pos);
        // The '=' must directly follow the name, so asking for "LoadState" passes over
        // "LoadStateX=1". A property that is absent and one that is empty both give "".
        if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == '=')
            return std::string(line.substr(name.size() + 1));
        pos = end + 1;
    }
    return {};
}

// Holds its own copies of the program path and unit name, so it stays usable after the connection
// is destroyed.
class SystemdServiceHandle final : public ServiceHandle {
public:
    SystemdServiceHandle(std::string sSystemctl, std::string sUnit)
        : m_sSystemctl(std::move(sSystemctl)), m_sUnit(std::move(sUnit)) {}

    WinError query_state(std::uint32_t &state) override {
        SystemctlResult r =
            run_systemctl(m_sSystemctl, {"show", "--no-pager", "--property=ActiveState", m_sUnit});
        if (r.nError) return r.nError;
        // An unrecognised ActiveState yields state 0 together with success; on failure the
        // caller's state is left untouched.
        state = SystemdServiceManager::state_from_active_state(show_property(r.sOut, "ActiveState"));
        return kErrorSuccess;
    }
    WinError start() override {
        // --no-block returns once the job is queued, so a service that fails later shows up only
        // in query_state. --no-ask-password keeps systemctl from stopping at a prompt.
        return run_systemctl(m_sSystemctl, {"start", "--no-block", "--no-ask-password", m_sUnit}).nError;
    }
    WinError control_stop() override {
        return run_systemctl(m_sSystemctl, {"stop", "--no-block", "--no-ask-password", m_sUnit}).nError;
    }

private:
    std::string m_sSystemctl;
    std::string m_sUnit;
};

class SystemdConnection final : public ServiceManagerConnection {
public:
    explicit SystemdConnection(std::string sSystemctl) : m_sSystemctl(std::move(sSystemctl)) {}

    // The access rights are not examined here; a refusal appears when the start or stop is
    // requested.
    WinError open_service(std::string_view name, std::uint32_t,
                          std::unique_ptr<ServiceHandle> &handle) override {
        // A leading '-' would be read by systemctl as an option instead of a unit.
        if (name.empty() || name[0] == '-' || name.find('/') != std::string_view::npos)
            return kErrorInvalidParameter;
        std::string unit(name);
        // "demo" becomes "demo.service", while "demo.socket" is used as given.
        if (unit.find('.') == std::string::npos) unit += ".service";
        SystemctlResult r = run_systemctl(m_sSystemctl, {"show", "--no-pager", "--property=LoadState", unit});
        if (r.nError) return r.nError;
        // systemctl show can succeed for a unit that does not exist, so its exit status alone
        // cannot tell.
        if (show_property(r.sOut, "LoadState") == "not-found") return kErrorServiceDoesNotExist;
        handle = std::make_unique<SystemdServiceHandle>(m_sSystemctl, unit);
        return kErrorSuccess;
    }

private:
    std::string m_sSystemctl;
};

} // namespace

SystemdServiceManager::SystemdServiceManager(std::string sSystemctl) : m_sSystemctl(std::move(sSystemctl)) {}

WinError SystemdServiceManager::connect(std::uint32_t,
                                        std::unique_ptr<ServiceManagerConnection> &connection) {
    // find_system_program returns an empty path when it finds no executable systemctl.
    if (m_sSystemctl.empty()) return kErrorFileNotFound;
    connection = std::make_unique<SystemdConnection>(m_sSystemctl);
    return kErrorSuccess;
}

std::uint32_t SystemdServiceManager::state_from_active_state(std::string_view activeState) {
    if (activeState == "active" || activeState == "reloading" || activeState == "refreshing")
        return kServiceRunning;
    if (activeState == "activating") return kServiceStartPending;
    if (activeState == "deactivating") return kServiceStopPending;
    if (activeState == "inactive" || activeState == "failed") return kServiceStopped;
    // 0 lies outside the defined states 1 to 7 and so marks an unknown one.
    return 0;
}

WinError SystemdServiceManager::error_from_systemctl_output(std::string_view stderrText) {
    std::string text(stderrText);
    // Lower-casing lets "Access denied" match the phrases below. The first matching group wins, so
    // a text holding both "access denied" and "not found" counts as access denied.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto has = [&](const char *p) { return text.find(p) != std::string::npos; };
    if (has("access denied") || has("authentication required") || has("permission denied"))
        return kErrorAccessDenied;
    if (has("masked")) return kErrorServiceDisabled;
    if (has("not found") || has("not loaded") || has("no such")) return kErrorServiceDoesNotExist;
    return kErrorGenFailure;
}

} // namespace corvmgr
