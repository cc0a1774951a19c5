#include "platform/child_command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/os_error.h"
#include "platform/pidfd.h"

extern char** environ;

namespace veltraxon_desktop_lib::platform {

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attributes_); }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

}  // namespace

Result<SpawnedChild> ChildCommand::spawn() const {
  const auto fail = [](int errnum) { return Result<SpawnedChild>::failure(os_error_text(errnum)); };

  auto in = make_pipe();
  if (!in) return fail(errno);
  auto out = make_pipe();
  if (!out) return fail(errno);
  auto err = make_pipe();
  if (!err) return fail(errno);

  SpawnActions actions;
  ::posix_spawn_file_actions_adddup2(actions.get(), in->read.get(), 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), 1);
  ::posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), 2);
  // The child gets its three streams and nothing else of this program: no socket, no file of the
  // web view, no end of another pipe, whether or not it was opened close-on-exec.
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
  if (current_dir_) ::posix_spawn_file_actions_addchdir_np(actions.get(), current_dir_->c_str());

  // The child starts with every signal at its default action and none blocked, whatever the
  // threads of this program have set up.
  SpawnAttributes attributes;
  sigset_t all;
  sigset_t none;
  ::sigfillset(&all);
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(attributes.get(), &all);
  ::posix_spawnattr_setsigmask(attributes.get(), &none);
  ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  const std::string prefix = env_name_ ? *env_name_ + "=" : std::string();
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    if (env_name_ && std::strncmp(*entry, prefix.c_str(), prefix.size()) == 0) continue;
    envp.push_back(*entry);
  }
  if (env_name_) {
    env_entries.push_back(prefix + env_value_);
    envp.push_back(env_entries.back().data());
  }
  envp.push_back(nullptr);

  std::string program = program_.native();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv, envp.data());
  if (rc != 0) return fail(rc);

  auto pidfd = std::make_shared<UniqueFd>(pidfd_open(pid));
  if (!pidfd->valid()) {
    // Without a pidfd the child could be neither killed safely nor watched: do not leave it behind.
    const int errnum = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(errnum);
  }
  ::fcntl(out->read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err->read.get(), F_SETFL, O_NONBLOCK);

  ChildHandle handle(pid, pidfd, std::move(in->write));
  ChildEvents events(std::move(out->read), std::move(err->read), std::move(pidfd));
  return Result<SpawnedChild>::success(SpawnedChild{std::move(events), std::move(handle)});
}

}  // namespace veltraxon_desktop_lib::platform
