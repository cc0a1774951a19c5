#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace veltraxon::test_support {

// The simulated PX4 vehicle of tests/sim (vehicle.mjs, on node-mavlink), run as a child process
// that sends to 127.0.0.1:port. A reader thread keeps every JSON line it prints, in order; tests
// wait for the events they expect. Control commands go to its standard input.
class SimVehicle {
 public:
  using Json = nlohmann::json;
  using Predicate = std::function<bool(const Json&)>;
  static constexpr std::chrono::milliseconds kDefaultWait{10000};

  // args: further command-line options of the vehicle ("--sysid", "2", "--fault", "deny:400", ...).
  explicit SimVehicle(int port, std::vector<std::string> args = {});
  ~SimVehicle();

  SimVehicle(const SimVehicle&) = delete;
  SimVehicle& operator=(const SimVehicle&) = delete;

  // Starts the process (again) and waits for its ready line.
  void start();
  // Ends the process at once (the vehicle vanishes from the link) and waits for it.
  void stop();

  std::size_t event_count() const;
  std::vector<Json> events(std::size_t from = 0) const;
  // Every event so far that matches.
  std::vector<Json> seen(const Predicate& match) const;

  // The first event at or after index `from` that matches, waiting up to the timeout.
  std::optional<Json> wait_for(const Predicate& match, std::chrono::milliseconds timeout = kDefaultWait,
                               std::size_t from = 0) const;
  // A command received from the ground station (COMMAND_LONG or COMMAND_INT), by MAV_CMD number.
  std::optional<Json> wait_for_command(int command, std::chrono::milliseconds timeout = kDefaultWait,
                                       std::size_t from = 0) const;
  // A received message of that name whose fields match.
  std::optional<Json> wait_for_rx(const std::string& msg, const Predicate& fields,
                                  std::chrono::milliseconds timeout = kDefaultWait) const;
  // Every received message of that name so far.
  std::vector<Json> received(const std::string& msg) const;

  // Sends one control line and returns the vehicle's reply to it.
  Json control(Json command);
  // The vehicle's own view (the "state" object of a query).
  Json state();
  void fault(const std::string& name, bool on, std::vector<int> commands = {});
  // Polls the vehicle's state until the predicate holds.
  bool wait_for_state(const Predicate& match, std::chrono::milliseconds timeout);

  int port() const { return port_; }

 private:
  void read_lines(ChildProcess& process);

  int port_;
  std::vector<std::string> args_;
  int next_id_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable signal_;
  std::vector<Json> events_;
  std::unique_ptr<ChildProcess> process_;
  std::jthread reader_;
};

}  // namespace veltraxon::test_support
