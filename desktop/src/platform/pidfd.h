#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace veltraxon_desktop_lib::platform {

// Process file descriptors (Linux 5.3 and later): a handle on one process that can neither outlive
// nor be confused with a later process of the same id. Called through syscall() because the C
// library's header does not declare them for C++.
inline int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

inline int pidfd_send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

}  // namespace veltraxon_desktop_lib::platform
