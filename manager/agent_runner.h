#pragma once
/* The agent program: where it is, where its configuration file is, and running it to pair the
 * machine or change the auth password with the password on its standard input. */

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvmgr {

/* The agent program's file name, looked for in each PATH directory, and its fixed fall-back. */
inline constexpr const char *kAgentProgramName = "corvalinth";
inline constexpr const char *kAgentFallbackPath = "/opt/corvalinth/corvalinth";
/* The agent's configuration lives at $PROGRAMDATA/corvalinth/agent.json, PROGRAMDATA defaulting
 * to /var/lib when it is unset or empty. */
inline constexpr const char *kProgramDataEnv = "PROGRAMDATA";
inline constexpr const char *kProgramDataDefault = "/var/lib";
inline constexpr const char *kAgentConfigFolder = "corvalinth";
inline constexpr const char *kAgentConfigFile = "agent.json";

/* What the agent search reads from the environment; tests make their own. */
struct AgentEnvironment {
    std::optional<std::string> sPath;        /* PATH */
    std::optional<std::string> sProgramData; /* PROGRAMDATA */
    std::string sFallbackBinary = kAgentFallbackPath;
};

AgentEnvironment agent_environment_from_process();

/* $PROGRAMDATA (or /var/lib) joined with "corvalinth" and "agent.json"; the file need not exist. */
std::string agent_config_path(const AgentEnvironment &env);
std::string agent_config_path();

/* The first PATH directory, in order, holding an executable regular file "corvalinth" (links
 * followed), else the fall-back when it is one, else none. Empty and relative PATH entries are
 * skipped: the program receives the password, so the working directory is never searched. */
std::optional<std::string> find_agent_binary(const AgentEnvironment &env);
std::optional<std::string> find_agent_binary();

/* An agent run that has not ended by then is killed and reaped. */
inline constexpr std::chrono::milliseconds kAgentRunLimit{60000};

/* Runs the agent with "-c", the configuration path and the extra arguments, writes the secret
 * twice (each followed by a line feed) to its standard input and waits for it, at most limit.
 * Returns none on exit code 0, else the error text for the label ("Pairing", "Password change"),
 * "The pairing did not finish within N seconds." (the label's operation) when it was killed at
 * the limit. */
std::optional<std::string> run_agent_with_config(const std::string &agentPath, const std::string &configPath,
                                                 const std::vector<std::string> &extraArgs,
                                                 const std::string &secret, const std::string &label,
                                                 std::chrono::milliseconds limit = kAgentRunLimit);
/* run_agent_with_config with agent_config_path(). */
std::optional<std::string> run_agent(const std::string &agentPath, const std::vector<std::string> &extraArgs,
                                     const std::string &secret, const std::string &label);

/* Drops carriage returns and terminal escape sequences, then trims white space. */
std::string clean_agent_output(std::string_view text);
/* Replaces every occurrence of secret (left to right, never overlapping) with "***". */
std::string mask_secret(std::string_view text, std::string_view secret);

} // namespace corvmgr
