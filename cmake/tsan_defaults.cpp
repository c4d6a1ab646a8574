// Linked into every program of the ThreadSanitizer build (LEXARO_TSAN).
#include <stdlib.h>

// Read before TSAN_OPTIONS. The third-party libraries are built without ThreadSanitizer, which sees
// them only through the C library functions it intercepts (memcpy, free, strlen, the pthread calls);
// their own memory they order with futexes and atomics it cannot see, so their accesses through
// those functions read as races with each other. Those accesses are left out; the libraries' locks,
// threads and atomics still order ours, and every access our own code makes is checked.
// tests/tsan.supp then needs no line naming a library, which would also hide our code where the
// library calls it.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the name ThreadSanitizer looks for.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }

// JavaScriptCore's concurrent collector stops threads with a signal and waits for each to answer,
// while ThreadSanitizer holds a signal back until its thread calls into it: a thread spinning on
// one of JavaScriptCore's own locks never does, and a window test hung in 2 to 4 of 30 runs at load
// (none of 60 without it). Set before main, while one thread runs; a value already in the
// environment is kept.
[[gnu::constructor]] static void no_concurrent_collector() { setenv("JSC_useConcurrentGC", "0", 0); }
