/*
 * Turns a child's two output pipes and its pidfd into one ordered queue of events. The constructor
 * starts a thread that runs pump_child, which polls the descriptors, has a LineReader per pipe cut
 * the bytes into lines, and pushes into the channel that next() receives from. That thread holds a
 * raw pointer to the heap-allocated State, so moving a ChildEvents does not disturb it. The poll
 * has no timeout; teardown ends it by writing to the wake eventfd.
 */
#include "platform/child_events.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>
#include <thread>

#include "platform/channel.h"
#include "platform/os_error.h"

namespace veltraxon_desktop_lib::platform {

namespace {

// A line longer than this is delivered in pieces rather than held in memory without bound.
constexpr std::size_t kMaxLine = 1 << 20;

// Splits one pipe's bytes into lines.
class LineReader {
 public:
  LineReader(UniqueFd fd, ChildEvent::Kind kind) : fd_(std::move(fd)), kind_(kind) {}

  bool open() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  // Reads what is there and pushes every complete line; at end of file the rest as a last line.
  void read_available(Channel<ChildEvent>& events) {
    std::array<char, 8192> chunk;
    const ssize_t n = ::read(fd_.get(), chunk.data(), chunk.size());
    if (n < 0) {
      // Neither is a failure: the descriptor stays open and the next poll reports it again. Other
      // errors close the reader, so the pump can still go on to the child's end.
      if (errno == EINTR || errno == EAGAIN) return;
      events.push(ChildEvent{ChildEvent::Kind::Error, "failed to read the child's output: " + os_error_text(errno), {}, {}});
      fd_.reset();
      return;
    }
    if (n == 0) {
      if (!pending_.empty()) push_line(events, std::move(pending_));
      pending_.clear();
      fd_.reset();
      return;
    }
    // A read can end in the middle of a line, so the tail stays in pending_: "ab\ncd" pushes "ab"
    // and keeps "cd" for the next read.
    pending_.append(chunk.data(), static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
      std::size_t end = nl;
      // Without end > start, an empty line at the start of the buffer would look at the byte
      // before it.
      if (end > start && pending_[end - 1] == '\r') --end;
      push_line(events, pending_.substr(start, end - start));
      start = nl + 1;
    }
    pending_.erase(0, start);
    while (pending_.size() >= kMaxLine) {
      push_line(events, pending_.substr(0, kMaxLine));
      pending_.erase(0, kMaxLine);
    }
  }

 private:
  void push_line(Channel<ChildEvent>& events, std::string line) {
    events.push(ChildEvent{kind_, std::move(line), {}, {}});
  }

  UniqueFd fd_;
  ChildEvent::Kind kind_;
  std::string pending_;
};

// Lines first, then the end: the child's exit is noted when its pidfd turns readable, but it is
// reported only once both pipes have reached end of file.
void pump_child(std::stop_token stop, LineReader out, LineReader err, std::shared_ptr<const UniqueFd> pidfd,
                const UniqueFd& wake, Channel<ChildEvent>& events) {
  bool exited = false;
  while (!stop.stop_requested() && (out.open() || err.open() || !exited)) {
    std::array<pollfd, 4> fds{};
    nfds_t count = 0;
    // The wake descriptor takes slot 0, so index 0 can mean "not polled this round" for the other
    // three.
    fds[count++] = pollfd{wake.get(), POLLIN, 0};
    const nfds_t out_at = out.open() ? count : 0;
    if (out.open()) fds[count++] = pollfd{out.fd(), POLLIN, 0};
    const nfds_t err_at = err.open() ? count : 0;
    if (err.open()) fds[count++] = pollfd{err.fd(), POLLIN, 0};
    const nfds_t pid_at = exited ? 0 : count;
    if (!exited) fds[count++] = pollfd{pidfd->get(), POLLIN, 0};

    if (::poll(fds.data(), count, -1) < 0) {
      if (errno == EINTR) continue;
      events.push(ChildEvent{ChildEvent::Kind::Error, "failed to wait for the child: " + os_error_text(errno), {}, {}});
      break;
    }
    if (fds[0].revents != 0) break;  // the receiver is going away
    if (out_at != 0 && fds[out_at].revents != 0) out.read_available(events);
    if (err_at != 0 && fds[err_at].revents != 0) err.read_available(events);
    // An ended process keeps its pidfd readable. Once noted it is left out of the poll set, or the
    // loop would spin while the pipes are still open.
    if (pid_at != 0 && fds[pid_at].revents != 0) exited = true;
  }
  if (exited) {
    siginfo_t info{};
    // This reaps the child; it has already ended, so the call does not block. si_status is the
    // exit code for CLD_EXITED and the signal number otherwise.
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd->get()), &info, WEXITED) == 0) {
      ChildEvent end{ChildEvent::Kind::Terminated, {}, {}, {}};
      if (info.si_code == CLD_EXITED) {
        end.exit_code = info.si_status;
      } else {
        end.signal = info.si_status;
      }
      events.push(std::move(end));
    } else {
      events.push(ChildEvent{ChildEvent::Kind::Error, "failed to wait for the child: " + os_error_text(errno), {}, {}});
    }
  }
  // Each way out of the loop arrives here, so a receiver is not left waiting after an error.
  events.close();
}

}  // namespace

// Members are destroyed in reverse order: the jthread goes first and joins, while the channel and
// the eventfd it uses still exist. Keep thread last.
struct ChildEvents::State {
  Channel<ChildEvent> events;
  UniqueFd wake{::eventfd(0, EFD_CLOEXEC)};
  std::jthread thread;

  ~State() {
    thread.request_stop();
    const std::uint64_t one = 1;
    if (wake.valid()) {
      [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
    }
  }
};

ChildEvents::ChildEvents(UniqueFd stdout_read, UniqueFd stderr_read, std::shared_ptr<const UniqueFd> pidfd)
    : state_(std::make_unique<State>()) {
  state_->thread = std::jthread([state = state_.get(), out = LineReader(std::move(stdout_read), ChildEvent::Kind::Stdout),
                                 err = LineReader(std::move(stderr_read), ChildEvent::Kind::Stderr),
                                 pidfd = std::move(pidfd)](std::stop_token stop) mutable {
    pump_child(stop, std::move(out), std::move(err), std::move(pidfd), state->wake, state->events);
  });
}

// Defaulted here because destroying the unique_ptr needs the complete State.
ChildEvents::ChildEvents(ChildEvents&&) noexcept = default;
ChildEvents& ChildEvents::operator=(ChildEvents&&) noexcept = default;
ChildEvents::~ChildEvents() = default;

std::optional<ChildEvent> ChildEvents::next(std::stop_token stop) { return state_->events.receive(stop); }

}  // namespace veltraxon_desktop_lib::platform
