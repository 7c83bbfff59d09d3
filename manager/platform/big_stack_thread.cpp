/*
 * Runs a caller's function on a new pthread with the requested stack size; the join keeps the
 * borrowed function alive until it ends.
 */
#include "big_stack_thread.h"

#include <pthread.h>

namespace corvmgr {

static void *run_function(void *arg) {
    (*static_cast<const std::function<void()> *>(arg))();
    return nullptr;
}

bool run_on_thread_with_stack(std::size_t nStackBytes, const std::function<void()> &fn) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_t thread;
    bool ok = pthread_attr_setstacksize(&attr, nStackBytes) == 0 &&
              pthread_create(&thread, &attr, run_function, const_cast<std::function<void()> *>(&fn)) == 0;
    // Reached on success and failure alike; a created thread no longer needs the attributes.
    pthread_attr_destroy(&attr);
    if (!ok) return false;
    pthread_join(thread, nullptr);
    return true;
}

} // namespace corvmgr
