#pragma once
/* The service manager of this machine, in the shape of the Windows Service Control Manager the
 * manager was written against: connect, open a service with access rights, query its current
 * state, request a start, send the stop control. Failures are Windows error codes; states are the
 * Windows state values. Closing a handle is destroying it.
 *
 * Backends: systemd (systemctl) for real machines, and a file-backed stand-in for tests and the
 * demo (file_service_manager.h). service_manager_from_environment() picks one, see there. */

#include "../win_error.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace corvmgr {

/* Access rights. */
inline constexpr std::uint32_t kScManagerConnect = 0x0001;
inline constexpr std::uint32_t kServiceQueryStatus = 0x0004;
inline constexpr std::uint32_t kServiceStart = 0x0010;
inline constexpr std::uint32_t kServiceStop = 0x0020;

/* Current-state values of a service. */
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStartPending = 2;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kServiceContinuePending = 5;
inline constexpr std::uint32_t kServicePausePending = 6;
inline constexpr std::uint32_t kServicePaused = 7;

class ServiceHandle {
public:
    virtual ~ServiceHandle() = default;
    /* The service's current state value. */
    virtual WinError query_state(std::uint32_t &state) = 0;
    /* Asks for a start and returns without waiting for it (1056 when it is already running). */
    virtual WinError start() = 0;
    /* Sends the stop control and returns without waiting (1062 when it is not running). */
    virtual WinError control_stop() = 0;
};

class ServiceManagerConnection {
public:
    virtual ~ServiceManagerConnection() = default;
    /* Opens a service with the given rights: 1060 when it does not exist, 5 when the rights are
     * refused to this process. */
    virtual WinError open_service(std::string_view name, std::uint32_t access,
                                  std::unique_ptr<ServiceHandle> &handle) = 0;
};

class ServiceControlManager {
public:
    virtual ~ServiceControlManager() = default;
    /* Connects to the local machine's service manager with the given rights. */
    virtual WinError connect(std::uint32_t access, std::unique_ptr<ServiceManagerConnection> &connection) = 0;
};

/* Environment variable that selects the backend: unset, empty or "systemd" selects systemd;
 * "file:<directory>" selects the file-backed stand-in over that directory. Any other value selects
 * systemd. The elevated copy of the manager reads the same variable: the stand-in elevation passes
 * the environment on, pkexec does not (and so the real copy always talks to systemd). */
inline constexpr const char *kServiceManagerEnv = "CORVALINTH_SERVICE_MANAGER";

std::shared_ptr<ServiceControlManager> service_manager_from_environment();

} // namespace corvmgr
