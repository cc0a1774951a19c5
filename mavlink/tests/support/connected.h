/*
 * Puts a ground station and a simulated vehicle on one UDP port for a test. The station listens
 * before the vehicle starts, so the vehicle's first messages have a receiver. Construction then
 * blocks until an autopilot is found on that link, and throws if any step fails, so a finished
 * object has system set.
 */
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.h"
#include "support/free_port.h"
#include "support/sim_vehicle.h"
#include "veltraxon/mav/ground_station.h"

namespace veltraxon::mav::test {

using test_support::free_udp_port;
using test_support::SimVehicle;

// A ground station on udp://:port with the simulated vehicle connected to it.
struct Connected {
    explicit Connected(std::uint16_t udp_port, const std::vector<std::string>& sim_args = {})
        : port(udp_port), station(GroundStation::Configuration(ComponentType::GroundStation))
    {
        auto [result, h] = station.add_any_connection_with_handle("udp://:" + std::to_string(port));
        if (result != ConnectionResult::Success) {
            throw std::runtime_error("cannot listen on udp port " + std::to_string(port));
        }
        handle = h;
        sim = std::make_unique<SimVehicle>(port, sim_args);
        auto found = station.first_autopilot(3.0, handle);
        if (!found) {
            throw std::runtime_error("no autopilot within 3 s");
        }
        system = *found;
    }

    std::uint16_t port;
    GroundStation station;
    ConnectionHandle handle;
    // Declared after station, so it is destroyed first and the vehicle gets its quit line while
    // the station still exists.
    std::unique_ptr<SimVehicle> sim;
    std::shared_ptr<System> system;
};

}  // namespace veltraxon::mav::test
