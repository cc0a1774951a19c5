/*
 * Runs a node script as a child process and lets tests drive and watch it through two pipes. A
 * reader thread parses the lines the child prints and appends them to one list guarded by a mutex;
 * the waiting methods scan that list and sleep on a condition variable until more arrives. A
 * control line carries an id, and its reply is the event with the same id. Events stay in the list
 * across stop() and start(), so a caller that wants only new ones takes event_count() before
 * acting and passes it as `from`.
 */
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace veltraxon::gateway::testing {

// A UDP port on 127.0.0.1 that was free a moment ago.
inline int free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname then writes the chosen number into address.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free UDP port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// The simulated PX4 vehicle of tests/sim, run as a child process that sends to 127.0.0.1:port.
// Every JSON line it prints is kept, in order; tests wait for the events they expect. Control
// commands go to its standard input.
class SimVehicle {
 public:
  using Json = nlohmann::json;
  using Predicate = std::function<bool(const Json&)>;

  // args: further command-line options of the vehicle ("--sysid", "2", "--fault", "deny:400", ...).
  explicit SimVehicle(int port, std::vector<std::string> args = {}) : port_(port), args_(std::move(args)) {
    start();
  }
  ~SimVehicle() { stop(); }

  // A copy would kill the same process and close the same descriptor a second time.
  SimVehicle(const SimVehicle&) = delete;
  SimVehicle& operator=(const SimVehicle&) = delete;

  // Starts the process (again) and waits for its ready line.
  void start() {
    if (pid_ > 0) return;
    int to_child[2];
    int from_child[2];
    // Close-on-exec keeps the raw pipe ends out of child processes. The two descriptors made by
    // dup2 below don't inherit the flag, so the vehicle keeps just its standard input and output.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);

    std::vector<std::string> args{"node", std::string(VELTRAXON_SOURCE_DIR) + "/tests/sim/vehicle.mjs",
                                  "--port", std::to_string(port_)};
    args.insert(args.end(), args_.begin(), args_.end());
    std::vector<char*> argv;
    // argv points into the strings of args, so args must stay unchanged until the spawn call has
    // returned.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);

    const int rc = ::posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    if (rc != 0) {
      ::close(to_child[1]);
      ::close(from_child[0]);
      // A failed spawn leaves pid_ unspecified, and stop() would signal any value above 0.
      pid_ = -1;
      throw std::runtime_error("cannot start node");
    }
    stdin_fd_ = to_child[1];
    // Taken before the reader starts, so that after a restart the ready line of the previous run,
    // still in events_, is not mistaken for the new one.
    const std::size_t first = event_count();
    // The thread owns this descriptor: read_lines closes it when the output ends.
    reader_ = std::jthread([this, fd = from_child[0]] { read_lines(fd); });
    // A fatal event also ends the wait, so a vehicle that gives up is noticed at once and not
    // after 20 s.
    const auto ready = wait_for(
        [](const Json& e) { return e.value("event", "") == "ready" || e.value("event", "") == "fatal"; },
        std::chrono::seconds(20), first);
    if (!ready || ready->value("event", "") != "ready") {
      throw std::runtime_error("simulated vehicle did not start");
    }
  }

  // Ends the process (the vehicle vanishes from the link) and waits for it.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    ::close(stdin_fd_);
    stdin_fd_ = -1;
    // Joined only after the kill: the reader leaves its loop when the child's end of the pipe
    // closes, which ends its blocking read.
    if (reader_.joinable()) reader_.join();
  }

  std::size_t event_count() const {
    const std::lock_guard lock(mutex_);
    return events_.size();
  }

  std::vector<Json> events(std::size_t from = 0) const {
    const std::lock_guard lock(mutex_);
    // The clamp makes an index past the end give an empty list: from 5 with 3 events starts at 3.
    return {events_.begin() + static_cast<std::ptrdiff_t>(std::min(from, events_.size())), events_.end()};
  }

  // The first event at or after index `from` that matches, waiting up to the timeout.
  std::optional<Json> wait_for(const Predicate& match, std::chrono::milliseconds timeout,
                               std::size_t from = 0) const {
    std::unique_lock lock(mutex_);
    std::size_t next = from;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      for (; next < events_.size(); ++next) {
        // The predicate runs with mutex_ held, so it must not call back into methods that lock it,
        // such as event_count() or events().
        if (match(events_[next])) return events_[next];
      }
      // A timeout gives up only when no unseen event is left; one that arrived just as time ran
      // out is still tested by another pass.
      if (signal_.wait_until(lock, deadline) == std::cv_status::timeout && next == events_.size()) {
        return std::nullopt;
      }
    }
  }

  // A command received from the ground station (COMMAND_LONG or COMMAND_INT), by MAV_CMD number.
  std::optional<Json> wait_for_command(int command, std::chrono::milliseconds timeout,
                                       std::size_t from = 0) const {
    return wait_for(
        [command](const Json& e) {
          return e.value("event", "") == "command" && e.value("command", -1) == command;
        },
        timeout, from);
  }

  // Sends one control line and returns the vehicle's reply to it.
  Json control(Json command) {
    // Ids start at 1 and go on counting across restarts, so a reply kept from an earlier run can't
    // match a new command.
    const int id = ++next_id_;
    command["id"] = id;
    // Taken before the write, because the reply may arrive before wait_for is entered.
    const std::size_t from = event_count();
    const std::string line = command.dump() + "\n";
    if (::write(stdin_fd_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      throw std::runtime_error("cannot write to the simulated vehicle");
    }
    // Events without an id read as 0, which no command uses.
    const auto reply = wait_for([id](const Json& e) { return e.value("id", 0) == id; },
                                std::chrono::seconds(10), from);
    if (!reply) throw std::runtime_error("no reply from the simulated vehicle");
    return *reply;
  }

  Json state() { return control({{"cmd", "state"}}).at("state"); }

  void fault(const std::string& name, bool on, std::vector<int> commands = {}) {
    Json command{{"cmd", "fault"}, {"name", name}, {"on", on}};
    // Left out when empty; {400} is sent as "commands":[400].
    if (!commands.empty()) command["commands"] = commands;
    control(command);
  }

  // Polls the vehicle's state until the predicate holds.
  bool wait_for_state(const Predicate& match, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Checked only between polls; a timeout of zero returns false without asking the vehicle.
    while (std::chrono::steady_clock::now() < deadline) {
      if (match(state())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  int port() const { return port_; }

 private:
  void read_lines(int fd) {
    std::string buffer;
    char chunk[4096];
    while (true) {
      const ssize_t n = ::read(fd, chunk, sizeof(chunk));
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      std::size_t end;
      // One read may bring several lines or part of one. An unfinished tail stays in buffer until
      // a later read completes it.
      while ((end = buffer.find('\n')) != std::string::npos) {
        auto parsed = Json::parse(buffer.substr(0, end), nullptr, false);
        buffer.erase(0, end + 1);
        // Parsing was told not to throw, so output that isn't JSON comes back as discarded and is
        // skipped.
        if (parsed.is_discarded()) continue;
        {
          const std::lock_guard lock(mutex_);
          events_.push_back(std::move(parsed));
        }
        signal_.notify_all();
      }
    }
    ::close(fd);
  }

  int port_;
  std::vector<std::string> args_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int next_id_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable signal_;
  std::vector<Json> events_;
  // Declared last, so it is destroyed, and joined, before the list, mutex and condition variable
  // its thread uses.
  std::jthread reader_;
};

}  // namespace veltraxon::gateway::testing
