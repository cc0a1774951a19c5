#include "platform/child_command.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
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

// Everything the child needs between fork and exec, prepared before the fork: there it may only
// make async-signal-safe calls, and must not allocate.
struct ChildPlan {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* dir;       // nullptr: the parent's
  int streams[3];        // what becomes descriptors 0, 1 and 2
  int report;            // where a failure's errno goes; closed by a successful exec
  pid_t parent;
};

[[noreturn]] void fail_in_child(int report, int errnum) {
  [[maybe_unused]] const auto ignored = ::write(report, &errnum, sizeof errnum);
  ::_exit(127);
}

[[noreturn]] void exec_child(const ChildPlan& plan) {
  // The kernel kills the child when the thread that forked it ends, so the gateway ends with the
  // program however the program ends, kill -9 included.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_in_child(plan.report, errno);
  // The program ended before the request took hold: no signal would come any more.
  if (::getppid() != plan.parent) ::_exit(127);

  for (int target = 0; target < 3; ++target) {
    const int source = plan.streams[target];
    // A pipe end that already has its number only loses close-on-exec.
    const int done = source == target ? ::fcntl(target, F_SETFD, 0) : ::dup2(source, target);
    if (done < 0) fail_in_child(plan.report, errno);
  }
  // The child gets its three streams and nothing else of this program: no socket, no file of the
  // web view, no end of another pipe, whether or not it was opened close-on-exec. The report pipe
  // closes with the rest at the exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail_in_child(plan.report, errno);
  if (plan.dir != nullptr && ::chdir(plan.dir) != 0) fail_in_child(plan.report, errno);

  // Every signal at its default action and none blocked, whatever this program had set up. The
  // parent blocked them all around the fork, so none of its handlers runs here.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &default_action, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  ::execve(plan.program, plan.argv, plan.envp);
  fail_in_child(plan.report, errno);
}

// Forks with every signal blocked on the calling thread, so that no handler of this program runs
// in the child before it has reset them; the parent's mask is put back at once.
pid_t fork_quietly() {
  sigset_t all;
  sigset_t saved;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &saved);
  const pid_t pid = ::fork();
  const int errnum = errno;
  if (pid != 0) ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  errno = errnum;
  return pid;
}

// The environment a child gets: ours, with `name` set to `value` when a name is given. Holds the
// strings its pointers point into.
class ChildEnvironment {
 public:
  ChildEnvironment(const std::optional<std::string>& name, const std::string& value) {
    const std::string prefix = name ? *name + "=" : std::string();
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (name && std::strncmp(*entry, prefix.c_str(), prefix.size()) == 0) continue;
      pointers_.push_back(*entry);
    }
    if (name) {
      added_ = prefix + value;
      pointers_.push_back(added_.data());
    }
    pointers_.push_back(nullptr);
  }
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  char** pointers() { return pointers_.data(); }

 private:
  std::string added_;
  std::vector<char*> pointers_;
};

// Once the child has been forked: the report pipe reads end of file once the exec has closed the
// child's end, or the errno of the step that failed. A failed child has been waited for; nothing
// is left behind either when the outcome cannot be read.
std::optional<int> exec_failure(pid_t pid, int report) {
  int errnum = 0;
  ssize_t got = 0;
  do {
    got = ::read(report, &errnum, sizeof errnum);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    // Whether the exec succeeded is unknown: do not leave a child behind that nobody holds.
    const int read_error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return read_error;
  }
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return got == static_cast<ssize_t>(sizeof errnum) ? errnum : EIO;
  }
  return std::nullopt;
}

}  // namespace

Result<SpawnedChild> ChildCommand::spawn() const {
  const auto fail = [](int errnum) { return Result<SpawnedChild>::failure(os_error_text(errnum)); };

  auto in = make_pipe();
  if (!in) return fail(errno);
  auto out = make_pipe();
  if (!out) return fail(errno);
  auto err = make_pipe();
  if (!err) return fail(errno);
  // Made last, so that its numbers are above those of the streams' pipes.
  auto report = make_pipe();
  if (!report) return fail(errno);

  ChildEnvironment environment(env_name_, env_value_);

  std::string program = program_.native();
  char* argv[] = {program.data(), nullptr};
  const ChildPlan plan{program.c_str(),
                       argv,
                       environment.pointers(),
                       current_dir_ ? current_dir_->c_str() : nullptr,
                       {in->read.get(), out->write.get(), err->write.get()},
                       report->write.get(),
                       ::getpid()};

  const pid_t pid = fork_quietly();
  if (pid < 0) return fail(errno);
  if (pid == 0) exec_child(plan);

  report->write.reset();
  if (const auto errnum = exec_failure(pid, report->read.get())) return fail(*errnum);

  auto pidfd = std::make_shared<UniqueFd>(pidfd_open(pid));
  if (!pidfd->valid()) {
    // Without a pidfd the child could be neither killed safely nor watched: do not leave it behind.
    const int open_error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return fail(open_error);
  }
  ::fcntl(out->read.get(), F_SETFL, O_NONBLOCK);
  ::fcntl(err->read.get(), F_SETFL, O_NONBLOCK);

  ChildHandle handle(pid, pidfd, std::move(in->write));
  ChildEvents events(std::move(out->read), std::move(err->read), std::move(pidfd));
  return Result<SpawnedChild>::success(SpawnedChild{std::move(events), std::move(handle)});
}

}  // namespace veltraxon_desktop_lib::platform
