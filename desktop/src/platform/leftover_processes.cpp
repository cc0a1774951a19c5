#include "platform/leftover_processes.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <string>

#include "platform/pidfd.h"
#include "platform/unique_fd.h"

namespace veltraxon_desktop_lib::platform {

namespace {

// The canonical form of `path`, as the kernel shows a process's executable and working directory.
std::string canonical_text(const std::filesystem::path& path) {
  std::error_code error;
  const auto canonical = std::filesystem::weakly_canonical(path, error);
  return (error ? path : canonical).native();
}

// Whether the link `link` of /proc/<pid> names `wanted`, or `wanted` removed since.
bool links_to(const std::string& process_dir, const char* link, const std::string& wanted) {
  std::error_code error;
  const auto target = std::filesystem::read_symlink(process_dir + link, error);
  if (error) return false;
  return target.native() == wanted || target.native() == wanted + " (deleted)";
}

struct Target {
  pid_t pid;
  UniqueFd pidfd;
};

// Waits until every target has ended or `limit` has passed, and sorts them accordingly.
EndedProcesses wait_ended(std::vector<Target> targets, std::chrono::milliseconds limit) {
  EndedProcesses result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!targets.empty()) {
    std::vector<pollfd> watched;
    for (const Target& target : targets) watched.push_back({target.pidfd.get(), POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int ready = ::poll(watched.data(), watched.size(), static_cast<int>(std::max<long long>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // A pidfd turns readable once its process has ended.
    for (std::size_t i = watched.size(); i-- > 0;) {
      if (watched[i].revents == 0) continue;
      result.ended.push_back(targets[i].pid);
      targets.erase(targets.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (const Target& target : targets) result.not_ended.push_back(target.pid);
  std::sort(result.ended.begin(), result.ended.end());
  return result;
}

}  // namespace

EndedProcesses end_processes_running(const std::filesystem::path& executable, const std::filesystem::path& work_dir,
                                     std::chrono::milliseconds limit) {
  const std::string exe = canonical_text(executable);
  const std::string cwd = canonical_text(work_dir);
  const pid_t self = ::getpid();

  std::vector<Target> targets;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().native();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    const std::string process_dir = "/proc/" + name;
    if (pid == self || !links_to(process_dir, "/exe", exe)) continue;

    // Checked again through a pidfd taken first: while the process it names is still alive after
    // the checks, the id cannot have passed to another process in between.
    UniqueFd pidfd(pidfd_open(pid));
    if (!pidfd.valid()) continue;
    if (!links_to(process_dir, "/exe", exe) || !links_to(process_dir, "/cwd", cwd)) continue;
    if (pidfd_send_signal(pidfd.get(), 0) != 0) continue;
    if (pidfd_send_signal(pidfd.get(), SIGKILL) != 0) continue;
    targets.push_back({pid, std::move(pidfd)});
  }
  return wait_ended(std::move(targets), limit);
}

}  // namespace veltraxon_desktop_lib::platform
