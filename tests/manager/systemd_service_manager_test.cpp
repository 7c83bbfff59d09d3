/*
 * Checks the service manager that works by running systemctl and translates its answers into
 * Windows service states and error codes. Two tests feed texts straight to the translation
 * functions; the others run a shell script in place of systemctl, which logs its arguments and
 * answers from files beside it. A test sets the answers first, then calls the service functions,
 * and compares the result or the log.
 */
#include "manager_test_support.h"
#include "platform/systemd_service_manager.h"
#include "service_control.h"

using namespace corvmgr;
using namespace corv_test;

namespace {

/* A systemctl that records each call and answers as the files beside it say. */
struct FakeSystemctl {
    TempDir dir;
    std::string program() const { return dir.join("systemctl"); }
    FakeSystemctl() {
        // Every call is logged before it is answered. "show" prints the prepared text whatever
        // property is asked for; any other verb succeeds unless the file "fail" exists, whose text
        // then goes to stderr with exit status 1.
        write_file(program(),
                   "#!/bin/sh\n"
                   "echo \"$*\" >> '" +
                       (dir.join("calls")) +
                       "'\n"
                       "d='" +
                       dir.path() +
                       "'\n"
                       "case \"$1\" in\n"
                       "  show) cat \"$d/show\"; exit 0 ;;\n"
                       "  *) if [ -f \"$d/fail\" ]; then cat \"$d/fail\" >&2; exit 1; fi; exit 0 ;;\n"
                       "esac\n",
                   true);
        // A stopped, loaded unit is the starting answer, so "show" has a file to print from the
        // first call on.
        answer("LoadState=loaded\nActiveState=inactive\n");
    }
    void answer(const std::string &show) { write_file(dir.join("show"), show); }
    // Stays in force for all later start and stop calls, since nothing removes the file.
    void fail(const std::string &text) { write_file(dir.join("fail"), text); }
    std::string calls() const { return ReadFile(dir.join("calls")); }
};

} // namespace

TEST(SystemdServiceManager, ActiveStateMap) {
    struct Row {
        const char *active;
        std::uint32_t state;
    };
    // Empty or unknown words give 0, which is no Windows state and is shown as Unknown.
    for (const Row &r :
         {Row{"active", kServiceRunning}, Row{"reloading", kServiceRunning},
          Row{"activating", kServiceStartPending}, Row{"deactivating", kServiceStopPending},
          Row{"inactive", kServiceStopped}, Row{"failed", kServiceStopped}, Row{"", 0}, Row{"odd", 0}}) {
        SCOPED_TRACE(r.active);
        EXPECT_EQ(r.state, SystemdServiceManager::state_from_active_state(r.active));
    }
}

TEST(SystemdServiceManager, FailureTextsBecomeWindowsCodes) {
    struct Row {
        const char *text;
        WinError code;
    };
    // The reason within the text decides, not the unit name or the verb before it. Text with no
    // known reason gives the general failure 31.
    for (const Row &r : {Row{"Failed to start corvalinth-agent.service: Access denied\n", 5},
                         Row{"Failed to start x.service: Interactive authentication required.\n", 5},
                         Row{"Failed to start x.service: Unit x.service is masked.\n", 1058},
                         Row{"Failed to stop x.service: Unit x.service not loaded.\n", 1060},
                         Row{"Failed to start x.service: Unit x.service not found.\n", 1060},
                         Row{"System has not been booted with systemd as init system (PID 1).\n", 31}}) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.code, SystemdServiceManager::error_from_systemctl_output(r.text));
    }
}

TEST(SystemdServiceManager, DrivesSystemctlWithArgv) {
    FakeSystemctl fake;
    SystemdServiceManager scm(fake.program());
    EXPECT_EQ(ServiceState::Stopped, agent_service_state(scm));
    fake.answer("LoadState=loaded\nActiveState=active\n");
    EXPECT_EQ(ServiceState::Running, agent_service_state(scm));
    std::unique_ptr<ServiceHandle> h;
    ASSERT_EQ(0u, open_agent_service(scm, 0x34, h));
    EXPECT_EQ(0u, h->start());
    EXPECT_EQ(0u, h->control_stop());
    fake.fail("Failed to stop corvalinth-agent.service: Access denied\n");
    EXPECT_EQ(5u, h->control_stop());
    // Each state reading takes two calls: LoadState when opening, ActiveState when querying. The
    // third open adds one LoadState line, then come one start and two stops. With --no-block
    // systemctl returns once the job is queued, so waiting is left to the caller's polling.
    EXPECT_EQ("show --no-pager --property=LoadState corvalinth-agent.service\n"
              "show --no-pager --property=ActiveState corvalinth-agent.service\n"
              "show --no-pager --property=LoadState corvalinth-agent.service\n"
              "show --no-pager --property=ActiveState corvalinth-agent.service\n"
              "show --no-pager --property=LoadState corvalinth-agent.service\n"
              "start --no-block --no-ask-password corvalinth-agent.service\n"
              "stop --no-block --no-ask-password corvalinth-agent.service\n"
              "stop --no-block --no-ask-password corvalinth-agent.service\n",
              fake.calls());
}

TEST(SystemdServiceManager, MissingUnitIsNotInstalled) {
    FakeSystemctl fake;
    // The unit also reads as inactive here, which alone would mean Stopped; LoadState has to be
    // looked at first.
    fake.answer("LoadState=not-found\nActiveState=inactive\n");
    SystemdServiceManager scm(fake.program());
    EXPECT_EQ(ServiceState::NotInstalled, agent_service_state(scm));
    FakeClock clock;
    std::unique_ptr<ServiceHandle> h;
    EXPECT_EQ(1060u, open_agent_service(scm, 0x34, h));
    // An empty program path means there is no systemctl to ask, so the state is Unknown rather
    // than NotInstalled.
    SystemdServiceManager absent("");
    EXPECT_EQ(ServiceState::Unknown, agent_service_state(absent));
}
