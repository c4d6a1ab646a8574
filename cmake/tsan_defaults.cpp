// Linked into every program of the ThreadSanitizer build (LEXARO_TSAN), before TSAN_OPTIONS.
// The third-party libraries are built without ThreadSanitizer, which sees them only through the C
// library functions it intercepts (memcpy, free, strlen, the pthread calls); their own memory and
// locks they keep with futexes and atomics it cannot see, so their accesses through those functions
// read as races with each other. Those accesses are left out; the libraries' locks, threads and
// atomics still order ours, and every access our own code makes is checked. tests/tsan.supp then
// needs no line naming a library, which would also hide our code where the library calls it.
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }
