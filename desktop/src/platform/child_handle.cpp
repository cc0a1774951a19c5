/*
 * Signals a child and waits for its end through a shared pidfd. Waiting only polls and does not
 * reap, so the exit status is left for the code that calls waitid.
 */
#include "platform/child_handle.h"

#include "platform/pidfd.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace veltraxon_desktop_lib::platform {

ChildHandle::ChildHandle(pid_t pid, std::shared_ptr<const UniqueFd> pidfd, UniqueFd stdin_write)
    : pid_(pid), pidfd_(std::move(pidfd)), stdin_write_(std::move(stdin_write)) {}

std::error_code ChildHandle::kill() const {
  if (pidfd_send_signal(pidfd_->get(), SIGKILL) != 0) return {errno, std::system_category()};
  return {};
}

bool ChildHandle::wait_exited(std::chrono::milliseconds limit) const {
  // A fixed deadline means that a poll interrupted by a signal resumes with only the time left.
  // Once it has passed, poll gets 0 and merely checks.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // A pidfd turns readable when its process has ended.
    pollfd watched{pidfd_->get(), POLLIN, 0};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    const int ready = ::poll(&watched, 1, static_cast<int>(std::max<std::chrono::milliseconds::rep>(left, 0)));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

}  // namespace veltraxon_desktop_lib::platform
