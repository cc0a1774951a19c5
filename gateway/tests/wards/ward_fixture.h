#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "wards/mission_importer.h"
#include "wards/telemetry.h"
#include "wards/ward_actions.h"
#include "wards/ward_connection.h"
#include "wards/ward_mission.h"

namespace veltraxon::gateway::test_rig {

inline std::string udp_url(int port) { return "udp://:" + std::to_string(port); }

// Polls until the condition holds or the timeout passes; the last answer.
template <typename Condition>
bool wait_until(Condition condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// A ward's link, telemetry and actions on a UDP link of its own core (or a shared one).
struct LinkedWard {
  explicit LinkedWard(int port, std::optional<std::uint32_t> system_id = 1,
                      std::shared_ptr<veltraxon::mav::GroundStation> shared_core = nullptr)
      : core(shared_core ? std::move(shared_core) : WardConnection::create_shared_core()),
        connection(core, udp_url(port), system_id) {}

  // Binds the vehicle and waits for its first position.
  bool connect_and_wait_for_position() {
    if (connection.connect() != WardConnection::kConnected) return false;
    return wait_until([this] { return std::isfinite(telemetry.get_position().latitude_deg); },
                      std::chrono::seconds(10));
  }

  std::shared_ptr<veltraxon::mav::GroundStation> core;
  WardConnection connection;
  TelemetryInfo telemetry{connection};
  WardActions actions{connection};
};

// All of one ward's objects as the ward manager builds them, taken down in reverse order.
struct TestWard : LinkedWard {
  using LinkedWard::LinkedWard;

  WardMission mission{connection};
  MissionImporter importer{connection};
};

}  // namespace veltraxon::gateway::test_rig
