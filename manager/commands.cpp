/*
 * Carries out the page's commands: a name and its JSON arguments are checked, then the command
 * runs on a thread of its own and the reply goes to the responder that came with it. State that
 * spans commands sits in one object shared with those threads, under a mutex, which limits service
 * actions and agent runs to one of each at a time. Refusals and the pairing status are answered at
 * once on the caller's thread, while a call waiting for a service action is answered when that
 * action ends.
 */
#include "commands.h"
#include "platform/files.h"
#include "platform/process.h"
#include "text.h"

#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace corvmgr {

namespace {

using nlohmann::json;

enum class Command {
    OpenUrl,
    PairDevice,
    StopService,
    StartService,
    RestartService,
    GetPairingStatus,
    GetServiceStatus,
    ChangeSrpPassword,
    WaitServiceAction,
};

struct CommandName {
    std::string_view name;
    Command command;
};
constexpr CommandName kCommandNames[] = {
    {"open_url", Command::OpenUrl},
    {"pair_device", Command::PairDevice},
    {"stop_service", Command::StopService},
    {"start_service", Command::StartService},
    {"restart_service", Command::RestartService},
    {"get_pairing_status", Command::GetPairingStatus},
    {"get_service_status", Command::GetServiceStatus},
    {"change_srp_password", Command::ChangeSrpPassword},
    {"wait_service_action", Command::WaitServiceAction},
};

// The match is exact and minds letter case; a name outside the table gives none, which the
// dispatcher reports by returning false.
std::optional<Command> command_from_name(std::string_view name) {
    for (const CommandName &c : kCommandNames) {
        if (c.name.size() == name.size() && c.name == name) return c.command;
    }
    return std::nullopt;
}

/* The arguments each command reads, in the order the bridge checks them. */
std::vector<const char *> command_arguments(Command command) {
    switch (command) {
        case Command::PairDevice:
            // run_command reads these by position: args[0] is the device ID, args[1] the token,
            // args[2] the password. A new order here needs the same change there.
            return {"deviceId", "pairingToken", "authPassword"};
        case Command::ChangeSrpPassword:
            return {"authPassword"};
        case Command::OpenUrl:
            return {"url"};
        default:
            return {};
    }
}

std::string invalid_argument_text(const char *pArgument, std::string_view command) {
    return std::string("invalid args `") + pArgument + "` for command `" + std::string(command) +
           "`: missing or not a string";
}

// An unset function falls back to the environment of this process.
AgentEnvironment agent_environment(const ManagerServices &services) {
    return services.fnAgentEnvironment ? services.fnAgentEnvironment() : agent_environment_from_process();
}

// The state is looked up first, so no elevation is requested for a service that is not installed.
// pValue is the success text; both the service manager and the elevator must be set, as they are
// dereferenced unchecked.
CommandReply service_command(const ManagerServices &services, ServiceAction action, const char *pValue) {
    if (agent_service_state(*services.pServiceManager) == ServiceState::NotInstalled)
        return CommandReply::error(kServiceNotInstalledText);
    if (std::optional<std::string> error =
            run_elevated_service_action(action, *services.pElevator, services.fnExecutablePath))
        return CommandReply::error(std::move(*error));
    return CommandReply::text(pValue);
}

CommandReply agent_command(const ManagerServices &services, std::vector<std::string> extraArgs,
                           const std::string &password, const char *pLabel, const char *pValue) {
    // One snapshot serves both the search for the program and the configuration path, so the two
    // cannot come from different environments.
    const AgentEnvironment env = agent_environment(services);
    const std::optional<std::string> agent = find_agent_binary(env);
    if (!agent) return CommandReply::error(kAgentNotFoundText);
    if (std::optional<std::string> error =
            run_agent_with_config(*agent, agent_config_path(env), extraArgs, password, pLabel))
        return CommandReply::error(std::move(*error));
    return CommandReply::text(pValue);
}

/* "status N" is only ever an exit status: an opener that never ran says why in the system's words. */
std::string open_failure_text(const UrlOpenResult &result) {
    const std::string sName = kUrlOpenerName;
    const std::string sNumber = std::to_string(result.nNumber);
    switch (result.kind) {
        case UrlOpenResult::Kind::NotStarted:
            return "Failed to open the browser (" + sName +
                   " could not be started: " + os_error_text(result.nNumber) + ").";
        case UrlOpenResult::Kind::WaitFailed:
            return "Failed to open the browser (could not wait for " + sName + ": " +
                   os_error_text(result.nNumber) + ").";
        case UrlOpenResult::Kind::Signalled:
            return "Failed to open the browser (" + sName + " ended by signal " + sNumber + ").";
        case UrlOpenResult::Kind::Exited:
        case UrlOpenResult::Kind::Opened:
            break;
    }
    return "Failed to open the browser (" + sName + " status " + sNumber + ").";
}

CommandReply open_url(const ManagerServices &services, const std::string &url) {
    const std::string trimmed = trim_unicode_whitespace(url);
    if (trimmed.rfind("https://", 0) != 0) return CommandReply::error("Only https URLs can be opened.");
    const UrlOpenResult result = services.pUrlOpener->open(trimmed);
    if (!result.ok()) return CommandReply::error(open_failure_text(result));
    return CommandReply::null();
}

/* The body of a command; args holds the command's arguments as strings, in table order. */
CommandReply run_command(const ManagerServices &services, Command command, std::vector<std::string> &args) {
    switch (command) {
        case Command::GetPairingStatus:
            return CommandReply::text(
                pairing_status_from_file(agent_config_path(agent_environment(services))));
        case Command::GetServiceStatus:
            return CommandReply::text(service_state_name(agent_service_state(*services.pServiceManager)));
        case Command::StartService:
            return service_command(services, ServiceAction::Start, "Corvalinth service start requested.");
        case Command::StopService:
            return service_command(services, ServiceAction::Stop, "Corvalinth service stop requested.");
        case Command::RestartService:
            return service_command(services, ServiceAction::Restart, "Corvalinth service restarted.");
        case Command::PairDevice: {
            const std::string deviceId = trim_unicode_whitespace(args[0]);
            const std::string token = trim_unicode_whitespace(args[1]);
            if (deviceId.empty()) return CommandReply::error("Device ID is required.");
            if (token.empty()) return CommandReply::error("Pairing token is required.");
            // The password is trimmed only to test for blankness. The agent gets it as typed, so "
            // pw " keeps both its blanks, unlike the device ID and the token, which are passed on
            // trimmed.
            if (trim_unicode_whitespace(args[2]).empty())
                return CommandReply::error("Auth password is required.");
            return agent_command(services, {"-sed", deviceId, "-t", token}, args[2], "Pairing",
                                 "Device paired successfully.");
        }
        case Command::ChangeSrpPassword:
            if (trim_unicode_whitespace(args[0]).empty())
                return CommandReply::error("Auth password is required.");
            return agent_command(services, {"-s"}, args[0], "Password change", "Auth password changed.");
        case Command::OpenUrl:
            return open_url(services, args[0]);
        case Command::WaitServiceAction:
            break; /* answered by the dispatcher, which knows the running action */
    }
    return CommandReply::error("unknown command");
}

} // namespace

