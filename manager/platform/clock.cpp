/*
 * Reads and sleeps on the standard library's clocks; time comes from the monotonic one.
 */
#include "clock.h"

#include <thread>

namespace corvmgr {

std::chrono::steady_clock::time_point SystemClock::now() {
    return std::chrono::steady_clock::now();
}

void SystemClock::sleep_for(std::chrono::milliseconds duration) {
    std::this_thread::sleep_for(duration);
}

} // namespace corvmgr
