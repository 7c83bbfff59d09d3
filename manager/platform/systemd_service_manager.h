#pragma once
/* The service manager backend for real Linux machines: systemd, driven through systemctl with an
 * argv vector. A Windows service name "x" is the unit "x.service".
 *
 * Start and stop requests are queued with --no-block, as StartService and ControlService return
 * before the service has changed state; the waits then poll ActiveState. --no-ask-password keeps
 * systemctl from prompting: rights come from the elevated copy (pkexec) or not at all. Opening a
 * service checks only that the unit exists; systemd decides on the rights at the request. */

#include "service_manager.h"

#include <string>

namespace corvmgr {

inline constexpr const char *kSystemctlName = "systemctl";
inline constexpr const char *kSystemctlFallback = "/usr/bin/systemctl";

class SystemdServiceManager final : public ServiceControlManager {
public:
    /* sSystemctl: path of the systemctl program (empty: not available, connecting fails with 2). */
    explicit SystemdServiceManager(std::string sSystemctl);
    WinError connect(std::uint32_t access, std::unique_ptr<ServiceManagerConnection> &connection) override;

    /* The ActiveState value of a unit as a Windows state value (0 for a value it does not know). */
    static std::uint32_t state_from_active_state(std::string_view activeState);
    /* The Windows code for a failed systemctl call, from what it printed on standard error. */
    static WinError error_from_systemctl_output(std::string_view stderrText);

private:
    std::string m_sSystemctl;
};

} // namespace corvmgr
