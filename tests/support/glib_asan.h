/*
 * For test programs that start GLib (through GStreamer): include in exactly one source file.
 *
 * GLib's library constructor keeps a 16 KiB block for the life of the process. GLib is built
 * without frame pointers, so the sanitizer's fast unwinder records that block as allocated by
 * g_malloc and nothing else, which no suppression can tell from a real leak through GLib. The
 * slower unwinder sees the constructor (_dl_init), and tests/support/lsan.supp sets that one
 * aside. It walks the DWARF tables at every allocation and every release, frame by frame: sixteen
 * frames reach every entry of the suppressions (the deepest sit about ten below malloc; at five they
 * no longer match), where the default thirty made GStreamer's deep stacks cost half the time of the
 * data-channel tests. ASAN_OPTIONS in the environment still overrides this default.
 */
#ifndef CORV_TEST_GLIB_ASAN_H
#define CORV_TEST_GLIB_ASAN_H

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options() {
    return "fast_unwind_on_malloc=0:malloc_context_size=16";
}
#endif

#endif /* CORV_TEST_GLIB_ASAN_H */
