# Warnings for the project's own targets. Generated and third-party code is not held to them.
function(veltraxon_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
    -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Wformat=2)
  if(VELTRAXON_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
