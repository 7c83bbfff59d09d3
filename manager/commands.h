#pragma once
/* The native commands behind the manager page, and the dispatcher the page's command bridge calls
 * with a command name and the JSON argument object.
 *
 * get_pairing_status is answered at once on the calling (main) thread; the others each run on a
 * thread of their own, so a minute-long restart never holds up a status query. Of the three
 * service actions only one runs at a time, and of the two agent runs (pairing, password change)
 * only one; a second is refused at once, never queued. While a service action runs,
 * get_service_status answers "Starting", "Stopping" or "Restarting", and wait_service_action
 * answers when it ends, with its reply: a page loaded again meanwhile shows the action's progress
 * and its end. */

#include "agent_runner.h"
#include "platform/elevation.h"
#include "platform/service_manager.h"
#include "platform/url_opener.h"
#include "service_control.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvmgr {

/* The single reply of a command: a value (a text, or none for JSON null) or an error sentence
 * that the page shows unchanged. */
struct CommandReply {
    bool bOk = true;
    std::optional<std::string> value;
    std::string sError;

    static CommandReply text(std::string sValue) { return {true, std::move(sValue), {}}; }
    static CommandReply null() { return {true, std::nullopt, {}}; }
    static CommandReply error(std::string sText) { return {false, std::nullopt, std::move(sText)}; }
    /* The value as JSON text ("\"Paired\"" or "null"); for an error, the error as a JSON string. */
    std::string json_text() const;
};

/* Receives the reply exactly once: before dispatch_command returns (on the calling thread) for
 * get_pairing_status, for argument errors, for a command refused because its kind already runs,
 * for get_service_status during a service action and for wait_service_action with no action
 * running; else later on a worker thread. */
using CommandResponder = std::function<void(CommandReply)>;

/* What the commands reach outside the process; tests give their own. */
struct ManagerServices {
    std::shared_ptr<ServiceControlManager> pServiceManager;
    std::shared_ptr<Elevator> pElevator;
    ExecutablePathFn fnExecutablePath;
    std::function<AgentEnvironment()> fnAgentEnvironment; /* read afresh by every command */
    std::shared_ptr<UrlOpener> pUrlOpener;
};

/* The real ones, as selected by the environment (service_manager.h, elevation.h, url_opener.h). */
ManagerServices manager_services_from_environment();

/* True for the nine command names, matched exactly. */
bool is_command_name(std::string_view name);
/* True for the one command answered on the calling thread (get_pairing_status). */
bool command_runs_on_main_thread(std::string_view name);

/* The not-installed text shared by the three service commands. */
inline constexpr const char *kServiceNotInstalledText =
    "Corvalinth service is not installed. Please install Corvalinth Agent first.";
/* The answer to start_service, stop_service or restart_service while one of the three runs. */
inline constexpr const char *kServiceActionBusyText =
    "Another service action is still running. Try again when it has finished.";
/* The answer to pair_device or change_srp_password while one of the two runs. */
inline constexpr const char *kAgentRunBusyText =
    "Another pairing or password change is still running. Try again when it has finished.";
inline constexpr const char *kAgentNotFoundText =
    "Corvalinth agent binary was not found. Install the Corvalinth Agent or add 'corvalinth' to your PATH.";

/* The pairing state read from the agent's configuration file: "Paired", "Unpaired" or "Unknown". */
std::string pairing_status_from_file(const std::string &path);

class CommandDispatcher {
public:
    explicit CommandDispatcher(ManagerServices services);
    /* Commands still running keep what they need alive; destroying the dispatcher does not wait. */
    ~CommandDispatcher();

    /* Runs the named command with the argument object and answers through responder. Returns
     * false (and never calls responder) for a name that is not one of the nine; the bridge then
     * answers with its own error. A missing or non-string argument is answered with the bridge's
     * invalid-argument error before the command's own checks. A service action while another runs
     * is answered with kServiceActionBusyText, an agent run while another runs with
     * kAgentRunBusyText; neither starts anything. */
    bool dispatch_command(std::string_view name, const nlohmann::json &args, CommandResponder responder);

    /* Blocks until no command started by this dispatcher is running. */
    void wait_idle();

private:
    struct Shared;
    std::shared_ptr<Shared> m_pShared;
};

} // namespace corvmgr
