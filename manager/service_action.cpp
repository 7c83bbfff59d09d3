/*
 * Carries out one start, stop or restart of the agent's service for a command line and hands back
 * a Windows error code. The action word is parsed before the service manager is touched, and one
 * handle then serves both halves of a restart. The outer entry supplies the manager and clock,
 * then turns the code into a process exit status.
 */
#include "service_action.h"
#include "platform/elevation.h"

#include <unistd.h>

namespace corvmgr {

bool is_service_action_mode(int argc, char **argv) {
    return argc >= 2 && argv[1] && kServiceActionSwitch == argv[1];
}

std::optional<ServiceAction> parse_service_action_word(std::string_view word) {
    if (word == "start") return ServiceAction::Start;
    if (word == "stop") return ServiceAction::Stop;
    if (word == "restart") return ServiceAction::Restart;
    return std::nullopt;
}

WinError run_service_action(int argc, char **argv, ServiceControlManager &scm, Clock &clock) {
    const std::optional<ServiceAction> action =
        argc >= 3 && argv[2] ? parse_service_action_word(argv[2]) : std::nullopt;
    if (!action) return kErrorInvalidParameter;

    std::unique_ptr<ServiceHandle> handle;
    if (WinError nError = open_agent_service(scm, kServiceActionAccess, handle)) return nError;
    WinError nResult = kErrorSuccess;
    switch (*action) {
        case ServiceAction::Start:
            nResult = start_service_and_wait(*handle, clock);
            break;
        case ServiceAction::Stop:
            nResult = stop_service_and_wait(*handle, clock);
            break;
        case ServiceAction::Restart:
            // On a service that is already stopped this step succeeds at once, so a restart then
            // amounts to a start.
            nResult = stop_service_and_wait(*handle, clock);
            if (!nResult) nResult = start_service_and_wait(*handle, clock);
            break;
    }
    handle.reset();
    return nResult;
}

int run_service_action_mode(int argc, char **argv) {
    const std::shared_ptr<ServiceControlManager> scm = service_manager_from_environment();
    SystemClock clock;
    const WinError nResult = run_service_action(argc, argv, *scm, clock);
    // A Linux exit status keeps only eight bits, too few for a code such as 1053, so the full
    // value goes out separately before the process ends.
    if (argc >= 4 && argv[3] && kResultReportSwitch == argv[3])
        report_elevated_result(STDOUT_FILENO, static_cast<std::int32_t>(nResult));
    return exit_status_for_code(nResult);
}

} // namespace corvmgr
