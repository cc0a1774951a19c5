#pragma once

#include <chrono>
#include <memory>
#include <system_error>

#include <sys/types.h>

#include "platform/unique_fd.h"

namespace veltraxon_desktop_lib::platform {

// A running child process as its parent holds it: it can kill the child, and it keeps the write
// end of the child's standard input open. Dropping the handle does not end the child.
class ChildHandle {
 public:
  ChildHandle(pid_t pid, std::shared_ptr<const UniqueFd> pidfd, UniqueFd stdin_write);

  pid_t pid() const { return pid_; }

  // SIGKILL. Safe after the child has ended and been reaped: the signal goes through a pidfd, so a
  // reused process id is never hit.
  std::error_code kill() const;

  // Waits up to `limit` for the child to end; true once it has (whoever reaps it).
  bool wait_exited(std::chrono::milliseconds limit) const;

 private:
  pid_t pid_;
  std::shared_ptr<const UniqueFd> pidfd_;
  UniqueFd stdin_write_;
};

}  // namespace veltraxon_desktop_lib::platform
