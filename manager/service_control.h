#pragma once
/* The agent's service as both modes of the manager see it: open, query, the waited start and stop
 * of the elevated copy, the state map for the page, and the window's start of the elevated copy. */

#include "platform/clock.h"
#include "platform/elevation.h"
#include "platform/service_manager.h"
#include "win_error.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvmgr {

inline constexpr const char *kAgentServiceName = "corvalinth-agent";

enum class ServiceAction { Start = 0, Stop = 1, Restart = 2 };
enum class ServiceState { Running = 0, Stopped = 1, NotInstalled = 2, Unknown = 3 };

inline constexpr std::chrono::milliseconds kServicePollInterval{400};
/* The wait goes on while at most this many whole seconds have passed. */
inline constexpr std::int64_t kServiceWaitLastSecond = 29;

/* First argument that selects service-action mode, which the elevated copy is started with;
 * matched exactly, case-sensitive. */
inline constexpr std::string_view kServiceActionSwitch = "--corvalinth-service-action";

/* "start", "stop" or "restart". */
const char *service_action_word(ServiceAction action);
/* "Running", "Stopped", "NotInstalled" or "Unknown". */
const char *service_state_name(ServiceState state);
/* The page's state for a service manager state value. */
ServiceState service_state_from_value(std::uint32_t state);

/* Connects to the service manager with the connect right, opens "corvalinth-agent" with the given
 * rights and lets the connection go before returning, whatever happened. */
WinError open_agent_service(ServiceControlManager &scm, std::uint32_t access,
                            std::unique_ptr<ServiceHandle> &handle);
WinError query_service_state(ServiceHandle &handle, std::uint32_t &state);
/* Polls every 400 ms, the first time at once, until the state is reached (success), a query fails
 * (its code) or more than 29 whole seconds have passed (1053). */
WinError wait_for_service_state(ServiceHandle &handle, std::uint32_t wanted, Clock &clock);
WinError start_service_and_wait(ServiceHandle &handle, Clock &clock);
WinError stop_service_and_wait(ServiceHandle &handle, Clock &clock);
/* Opens with the query right only; never fails. */
ServiceState agent_service_state(ServiceControlManager &scm);

/* Where the elevated copy's program comes from: fills the path, returns 0 or an errno value. */
using ExecutablePathFn = std::function<int(std::string &)>;

/* Runs this program elevated in service-action mode and returns the copy's full result code
 * (-1 when it did not run). */
std::int32_t launch_elevated_service_action(ServiceAction action, Elevator &elevator,
                                            const std::string &program);
/* The window's text for a result code of the elevated copy; none for success. */
std::optional<std::string> elevated_action_error(ServiceAction action, std::int32_t code);
/* Finds the running executable, starts its elevated copy and turns its result into the error
 * text; none on success. */
std::optional<std::string> run_elevated_service_action(ServiceAction action, Elevator &elevator,
                                                       const ExecutablePathFn &fnExecutablePath);

} // namespace corvmgr
