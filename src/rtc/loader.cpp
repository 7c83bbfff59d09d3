/*
 * What the programs link: the interface's functions, each forwarding to the GStreamer module once
 * it is loaded. Only creating a peer connection and installing a logger load it; before that no id
 * exists, so every other call answers as for an unknown id, and the clean-up has nothing to do.
 *
 * The module is looked for beside the program first, then where the build put it. It is never
 * unloaded: GStreamer cannot be started twice in a process.
 */
#include "rtc_module.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>

namespace {

std::atomic<const CorvRtcInterface *> g_table{nullptr};
std::atomic<rtcLogCallbackFunc> g_logger{nullptr};

std::string BesideProgram() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "";
    path[n] = '\0';
    char *slash = strrchr(path, '/');
    if (slash == nullptr) return "";
    slash[1] = '\0';
    return std::string(path) + CORV_RTC_MODULE_NAME;
}

const CorvRtcInterface *Open(const std::string &path, std::string &error) {
    if (path.empty() || access(path.c_str(), R_OK) != 0) return nullptr;
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *why = dlerror();
        error = why ? why : path;
        return nullptr;
    }
    auto entry = (const CorvRtcInterface *(*)(void))dlsym(handle, CORV_RTC_ENTRY);
    if (entry == nullptr) {
        error = path + ": no " CORV_RTC_ENTRY;
        return nullptr;
    }
    return entry();
}

const CorvRtcInterface *Load() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::string error = "not found beside the program nor at " CORV_RTC_MODULE_PATH;
        const CorvRtcInterface *table = Open(BesideProgram(), error);
        if (table == nullptr) table = Open(CORV_RTC_MODULE_PATH, error);
        if (table == nullptr) {
            std::string line = "The WebRTC module " CORV_RTC_MODULE_NAME " cannot be loaded: " + error;
            if (rtcLogCallbackFunc cb = g_logger.load())
                cb(RTC_LOG_ERROR, line.c_str());
            else
                fprintf(stderr, "%s\n", line.c_str());
        }
        g_table.store(table);
    });
    return g_table.load();
}

template <typename T> T Unloaded() {
    if constexpr (std::is_same_v<T, int>) return RTC_ERR_INVALID;
}

} // namespace

extern "C" {

void rtcInitLogger(rtcLogLevel level, rtcLogCallbackFunc cb) {
    g_logger.store(cb);
    /* Silencing a layer that never started needs no layer. */
    const CorvRtcInterface *table = level == RTC_LOG_NONE ? g_table.load() : Load();
    if (table != nullptr) table->rtcInitLogger(level, cb);
}

int rtcCreatePeerConnection(const rtcConfiguration *config) {
    const CorvRtcInterface *table = Load();
    return table != nullptr ? table->rtcCreatePeerConnection(config) : RTC_ERR_FAILURE;
}

#define CORV_RTC_FORWARD(ret, name, params, args)                                                            \
    ret name params {                                                                                        \
        const CorvRtcInterface *table = g_table.load();                                                      \
        if (table == nullptr) return Unloaded<ret>();                                                        \
        return table->name args;                                                                             \
    }
CORV_RTC_FORWARDED_FUNCTIONS(CORV_RTC_FORWARD)

} // extern "C"
