#pragma once
/* The manager's service-action mode: one action on the agent's service, nothing shown, the result
 * as the exit code. The window runs it in an elevated copy of itself. */

#include "platform/clock.h"
#include "platform/service_manager.h"
#include "service_control.h"

#include <optional>
#include <string_view>

namespace corvmgr {

/* The rights the mode opens the service with, whatever the action: query, start and stop. */
inline constexpr std::uint32_t kServiceActionAccess = kServiceQueryStatus | kServiceStart | kServiceStop;

/* True when the command line selects service-action mode. */
bool is_service_action_mode(int argc, char **argv);
/* "start", "stop" or "restart", compared exactly. */
std::optional<ServiceAction> parse_service_action_word(std::string_view word);

/* Runs the mode on an already selected command line: 87 for a missing or unknown action word
 * (before anything is opened), else the code of the failing step or 0. A restart starts only
 * after the stop succeeded. */
WinError run_service_action(int argc, char **argv, ServiceControlManager &scm, Clock &clock);

/* The mode as the program runs it: the service manager chosen by the environment, the system
 * clock, the result reported on standard output when the third argument asks for it (see
 * elevation.h). Returns the process exit status. */
int run_service_action_mode(int argc, char **argv);

} // namespace corvmgr
