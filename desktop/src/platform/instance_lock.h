#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/unique_fd.h"
#include "result.h"

namespace veltraxon_desktop_lib::platform {

// One running instance per user, by a lock on a file in the app data folder. The session bus keeps
// the program to one instance where there is one; this lock holds where there is none. The lock
// goes with the process, however it ends, and the file holds the process id of its holder.
class InstanceLock {
 public:
  // Why the lock was not taken: another process holds it (with that process's id, when the file
  // names one), or the file could not be opened or locked (`error`, the system's text).
  struct NotTaken {
    bool held_elsewhere = false;
    std::optional<pid_t> holder;
    std::string error;
  };

  // Takes the lock at `path`; the file is made 0600, and its folder when missing.
  static Result<InstanceLock, NotTaken> acquire(const std::filesystem::path& path);

  InstanceLock(InstanceLock&&) noexcept = default;
  InstanceLock& operator=(InstanceLock&&) noexcept = default;

 private:
  explicit InstanceLock(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace veltraxon_desktop_lib::platform