// An error and a value both become a JSON string, so the text alone does not tell them apart;
// success without a value becomes null. dump() throws on text that is not valid UTF-8, so replies
// have to hold valid UTF-8.
std::string CommandReply::json_text() const {
    if (!bOk) return json(sError).dump();
    return value ? json(*value).dump() : std::string("null");
}

ManagerServices manager_services_from_environment() {
    ManagerServices services;
    services.pServiceManager = service_manager_from_environment();
    services.pElevator = elevator_from_environment();
    services.fnExecutablePath = current_executable_path;
    services.fnAgentEnvironment = agent_environment_from_process;
    services.pUrlOpener = url_opener_from_environment();
    return services;
}

bool is_command_name(std::string_view name) {
    return command_from_name(name).has_value();
}

// An unknown name yields an empty optional, which equals no command, so the answer is false. This
// has to agree with the branch in dispatch_command that answers the pairing status on the caller's
// thread.
bool command_runs_on_main_thread(std::string_view name) {
    return command_from_name(name) == Command::GetPairingStatus;
}

// "Unknown" is kept for content that does not parse as JSON or starts with a byte-order mark. A
// file that cannot be read, or JSON without a boolean at enrollment.enrolled, counts as
// "Unpaired": {"enrollment":{"enrolled":true}} gives "Paired", but "true" in quotes gives
// "Unpaired".
std::string pairing_status_from_file(const std::string &path) {
    std::string content;
    if (read_whole_file(path, content) || !utf8_is_valid(content)) return "Unpaired";
    /* The JSON library would skip a byte-order mark; this file must not start with one. */
    if (content.rfind("\xEF\xBB\xBF", 0) == 0) return "Unknown";
    // With exceptions turned off, a syntax error comes back as a discarded value instead of being
    // thrown.
    const json doc = json::parse(content, nullptr, false);
    if (doc.is_discarded()) return "Unknown";
    if (!doc.is_object()) return "Unpaired";
    const auto enrollment = doc.find("enrollment");
    if (enrollment == doc.end() || !enrollment->is_object()) return "Unpaired";
    const auto enrolled = enrollment->find("enrolled");
    // The type is checked before get<bool>(), which throws on a value that is not a boolean.
    if (enrolled == enrollment->end() || !enrolled->is_boolean()) return "Unpaired";
    return enrolled->get<bool>() ? "Paired" : "Unpaired";
}

