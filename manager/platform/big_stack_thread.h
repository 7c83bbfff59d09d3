#pragma once
/* A short-lived thread with a stack of a chosen size, joined before returning. */
#include <cstddef>
#include <functional>

namespace corvmgr {

/* Runs fn on a new thread with a stack of nStackBytes and waits for it. Returns false, without
 * running fn, when the thread cannot be created. */
bool run_on_thread_with_stack(std::size_t nStackBytes, const std::function<void()> &fn);

} // namespace corvmgr
