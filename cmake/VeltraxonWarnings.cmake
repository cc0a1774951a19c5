# Warnings for the project's own targets. Generated and third-party code is not held to them.
function(veltraxon_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)
  # The instrumented -O1 code of a sanitized build makes GCC 12 see null dereferences and
  # uninitialised reads in inlined standard library code (std::regex, std::function) that the
  # normal build of the same sources does not report; the normal build keeps both warnings.
  if(VELTRAXON_SANITIZE)
    target_compile_options(${target} PRIVATE -Wno-null-dereference -Wno-maybe-uninitialized)
  endif()
  if(VELTRAXON_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
