/*
 * The layer's logger. GStreamer's debug log and GLib's messages (webrtcbin's criticals, libnice's
 * warnings) are routed into the same callback once a logger is installed, at the matching levels.
 */
#include "rtc_internal.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace corvrtc {

// Filters messages by one severity threshold and passes them to the installed callback, or to
// standard error without one. Log, the GStreamer handler and the GLib handler each settle on an
// rtcLogLevel, ask LogEnabled, format the text and end in Emit. Level and callback are separate
// atomics, so no lock is taken, and a message logged during rtcInitLogger may meet the new
// callback with the old level.
static std::atomic<int> g_level{RTC_LOG_NONE};
static std::atomic<rtcLogCallbackFunc> g_callback{nullptr};
static std::atomic<bool> g_installed{false};

// Lower numbers are more severe: at threshold 3 (warning) an error, 2, passes and info, 4, does
// not. RTC_LOG_NONE needs its own test, since 0 is within every threshold.
bool LogEnabled(rtcLogLevel level) {
    return level != RTC_LOG_NONE && (int)level <= g_level.load();
}

static void Emit(rtcLogLevel level, const char *message) {
    // Loaded once, so the pointer tested is the one called even if rtcInitLogger swaps it
    // meanwhile.
    rtcLogCallbackFunc cb = g_callback.load();
    if (cb)
        cb(level, message);
    else
        fprintf(stderr, "rtc: %s\n", message);
}

void Log(rtcLogLevel level, const char *fmt, ...) {
    if (!LogEnabled(level)) return;
    va_list ap;
    va_start(ap, fmt);
    gchar *text = g_strdup_vprintf(fmt, ap);
    va_end(ap);
    Emit(level, text);
    // The text dies here, so a callback that keeps it must copy it.
    g_free(text);
}

static rtcLogLevel FromGst(GstDebugLevel level) {
    switch (level) {
        case GST_LEVEL_ERROR:
            return RTC_LOG_ERROR;
        case GST_LEVEL_WARNING:
            return RTC_LOG_WARNING;
        case GST_LEVEL_FIXME:
        case GST_LEVEL_INFO:
            return RTC_LOG_INFO;
        case GST_LEVEL_DEBUG:
            return RTC_LOG_DEBUG;
        default:
            return RTC_LOG_VERBOSE;
    }
}

static GstDebugLevel ToGst(int level) {
    switch (level) {
        case RTC_LOG_NONE:
        // GStreamer has no fatal level, so this threshold turns its log off; GLib's fatal errors
        // still pass.
        case RTC_LOG_FATAL:
            return GST_LEVEL_NONE;
        case RTC_LOG_ERROR:
            return GST_LEVEL_ERROR;
        case RTC_LOG_WARNING:
            return GST_LEVEL_WARNING;
        case RTC_LOG_INFO:
            return GST_LEVEL_INFO;
        case RTC_LOG_DEBUG:
            return GST_LEVEL_DEBUG;
        default:
            return GST_LEVEL_TRACE;
    }
}

static void RouteGstLog(GstDebugCategory *category, GstDebugLevel level, const gchar *, const gchar *function,
                        gint line, GObject *, GstDebugMessage *message, gpointer) {
    rtcLogLevel l = FromGst(level);
    // Checked again because GStreamer categories can have thresholds of their own, above the
    // default set below.
    if (!LogEnabled(l)) return;
    gchar *text = g_strdup_printf("%s %s:%d: %s", gst_debug_category_get_name(category), function, line,
                                  gst_debug_message_get(message));
    Emit(l, text);
    g_free(text);
}

static void GlibLogHandler(const gchar *domain, GLogLevelFlags flags, const gchar *message, gpointer) {
    rtcLogLevel l = RTC_LOG_DEBUG;
    // The flags are a bit mask that may carry extra bits, so they are tested one by one, most
    // severe first.
    if (flags & G_LOG_LEVEL_ERROR)
        l = RTC_LOG_FATAL;
    else if (flags & G_LOG_LEVEL_CRITICAL)
        l = RTC_LOG_ERROR;
    else if (flags & G_LOG_LEVEL_WARNING)
        l = RTC_LOG_WARNING;
    else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO))
        l = RTC_LOG_INFO;
    if (!LogEnabled(l)) return;
    gchar *text = g_strdup_printf("%s: %s", domain ? domain : "glib", message);
    Emit(l, text);
    g_free(text);
}

} // namespace corvrtc

using namespace corvrtc;

extern "C" void rtcInitLogger(rtcLogLevel level, rtcLogCallbackFunc cb) {
    g_callback.store(cb);
    g_level.store(level < RTC_LOG_NONE ? RTC_LOG_NONE : level > RTC_LOG_VERBOSE ? RTC_LOG_VERBOSE : level);
    /* Silencing a GStreamer whose log was never routed here needs no GStreamer: starting it now (as
     * a program's clean-up would) costs its registry scan for nothing. */
    if (g_level.load() == RTC_LOG_NONE && !g_installed.load()) return;
    // GstReady may itself log a failure, which is why callback and level are stored before it.
    if (!GstReady()) return;
    // The exchange lets one caller through; registering twice would report each GStreamer message
    // twice.
    if (!g_installed.exchange(true)) {
        gst_debug_remove_log_function(gst_debug_log_default);
        gst_debug_add_log_function(RouteGstLog, nullptr, nullptr);
        g_log_set_default_handler(GlibLogHandler, nullptr);
    }
    GstDebugLevel threshold = ToGst(g_level.load());
    gst_debug_set_active(threshold != GST_LEVEL_NONE);
    gst_debug_set_default_threshold(threshold);
}
