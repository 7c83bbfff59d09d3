/*
 * Lets code that waits on a service be tested without real delays or a real service.
 * FakeServiceManager hands out connections, and these hand out handles; both keep a reference to
 * it, so it must outlive them. Tests set its public fields to choose the state and failures, then
 * read the log and the live counts. FakeClock advances by sleeps and the service state by queries,
 * so neither drives the other.
 */
#pragma once
/* Fixtures of the manager's tests: files, the fixture agent, an
 * injected clock and an in-memory service manager that logs every call. */

#include "platform/clock.h"
#include "platform/service_manager.h"
#include "tempdir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace corv_test {

namespace fs = std::filesystem;

// Missing parent directories are created and old content is replaced. Without the executable flag,
// an existing file keeps its mode.
inline void write_file(const std::string &path, const std::string &content, bool executable = false) {
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the function returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    if (executable) ::chmod(path.c_str(), 0755);
}

/* Puts the fixture agent at dir/corvalinth with the given mode; returns its path. */
inline std::string make_fixture_agent(const std::string &dir, const nlohmann::json &mode) {
    fs::create_directories(dir);
    const std::string path = (fs::path(dir) / "corvalinth").string();
    // A program started by this path gets it as argv[0] and so finds the .mode file beside the
    // link, which lets each directory have its own mode. An existing link makes this throw, so
    // call it once per directory.
    fs::create_symlink(CORV_FIXTURE_AGENT, path);
    write_file(path + ".mode", mode.dump());
    return path;
}

/* Steady time that moves only when the waits sleep. */
class FakeClock final : public corvmgr::Clock {
public:
    std::chrono::steady_clock::time_point now() override { return m_now; }
    void sleep_for(std::chrono::milliseconds d) override {
        m_now += d;
        nSleeps++;
    }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_now -
                                                                     std::chrono::steady_clock::time_point{});
    }
    // Wall-clock time in step with the sleeps: after 250 ms of them it is 1,700,000,000,250.
    std::int64_t epoch_ms() const { return 1'700'000'000'000 + elapsed().count(); }
    int nSleeps = 0;

private:
    std::chrono::steady_clock::time_point m_now{};
};

/* One service in memory. A query answers the state and then moves a pending state on to where
 * it was heading; start and stop make the pending states. Every call is logged. */
class FakeServiceManager final : public corvmgr::ServiceControlManager {
public:
    bool bInstalled = true;
    // Zero lets the call succeed. Any other value is returned after the call is logged and before
    // it changes anything.
    corvmgr::WinError nConnectError = 0, nOpenError = 0, nQueryError = 0, nStartError = 0, nStopError = 0;
    std::uint32_t state = corvmgr::kServiceStopped;
    std::vector<std::string> calls;
    // Both are back at zero once every connection and handle has been released.
    int nLiveConnections = 0, nLiveHandles = 0;

    corvmgr::WinError connect(std::uint32_t, std::unique_ptr<corvmgr::ServiceManagerConnection> &c) override {
        log("connect");
        if (nConnectError) return nConnectError;
        c = std::make_unique<Connection>(*this);
        return 0;
    }
    std::string joined() const {
        std::string s;
        for (const std::string &c : calls) s += (s.empty() ? "" : ",") + c;
        return s;
    }
    void log(const std::string &c) {
        std::lock_guard<std::mutex> lock(m_mutex);
        calls.push_back(c);
    }

private:
    struct Handle final : corvmgr::ServiceHandle {
        FakeServiceManager &m;
        explicit Handle(FakeServiceManager &m) : m(m) { m.nLiveHandles++; }
        ~Handle() override {
            m.nLiveHandles--;
            // Logging the release puts it in order with the calls, so a test can check that
            // handles close before their connection.
            m.log("close");
        }
        corvmgr::WinError query_state(std::uint32_t &s) override {
            m.log("query");
            if (m.nQueryError) return m.nQueryError;
            // The answer is taken before the state moves on: after a start, the first query says
            // start pending and the second says running.
            s = m.state;
            if (m.state == corvmgr::kServiceStartPending) m.state = corvmgr::kServiceRunning;
            if (m.state == corvmgr::kServiceStopPending) m.state = corvmgr::kServiceStopped;
            return 0;
        }
        corvmgr::WinError start() override {
            m.log("start");
            if (m.nStartError) return m.nStartError;
            // The current state isn't checked, so a refusal such as already running has to be set
            // through nStartError.
            m.state = corvmgr::kServiceStartPending;
            return 0;
        }
        corvmgr::WinError control_stop() override {
            m.log("stop");
            if (m.nStopError) return m.nStopError;
            m.state = corvmgr::kServiceStopPending;
            return 0;
        }
    };
    struct Connection final : corvmgr::ServiceManagerConnection {
        FakeServiceManager &m;
        explicit Connection(FakeServiceManager &m) : m(m) { m.nLiveConnections++; }
        ~Connection() override {
            m.nLiveConnections--;
            m.log("disconnect");
        }
        corvmgr::WinError open_service(std::string_view name, std::uint32_t access,
                                       std::unique_ptr<corvmgr::ServiceHandle> &h) override {
            std::ostringstream s;
            s << "open:" << name << ":0x" << std::hex << access;
            m.log(s.str());
            // Not being installed takes precedence over nOpenError.
            if (!m.bInstalled) return corvmgr::kErrorServiceDoesNotExist;
            if (m.nOpenError) return m.nOpenError;
            h = std::make_unique<Handle>(m);
            return 0;
        }
    };
    std::mutex m_mutex;
};

} // namespace corv_test
