/*
 * Changes and reads the state of the agent's service, either directly through a service handle or
 * by way of an elevated copy of the program. The direct path opens the service, queries it, sends
 * a request only if one is still needed, and then polls until the wanted state shows. The elevated
 * path passes the action as a word on the command line and turns the returned number into a
 * sentence for the user. No state is kept between calls.
 */
#include "service_control.h"
#include "platform/process.h"
#include "text.h"

namespace corvmgr {

const char *service_action_word(ServiceAction action) {
    switch (action) {
        case ServiceAction::Start:
            return "start";
        case ServiceAction::Stop:
            return "stop";
        case ServiceAction::Restart:
            return "restart";
    }
    // Reached only by a value outside the enumerators, for instance one cast from an integer.
    return "start";
}

const char *service_state_name(ServiceState state) {
    switch (state) {
        case ServiceState::Running:
            return "Running";
        case ServiceState::Stopped:
            return "Stopped";
        case ServiceState::NotInstalled:
            return "NotInstalled";
        case ServiceState::Unknown:
            return "Unknown";
    }
    return "Unknown";
}

ServiceState service_state_from_value(std::uint32_t state) {
    switch (state) {
        case kServiceStartPending:
        case kServiceRunning:
        case kServiceContinuePending:
            return ServiceState::Running;
        case kServiceStopped:
        // Stopping, pausing and paused all count as Stopped, so this result does not prove that
        // the service has ended; the waits below compare the raw value instead.
        case kServiceStopPending:
        case kServicePausePending:
        case kServicePaused:
            return ServiceState::Stopped;
        default:
            return ServiceState::Unknown;
    }
}

WinError open_agent_service(ServiceControlManager &scm, std::uint32_t access,
                            std::unique_ptr<ServiceHandle> &handle) {
    std::unique_ptr<ServiceManagerConnection> connection;
    if (WinError nError = scm.connect(kScManagerConnect, connection)) return nError;
    // The connection closes when this function returns, so the handle given out must stay usable
    // without it.
    return connection->open_service(kAgentServiceName, access, handle);
}

WinError query_service_state(ServiceHandle &handle, std::uint32_t &state) {
    return handle.query_state(state);
}

WinError wait_for_service_state(ServiceHandle &handle, std::uint32_t wanted, Clock &clock) {
    const auto start = clock.now();
    // The cast drops fractions, so 29.9 seconds still counts as 29 and the loop ends once 30 full
    // seconds have passed. With instant queries and exact sleeps, that is 75 polls, at 0, 0.4 and
    // so on up to 29.6 seconds.
    while (std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start).count() <=
           kServiceWaitLastSecond) {
        std::uint32_t state = 0;
        if (WinError nError = query_service_state(handle, state)) return nError;
        if (state == wanted) return kErrorSuccess;
        clock.sleep_for(kServicePollInterval);
    }
    return kErrorServiceRequestTimeout;
}

WinError start_service_and_wait(ServiceHandle &handle, Clock &clock) {
    std::uint32_t state = 0;
    if (WinError nError = query_service_state(handle, state)) return nError;
    if (state == kServiceRunning) return kErrorSuccess;
    // A start already under way gets no second request and is only waited for. Any other state, a
    // pending stop included, still leads to a start request.
    if (state != kServiceStartPending) {
        const WinError nError = handle.start();
        // The service may have come up between the query and the request. That answer is no
        // failure, and the wait confirms the state.
        if (nError && nError != kErrorServiceAlreadyRunning) return nError;
    }
    return wait_for_service_state(handle, kServiceRunning, clock);
}

WinError stop_service_and_wait(ServiceHandle &handle, Clock &clock) {
    std::uint32_t state = 0;
    if (WinError nError = query_service_state(handle, state)) return nError;
    if (state == kServiceStopped) return kErrorSuccess;
    if (state != kServiceStopPending) {
        const WinError nError = handle.control_stop();
        // The mirror case of the start: a service that ended after the query is accepted here and
        // confirmed by the wait.
        if (nError && nError != kErrorServiceNotActive) return nError;
    }
    return wait_for_service_state(handle, kServiceStopped, clock);
}

ServiceState agent_service_state(ServiceControlManager &scm) {
    std::unique_ptr<ServiceHandle> handle;
    // Only the code for a missing service means NotInstalled; a refused or failed open says
    // nothing about whether it exists, so it becomes Unknown.
    if (WinError nError = open_agent_service(scm, kServiceQueryStatus, handle))
        return nError == kErrorServiceDoesNotExist ? ServiceState::NotInstalled : ServiceState::Unknown;
    std::uint32_t state = 0;
    if (query_service_state(*handle, state)) return ServiceState::Unknown;
    return service_state_from_value(state);
}

std::int32_t launch_elevated_service_action(ServiceAction action, Elevator &elevator,
                                            const std::string &program) {
    return elevator.run_elevated(program, {std::string(kServiceActionSwitch), service_action_word(action),
                                           std::string(kResultReportSwitch)});
}

std::optional<std::string> elevated_action_error(ServiceAction action, std::int32_t code) {
    switch (code) {
        case 0:
            return std::nullopt;
        case 5:
            return "Access denied.";
        case 1053:
            return "Service control timed out.";
        case 1060:
            return "Corvalinth service is not installed. Please install Corvalinth Agent first.";
        default:
            return std::string("Service ") + service_action_word(action) + " failed (exit " +
                   std::to_string(code) + ").";
    }
}

std::optional<std::string> run_elevated_service_action(ServiceAction action, Elevator &elevator,
                                                       const ExecutablePathFn &fnExecutablePath) {
    std::string program;
    if (const int nError = fnExecutablePath(program))
        return "Could not locate Corvalinth Manager executable: " + os_error_text(nError);
    const std::int32_t code = launch_elevated_service_action(action, elevator, program);
    /* A copy that never ran has no code of its own to show: the launcher's reason says more. */
    const std::string failure = code == -1 ? elevator.failure_text() : std::string();
    // Without a reason from the launcher, -1 takes the general path, which gives "Service stop
    // failed (exit -1)." for a stop.
    if (!failure.empty())
        return std::string("Service ") + service_action_word(action) + " failed: " + failure;
    return elevated_action_error(action, code);
}

} // namespace corvmgr
