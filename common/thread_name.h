#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace veltraxon {

// Names the calling thread, as `top -H`, /proc/<pid>/task/*/comm and debuggers show it. The kernel
// keeps 15 bytes of a name; a longer one is cut there.
inline void name_this_thread(std::string_view name) {
  constexpr std::size_t kKernelLimit = 15;
  const std::string kept(name.substr(0, kKernelLimit));
  ::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace veltraxon