namespace {

// None means the command does not change the service, so the dispatcher neither refuses it for a
// running action nor marks one as running.
std::optional<ServiceAction> service_action_of(Command command) {
    switch (command) {
        case Command::StartService:
            return ServiceAction::Start;
        case Command::StopService:
            return ServiceAction::Stop;
        case Command::RestartService:
            return ServiceAction::Restart;
        default:
            return std::nullopt;
    }
}

bool is_agent_run(Command command) {
    return command == Command::PairDevice || command == Command::ChangeSrpPassword;
}

/* What get_service_status answers while the action runs: the state it passes through is no
 * settled state, and a restart passes through Stopped. */
const char *service_action_progress_name(ServiceAction action) {
    switch (action) {
        case ServiceAction::Start:
            return "Starting";
        case ServiceAction::Stop:
            return "Stopping";
        case ServiceAction::Restart:
            return "Restarting";
    }
    return "Restarting";
}

} // namespace

// Owned jointly by the dispatcher and each running task, so a task that outlives the dispatcher
// still has its services and mutex. The mutex guards everything below it; services is filled in by
// the constructor and then read without the lock.
struct CommandDispatcher::Shared {
    ManagerServices services;
    std::mutex mutex;
    std::condition_variable idle;
    // Commands handed to a task and not yet finished. Calls answered at once and waiting
    // wait_service_action calls are not counted.
    size_t nRunning = 0;
    /* One service action at a time: two elevated copies would each wait for a state the other
     * keeps changing, and report a timeout for a service that is fine. */
    std::optional<ServiceAction> runningAction;
    /* wait_service_action calls, answered with the running action's reply: a page loaded again
     * while its action runs takes up the progress of the one before it. */
    std::vector<CommandResponder> actionWaiters;
    /* One agent run at a time: pairing and the password change both rewrite agent.json. */
    bool bAgentRunning = false;
};

CommandDispatcher::CommandDispatcher(ManagerServices services) : m_pShared(std::make_shared<Shared>()) {
    m_pShared->services = std::move(services);
}

// Does not wait for running commands, whose threads are detached and hold the shared state
// themselves. Call wait_idle() first if something the responders use is about to go away.
CommandDispatcher::~CommandDispatcher() = default;

