/*
 * Runs the simulated vehicle as a child process and turns its output into a growing list of JSON
 * events. A reader thread appends each parsed line and wakes the waiters, which search the list
 * from a given index, so an event that came before the wait can still count. Control commands go
 * to the child's input, and their replies come back through the same list, matched by id. The
 * mutex covers the list alone, so starting, stopping and sending commands belong to one thread.
 */
#include "support/sim_vehicle.h"

#include <stdexcept>

namespace veltraxon::test_support {

SimVehicle::SimVehicle(int port, std::vector<std::string> args) : port_(port), args_(std::move(args)) {
  start();
}

SimVehicle::~SimVehicle() { stop(); }

void SimVehicle::start() {
  if (process_) return;
  std::vector<std::string> argv{"node", std::string(VELTRAXON_SOURCE_DIR) + "/tests/sim/vehicle.mjs", "--port",
                                std::to_string(port_)};
  argv.insert(argv.end(), args_.begin(), args_.end());
  process_ = std::make_unique<ChildProcess>(argv);
  // Events of an earlier run stay in the list, so the search begins after them; otherwise an old
  // "ready" would pass for this start.
  const std::size_t first = event_count();
  reader_ = std::jthread([this, process = process_.get()] { read_lines(*process); });
  // A "fatal" event ends the wait too, so a failed start need not last the full 20 seconds.
  const auto ready = wait_for(
      [](const Json& e) { return e.value("event", "") == "ready" || e.value("event", "") == "fatal"; },
      std::chrono::seconds(20), first);
  if (!ready || ready->value("event", "") != "ready") {
    stop();
    throw std::runtime_error("simulated vehicle did not start");
  }
}

void SimVehicle::stop() {
  if (!process_) return;
  process_->kill();  // its end of the pipe closes, so the reader sees the end of the output
  // The reader uses the process object until it returns, so it is joined before that object is
  // destroyed.
  if (reader_.joinable()) reader_.join();
  process_.reset();
}

void SimVehicle::read_lines(ChildProcess& process) {
  for (;;) {
    const auto line = process.read_line(std::chrono::seconds(1));
    if (!line) {
      // No line can mean a quiet second or the end of the output; at_end() tells them apart.
      if (process.at_end()) return;
      continue;
    }
    auto parsed = Json::parse(*line, nullptr, false);
    if (parsed.is_discarded()) continue;  // only JSON lines are events
    {
      const std::lock_guard lock(mutex_);
      events_.push_back(std::move(parsed));
    }
    signal_.notify_all();
  }
}

std::size_t SimVehicle::event_count() const {
  const std::lock_guard lock(mutex_);
  return events_.size();
}

std::vector<SimVehicle::Json> SimVehicle::events(std::size_t from) const {
  const std::lock_guard lock(mutex_);
  return {events_.begin() + static_cast<std::ptrdiff_t>(std::min(from, events_.size())), events_.end()};
}

std::vector<SimVehicle::Json> SimVehicle::seen(const Predicate& match) const {
  std::vector<Json> out;
  for (auto& e : events()) {
    if (match(e)) out.push_back(std::move(e));
  }
  return out;
}

std::optional<SimVehicle::Json> SimVehicle::wait_for(const Predicate& match, std::chrono::milliseconds timeout,
                                                     std::size_t from) const {
  std::unique_lock lock(mutex_);
  // Keeps its place across wake-ups, so each event is tested once. After a timeout, events that
  // arrived meanwhile are still checked before giving up. The predicate runs with the mutex held,
  // so it must not call methods that lock it.
  std::size_t next = from;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    for (; next < events_.size(); ++next) {
      if (match(events_[next])) return events_[next];
    }
    if (signal_.wait_until(lock, deadline) == std::cv_status::timeout && next == events_.size()) {
      return std::nullopt;
    }
  }
}

std::optional<SimVehicle::Json> SimVehicle::wait_for_command(int command, std::chrono::milliseconds timeout,
                                                             std::size_t from) const {
  return wait_for(
      [command](const Json& e) { return e.value("event", "") == "command" && e.value("command", -1) == command; },
      timeout, from);
}

std::optional<SimVehicle::Json> SimVehicle::wait_for_rx(const std::string& msg, const Predicate& fields,
                                                        std::chrono::milliseconds timeout) const {
  return wait_for(
      [&](const Json& e) { return e.value("event", "") == "rx" && e.value("msg", "") == msg && fields(e.at("fields")); },
      timeout);
}

std::vector<SimVehicle::Json> SimVehicle::received(const std::string& msg) const {
  return seen([&](const Json& e) { return e.value("event", "") == "rx" && e.value("msg", "") == msg; });
}

SimVehicle::Json SimVehicle::control(Json command) {
  if (!process_) throw std::runtime_error("the simulated vehicle is not running");
  const int id = ++next_id_;
  command["id"] = id;
  // Taken before the write, so that a quick reply is not missed.
  const std::size_t from = event_count();
  process_->write(command.dump() + "\n");
  const auto reply = wait_for(
      [id](const Json& e) {
        const auto it = e.find("id");
        return it != e.end() && it->is_number_integer() && it->get<int>() == id;
      },
      std::chrono::seconds(10), from);
  if (!reply) throw std::runtime_error("no reply from the simulated vehicle to " + command.dump());
  return *reply;
}

SimVehicle::Json SimVehicle::state() { return control({{"cmd", "state"}}).at("state"); }

void SimVehicle::fault(const std::string& name, bool on, std::vector<int> commands) {
  Json command{{"cmd", "fault"}, {"name", name}, {"on", on}};
  if (!commands.empty()) command["commands"] = commands;
  control(command);
}

bool SimVehicle::wait_for_state(const Predicate& match, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Each poll is a control() round trip, which can itself wait 10 seconds and throw, so the call
  // may outlast its timeout.
  while (std::chrono::steady_clock::now() < deadline) {
    if (match(state())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace veltraxon::test_support
