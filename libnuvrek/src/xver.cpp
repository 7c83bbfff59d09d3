/*
 * Joins the version macros into string literals at compile time, so both returned pointers stay
 * valid for the whole run.
 */
#include "xver.h"

#include "xstd.h"

const char *Nuvrek_Version(void) {
    return XSTD_STRINGIFY(XVERSION_MAJOR) "." XSTD_STRINGIFY(XVERSION_MINOR) " build " XSTD_STRINGIFY(
        XVERSION_BUILD) " (" XVERSION_DATE ")";
}

const char *Nuvrek_VersionShort(void) {
    return XSTD_STRINGIFY(XVERSION_MAJOR) "." XSTD_STRINGIFY(XVERSION_MINOR) "." XSTD_STRINGIFY(
        XVERSION_BUILD);
}
