#include "platform/child_handle.h"

#include "platform/pidfd.h"

#include <cerrno>
#include <csignal>

namespace veltraxon_desktop_lib::platform {

ChildHandle::ChildHandle(pid_t pid, std::shared_ptr<const UniqueFd> pidfd, UniqueFd stdin_write)
    : pid_(pid), pidfd_(std::move(pidfd)), stdin_write_(std::move(stdin_write)) {}

std::error_code ChildHandle::kill() const {
  if (pidfd_send_signal(pidfd_->get(), SIGKILL) != 0) return {errno, std::system_category()};
  return {};
}

}  // namespace veltraxon_desktop_lib::platform
