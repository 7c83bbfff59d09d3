#pragma once
/* Starting the manager's elevated copy (the Windows "runas" start) and learning its full result.
 *
 * Real use goes through pkexec, which asks for an administrator's password and runs the copy as
 * root. The stand-in for tests runs the copy directly, with the elevated mark in its environment,
 * which the file-backed service manager honours as elevation.
 *
 * Exit statuses carry 8 bits only (1060 would arrive as 36, a multiple of 256 as success), so the
 * copy's result travels on its standard output: asked to by the report switch, it writes one line
 * "corvalinth-service-action-result <signed decimal>\n" before it exits. pkexec passes standard
 * output through (it closes every other descriptor and clears the environment, so neither an fd
 * nor a variable would survive it) and only the caller holds the pipe, so nothing else can forge
 * or redirect the answer. A run without that line was declined or never started, and counts -1;
 * a copy killed by a signal counts as the negated signal number. */

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvmgr {

struct ProcessExit;

/* Selects the elevation: unset, empty or "pkexec" runs pkexec; "direct" runs the stand-in. Any
 * other value selects pkexec. */
inline constexpr const char *kElevationEnv = "CORVALINTH_ELEVATION";
/* The stand-in's elevated mark: set to "1" in the copy's environment. */
inline constexpr const char *kElevatedMarkEnv = "CORVALINTH_ELEVATED";
inline constexpr const char *kPkexecName = "pkexec";
inline constexpr const char *kPkexecFallback = "/usr/bin/pkexec";
/* Third argument with which the window asks the copy to report its result on standard output. */
inline constexpr std::string_view kResultReportSwitch = "--corvalinth-report-result";
inline constexpr std::string_view kResultLinePrefix = "corvalinth-service-action-result ";

class Elevator {
public:
    virtual ~Elevator() = default;
    /* Runs program with args elevated and waits for it without a time limit. Returns the result
     * the copy reported, the negated signal number when it was killed, or -1 when it did not run
     * (elevation declined or refused, launcher missing). */
    virtual std::int32_t run_elevated(const std::string &program, const std::vector<std::string> &args) = 0;
    /* Why the last run gave -1, in the platform's own words; empty when it did not say. */
    virtual std::string failure_text() const { return {}; }
};

class PkexecElevator final : public Elevator {
public:
    /* sPkexec: path of pkexec (empty: not available, every run gives -1). */
    explicit PkexecElevator(std::string sPkexec);
    std::int32_t run_elevated(const std::string &program, const std::vector<std::string> &args) override;
    std::string failure_text() const override { return m_sFailure; }

private:
    std::string m_sPkexec;
    std::string m_sFailure;
};

/* pkexec's own failure for a run that reported no result: 126 the dialog was dismissed, 127 not
 * authorised; empty when the status is the copy's. nSpawnError: the errno of a launch that failed. */
std::string pkexec_failure_text(int nSpawnError, const ProcessExit &exit);

class DirectElevator final : public Elevator {
public:
    /* extraEnv: further "NAME=value" entries for the copy, beside the elevated mark. */
    explicit DirectElevator(std::vector<std::string> extraEnv = {});
    std::int32_t run_elevated(const std::string &program, const std::vector<std::string> &args) override;

private:
    std::vector<std::string> m_extraEnv;
};

std::shared_ptr<Elevator> elevator_from_environment();

/* True when this process carries the stand-in's elevated mark. */
bool has_elevated_mark();

/* The copy's side: writes the result line to descriptor fd. Returns 0 or an errno value. */
int report_elevated_result(int fd, std::int32_t code);

/* The window's side: the copy's result from what it wrote on standard output and how it ended. */
std::int32_t elevated_result_from_output(std::string_view output, const ProcessExit &exit);

/* The 8-bit exit status for a result code: the code when it fits in 1-255, else 255, so that no
 * failure can read as success. */
int exit_status_for_code(std::uint32_t code);

} // namespace corvmgr
