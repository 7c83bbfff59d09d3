#include "agent_runner.h"
#include "platform/process.h"
#include "text.h"

#include <algorithm>
#include <cstdlib>

namespace corvmgr {

namespace {

std::optional<std::string> env_value(const char *pName) {
    const char *pValue = std::getenv(pName);
    if (!pValue) return std::nullopt;
    return std::string(pValue);
}

/* What the user may see of the agent's output: masked before cleaning too, since cleaning can
 * trim blanks off a password at either end or drop a CR or ESC inside it, after which the
 * cleaned text would no longer match it. */
std::string agent_failure_text(const std::string &out, const std::string &err, const std::string &secret) {
    std::string raw = utf8_decode_lossy(out);
    std::string errText = utf8_decode_lossy(err);
    raw += errText;
    wipe_string(errText);
    std::string masked = mask_secret(raw, secret);
    wipe_string(raw);
    std::string cleaned = clean_agent_output(masked);
    wipe_string(masked);
    std::string result = mask_secret(cleaned, secret);
    wipe_string(cleaned);
    return result;
}

/* "Pairing" reads "the pairing" inside a sentence, "Password change" "the password change". */
std::string operation_name(const std::string &label) {
    std::string name = label;
    if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
    return name;
}

} // namespace

AgentEnvironment agent_environment_from_process() {
    AgentEnvironment env;
    env.sPath = env_value("PATH");
    env.sProgramData = env_value(kProgramDataEnv);
    return env;
}

std::string agent_config_path(const AgentEnvironment &env) {
    const std::string base =
        env.sProgramData && !env.sProgramData->empty() ? *env.sProgramData : kProgramDataDefault;
    return join_path(join_path(base, kAgentConfigFolder), kAgentConfigFile);
}

std::string agent_config_path() {
    return agent_config_path(agent_environment_from_process());
}

std::optional<std::string> find_agent_binary(const AgentEnvironment &env) {
    if (env.sPath) {
        std::string found = find_program_in_path(kAgentProgramName, *env.sPath);
        if (!found.empty()) return found;
    }
    if (is_executable_file(env.sFallbackBinary)) return env.sFallbackBinary;
    return std::nullopt;
}

std::optional<std::string> find_agent_binary() {
    return find_agent_binary(agent_environment_from_process());
}

std::optional<std::string> run_agent_with_config(const std::string &agentPath, const std::string &configPath,
                                                 const std::vector<std::string> &extraArgs,
                                                 const std::string &secret, const std::string &label,
                                                 std::chrono::milliseconds limit) {
    const ProcessDeadline deadline = std::chrono::steady_clock::now() + limit;
    SpawnRequest request;
    request.sProgram = agentPath;
    request.args = {"-c", configPath};
    request.args.insert(request.args.end(), extraArgs.begin(), extraArgs.end());
    request.bPipeStdin = request.bPipeStdout = request.bPipeStderr = true;
    ChildProcess child;
    if (const int nError = child.spawn(request))
        return "Failed to run the Corvalinth agent: " + os_error_text(nError);

    std::string input = secret + "\n" + secret + "\n";
    std::string out, err;
    /* A failed write still reads the agent's output to its end and reaps it: an agent left
     * behind would stay a zombie, or block on a full pipe for ever. */
    const ProcessIo io = child.communicate(input, out, err, deadline);
    wipe_string(input);
    ProcessExit exit;
    bool bKilled = false;
    const int nWaitError = child.wait_until(exit, deadline, bKilled);

    std::optional<std::string> result;
    if (io.bTimedOut || bKilled) {
        const long long nSeconds = std::max<long long>(1, (limit.count() + 999) / 1000);
        result = "The " + operation_name(label) + " did not finish within " + std::to_string(nSeconds) +
                 " seconds.";
    } else if (io.nWriteErrno) {
        result = "Failed to send the auth password: " + os_error_text(io.nWriteErrno);
    } else if (io.nReadErrno || nWaitError) {
        result = "Failed to wait for the Corvalinth agent: " +
                 os_error_text(io.nReadErrno ? io.nReadErrno : nWaitError);
    } else if (!exit.bExited || exit.nCode != 0) {
        const std::string text = agent_failure_text(out, err, secret);
        if (!text.empty()) {
            result = label + " failed: " + text;
        } else {
            result = label + " failed (exit " + std::to_string(exit.code32()) + ").";
        }
    }
    wipe_string(out);
    wipe_string(err);
    return result;
}

std::optional<std::string> run_agent(const std::string &agentPath, const std::vector<std::string> &extraArgs,
                                     const std::string &secret, const std::string &label) {
    return run_agent_with_config(agentPath, agent_config_path(), extraArgs, secret, label);
}

std::string clean_agent_output(std::string_view text) {
    /* Byte by byte is character by character here: every byte the rules name is ASCII, and no
     * byte of a multi-byte UTF-8 character is. */
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (c == '\r') continue;
        if (c == '\x1b') {
            if (i + 1 < text.size() && text[i + 1] == '[') {
                size_t j = i + 2;
                while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7E)) j++;
                if (j >= text.size()) break;
                i = j;
            }
            continue;
        }
        out += c;
    }
    return trim_unicode_whitespace(out);
}

std::string mask_secret(std::string_view text, std::string_view secret) {
    if (secret.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (true) {
        const size_t hit = text.find(secret, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out += "***";
        pos = hit + secret.size();
    }
    out.append(text.substr(pos));
    return out;
}

} // namespace corvmgr
