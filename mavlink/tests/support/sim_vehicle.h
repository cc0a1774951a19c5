#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "child_process.h"

namespace veltraxon::mav::test {

// The simulated vehicle (tests/sim/vehicle.mjs, on node-mavlink) as a child process: command-line
// options in, JSON events out, JSON control lines in.
class SimVehicle {
public:
    // Starts it sending to 127.0.0.1:port and waits for its "ready" line.
    SimVehicle(std::uint16_t port, const std::vector<std::string>& extra_args = {});
    ~SimVehicle();
    SimVehicle(const SimVehicle&) = delete;
    SimVehicle& operator=(const SimVehicle&) = delete;

    // The first event (seen before or arriving within the timeout) that matches.
    std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& match,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Every event that arrived so far and matches.
    std::vector<nlohmann::json> seen(const std::function<bool(const nlohmann::json&)>& match);
    // A received message of that name whose fields match.
    std::optional<nlohmann::json> wait_for_rx(const std::string& msg,
                                              const std::function<bool(const nlohmann::json&)>& fields,
                                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
    std::vector<nlohmann::json> received(const std::string& msg);
    void fault(const std::string& name, bool on);
    // The vehicle's own view ("state" object of a query).
    nlohmann::json state();

private:
    void pump(std::chrono::milliseconds timeout);

    std::unique_ptr<ChildProcess> process_;
    std::vector<nlohmann::json> events_;
    int next_query_{0};
};

// A UDP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_udp_port();

}  // namespace veltraxon::mav::test
