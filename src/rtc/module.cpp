/* The module's table: its own definitions of the interface, which stay hidden inside it. */
#include "rtc_module.h"

extern "C" __attribute__((visibility("default"))) const CorvRtcInterface *CorvRtc_Interface(void) {
#define CORV_RTC_ENTRY_OF(ret, name, params, args) &name,
    static const CorvRtcInterface table = {CORV_RTC_FUNCTIONS(CORV_RTC_ENTRY_OF)};
#undef CORV_RTC_ENTRY_OF
    return &table;
}
