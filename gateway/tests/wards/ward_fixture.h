#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "wait_for.h"
#include "wards/mission_importer.h"
#include "wards/telemetry.h"
#include "wards/ward_actions.h"
#include "wards/ward_connection.h"
#include "wards/ward_mission.h"
#include "wards/ward_pool.h"

namespace veltraxon::gateway::test_rig {

inline std::string udp_url(int port) { return "udp://:" + std::to_string(port); }

// What an action answers, waited for here: call(done) starts it.
template <typename Call>
WardActions::Result answer(Call call) {
  const auto answered = std::make_shared<std::promise<WardActions::Result>>();
  auto result = answered->get_future();
  call([answered](WardActions::Result r) { answered->set_value(r); });
  return result.get();
}

// Adds the connection's URL and binds the first matching vehicle heard on it within the timeout,
// as the link keeper would on the library's notice.
inline bool bind_vehicle(WardConnection& connection,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  if (connection.add([] {}) != WardConnection::AddStatus::kAdded) return false;
  std::shared_ptr<veltraxon::mav::System> vehicle;
  if (!wait_for([&] { return (vehicle = connection.find_vehicle()) != nullptr; }, timeout)) return false;
  connection.bind(vehicle);
  return true;
}

// A ward's link, telemetry and actions on a UDP link of its own core (or a shared one), with a
// pool thread for the work that runs on its strand.
struct LinkedWard {
  explicit LinkedWard(int port, std::optional<std::uint32_t> system_id = 1,
                      std::shared_ptr<veltraxon::mav::GroundStation> shared_core = nullptr)
      : core(shared_core ? std::move(shared_core) : WardConnection::create_shared_core()),
        connection(core, host_lookups, udp_url(port), system_id) {}

  // Binds the vehicle and waits for its first position.
  bool connect_and_wait_for_position() {
    if (!bind_vehicle(connection)) return false;
    return wait_for([this] { return std::isfinite(telemetry.get_position().latitude_deg); }, std::chrono::seconds(10));
  }

  WardPool pool{1};  // first: outlives everything that posts to it
  WardPool::Strand strand = pool.make_strand();
  std::shared_ptr<veltraxon::mav::GroundStation> core;
  HostLookupPool host_lookups;
  WardConnection connection;
  TelemetryInfo telemetry{connection};
  WardActions actions{connection};
};

// All of one ward's objects as the ward registry builds them, taken down in reverse order.
struct TestWard : LinkedWard {
  using LinkedWard::LinkedWard;

  WardMission mission{connection, strand};
  MissionImporter importer{connection};
};

}  // namespace veltraxon::gateway::test_rig
