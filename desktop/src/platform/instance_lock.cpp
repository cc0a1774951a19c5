#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>

#include "platform/os_error.h"

namespace veltraxon_desktop_lib::platform {

namespace {

std::optional<pid_t> read_holder(int fd) {
  char text[32] = {};
  const ssize_t count = ::pread(fd, text, sizeof text - 1, 0);
  if (count <= 0) return std::nullopt;
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text, text + count, pid);
  if (error != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

Result<InstanceLock, InstanceLock::NotTaken> InstanceLock::acquire(const std::filesystem::path& path) {
  using Acquired = Result<InstanceLock, NotTaken>;
  std::error_code made;
  std::filesystem::create_directories(path.parent_path(), made);
  if (made) return Acquired::failure(NotTaken{false, std::nullopt, os_error_text(made)});
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return Acquired::failure(NotTaken{false, std::nullopt, os_error_text(errno)});
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    if (error == EWOULDBLOCK) return Acquired::failure(NotTaken{true, read_holder(fd.get()), {}});
    return Acquired::failure(NotTaken{false, std::nullopt, os_error_text(error)});
  }
  // The holder's id, for the message of a start that finds it running.
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.get(), 0) != 0 || ::pwrite(fd.get(), pid.data(), pid.size(), 0) < 0) {
    // The lock holds all the same; only the id in the message of a second start is missing.
  }
  return Acquired::success(InstanceLock(std::move(fd)));
}

}  // namespace veltraxon_desktop_lib::platform