// Returns false only for an unknown name, and then leaves the responder uncalled. Otherwise the
// one reply may come before this returns or later, on another thread.
bool CommandDispatcher::dispatch_command(std::string_view name, const nlohmann::json &args,
                                         CommandResponder responder) {
    const std::optional<Command> command = command_from_name(name);
    if (!command) return false;

    std::vector<std::string> values;
    for (const char *pArgument : command_arguments(*command)) {
        const json *pValue = nullptr;
        // Arguments that are not an object count as having no members, which still suits commands
        // that read none.
        if (args.is_object()) {
            const auto it = args.find(pArgument);
            if (it != args.end() && it->is_string()) pValue = &*it;
        }
        // The first bad argument ends the check: pair_device with a device ID but no token is
        // answered with "invalid args `pairingToken` for command `pair_device`: missing or not a
        // string".
        if (!pValue) {
            responder(CommandReply::error(invalid_argument_text(pArgument, name)));
            return true;
        }
        values.push_back(pValue->get<std::string>());
    }

    // Handled before the lock and outside the count, so it is answered even while an action or an
    // agent run is going on.
    if (*command == Command::GetPairingStatus) {
        responder(run_command(m_pShared->services, *command, values));
        return true;
    }

    const std::optional<ServiceAction> action = service_action_of(*command);
    const bool bAgentRun = is_agent_run(*command);
    // A reply chosen under the lock but sent after it is released: a responder that called
    // dispatch_command again would otherwise block on the mutex its own thread holds.
    std::optional<CommandReply> now;
    bool bWaiting = false;
    {
        // Testing for a running action and marking a new one happen under one lock. Of two start
        // requests arriving together, the first sets runningAction and the second finds it set and
        // is refused.
        std::lock_guard<std::mutex> lock(m_pShared->mutex);
        Shared &sh = *m_pShared;
        if (*command == Command::WaitServiceAction) {
            // The task clears the action and takes the waiters under this same mutex, so a call
            // either joins the list in time or finds no action and gets null; it cannot be left on
            // the list unanswered.
            bWaiting = sh.runningAction.has_value();
            if (bWaiting)
                sh.actionWaiters.push_back(std::move(responder));
            else
                now = CommandReply::null();
        } else if (*command == Command::GetServiceStatus && sh.runningAction) {
            now = CommandReply::text(service_action_progress_name(*sh.runningAction));
        } else if (action && sh.runningAction) {
            now = CommandReply::error(kServiceActionBusyText);
        } else if (bAgentRun && sh.bAgentRunning) {
            now = CommandReply::error(kAgentRunBusyText);
        } else {
            if (action) sh.runningAction = action;
            if (bAgentRun) sh.bAgentRunning = true;
            // Counted before the thread exists, so a wait_idle() that follows this call cannot
            // miss the command.
            sh.nRunning++;
        }
    }
    if (bWaiting) return true; /* answered as the action ends */
    if (now) {
        // No task will run for these values, so a password among them is wiped here.
        for (std::string &v : values) wipe_string(v);
        responder(std::move(*now));
        return true;
    }
    // The values and the responder are moved into the task. Sharing ownership of it keeps them
    // within reach of the catch block below if the thread cannot be started.
    auto pTask = std::make_shared<std::function<void()>>([pShared = m_pShared, command = *command, action,
                                                          bAgentRun, values = std::move(values),
                                                          responder = std::move(responder)]() mutable {
        // Runs without the lock, since an agent run may take up to its time limit and other
        // commands must still get through dispatch_command meanwhile.
        CommandReply reply = run_command(pShared->services, command, values);
        for (std::string &v : values) wipe_string(v);
        /* Free before the reply, so the action the page starts on it is not refused. */
        std::vector<CommandResponder> waiters;
        {
            std::lock_guard<std::mutex> lock(pShared->mutex);
            // Clearing the action and taking its waiters in one step keeps a waiter of the next
            // action from receiving this one's reply.
            if (action) {
                pShared->runningAction.reset();
                waiters.swap(pShared->actionWaiters);
            }
            if (bAgentRun) pShared->bAgentRunning = false;
        }
        // Waiters are given the reply before the responder, because the responder's call moves it
        // away.
        for (CommandResponder &waiter : waiters) waiter(reply);
        waiters.clear();
        responder(std::move(reply));
        /* Let go of what the caller handed in before wait_idle() can return. */
        responder = nullptr;
        // The count drops last, after the replies are out, so wait_idle() does not return while a
        // responder is still being called.
        std::lock_guard<std::mutex> lock(pShared->mutex);
        if (--pShared->nRunning == 0) pShared->idle.notify_all();
    });
    try {
        // Nobody joins this thread; nRunning and idle take the place of a join.
        std::thread([pTask] { (*pTask)(); }).detach();
    } catch (const std::system_error &) {
        /* No thread to be had: the command still gets its one reply, late rather than never. */
        (*pTask)();
    }
    return true;
}

// Returns at once when nothing is running. Calling it from the responder of a running command
// would never return, as that command is counted until its responder is done.
void CommandDispatcher::wait_idle() {
    std::unique_lock<std::mutex> lock(m_pShared->mutex);
    m_pShared->idle.wait(lock, [&] { return m_pShared->nRunning == 0; });
}

} // namespace corvmgr
