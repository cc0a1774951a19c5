#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <vector>

namespace veltraxon_desktop_lib::platform {

struct EndedProcesses {
  std::vector<pid_t> ended;        // killed, and gone within the limit
  std::vector<pid_t> not_ended;    // killed, but still there when the limit was reached
};

// Kills (SIGKILL) every other process that runs `executable` with `work_dir` as its working
// directory, and waits up to `limit` for them to be gone. Both are compared with what /proc shows
// of the process (a file or folder removed since counts too), and the signal goes through a pidfd
// opened before the checks, so a process id reused meanwhile is never hit; processes that cannot be
// looked at (another user's) are left alone.
EndedProcesses end_processes_running(const std::filesystem::path& executable, const std::filesystem::path& work_dir,
                                     std::chrono::milliseconds limit);

}  // namespace veltraxon_desktop_lib::platform
