# A sanitized build: a tree of its own (the Makefile's `tsan` and `sanitize` targets make one below
# the build folder) in which everything of ours is compiled and linked with the sanitizer, so the
# libraries the test programs link are instrumented once and shared by all of them. Only the
# target veltraxon_sanitized_tests is built there, and only the tests labelled "sanitized" run.
#
#   thread   ThreadSanitizer
#   address  AddressSanitizer with UndefinedBehaviorSanitizer
set(VELTRAXON_SANITIZE "" CACHE STRING "Build with a sanitizer: thread, or address (with undefined behaviour)")
set_property(CACHE VELTRAXON_SANITIZE PROPERTY STRINGS "" thread address)

if(VELTRAXON_SANITIZE STREQUAL "thread")
  set(veltraxon_sanitizer_flags -fsanitize=thread)
  # Asio's fenced blocks use atomic_thread_fence, which ThreadSanitizer does not model; its
  # scheduler's own locking orders the handlers without them, and is what the sanitizer then sees.
  add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  set(VELTRAXON_SANITIZER_REPORT "WARNING: ThreadSanitizer|ERROR: ThreadSanitizer")
elseif(VELTRAXON_SANITIZE STREQUAL "address")
  set(veltraxon_sanitizer_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
  set(VELTRAXON_SANITIZER_REPORT "ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:")
elseif(NOT VELTRAXON_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELTRAXON_SANITIZE is '${VELTRAXON_SANITIZE}'; it may be thread, address or empty")
endif()
# A sanitized test fails on any report, whatever its own verdict: by the exit status the sanitizer
# gives the program (tests/support/sanitizer_options.cpp) and by the report's text, which is seen
# even when the report comes from a thread after the verdict, or from a child process.

if(VELTRAXON_SANITIZE)
  # -O1 and line tables only: the instrumented code builds quickly and its reports name lines.
  set(CMAKE_C_FLAGS_RELEASE "-O1 -g1 -DNDEBUG")
  set(CMAKE_CXX_FLAGS_RELEASE "-O1 -g1 -DNDEBUG")
  add_compile_options(${veltraxon_sanitizer_flags} -fno-omit-frame-pointer)
  add_link_options(${veltraxon_sanitizer_flags})
endif()
