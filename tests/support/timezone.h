/*
 * Fixes the process time zone for one test: local-time results do not depend on the machine.
 * POSIX rule strings (such as "CET-1CEST,M3.5.0,M10.5.0/3") need no zone database installed.
 */
#ifndef CORV_TEST_TIMEZONE_H
#define CORV_TEST_TIMEZONE_H

#include <cstdlib>
#include <ctime>
#include <string>

namespace corv_test {

class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char *tz) {
        const char *old = getenv("TZ");
        m_had = old != nullptr;
        if (m_had) m_old = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (m_had)
            setenv("TZ", m_old.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone &) = delete;
    ScopedTimeZone &operator=(const ScopedTimeZone &) = delete;

private:
    bool m_had = false;
    std::string m_old;
};

} // namespace corv_test

#endif /* CORV_TEST_TIMEZONE_H */
