// The sanitizers read these at start-up, before the environment's *SAN_OPTIONS (which still
// override them). A report ends the program with a failing status: ThreadSanitizer's exit status
// after a report, AddressSanitizer's and UndefinedBehaviorSanitizer's abort at the first one.

extern "C" {

const char* __tsan_default_options() { return "second_deadlock_stack=1:exitcode=66"; }

// Only proven false positives of libraries that are not instrumented belong here, each with its
// proof.
//
// spdlog's registry is a function-local static of libspdlog.so (registry::instance()). The C++
// runtime constructs it once under its initialisation guard; every later call takes the guard's
// fast path, an acquire load inside the uninstrumented library, which the sanitizer does not see.
// When a test's helper thread is the first of the process to log, the registry's construction
// there (its default logger among it) looks unordered with the main thread's next log line.
const char* __tsan_default_suppressions() { return "race:spdlog::details::registry::registry\n"; }

const char* __asan_default_options() {
  return "detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1";
}

const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

}  // extern "C"
