#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "veltraxon/mav/mavsdk.h"
#include "veltraxon/mav/system.h"

namespace veltraxon::gateway {

// One ward's MAVLink link: its connection URL in the shared core and the vehicle bound to it.
//
// States: new (nothing added), searching (URL added, no vehicle bound), bound with the link up,
// bound with the link down. connect() moves new or searching to bound; the core moves a bound
// vehicle between up and down; disconnect() (and the destructor) returns to new.
//
// Discovery only ever returns a vehicle that is connected and was heard on this ward's own
// connection, so a vehicle that vanished is not bound again at once after a link loss, and two
// wards on different links never share a vehicle of the same system id.
//
// Lock order: plugin holders (TelemetryInfo, WardActions, WardMission, MissionImporter) take their
// own mutex before this one; this class never calls back into them.
class WardConnection {
 public:
  static constexpr std::chrono::milliseconds kDefaultRetryInterval{2000};
  static constexpr double kAutopilotDiscoveryTimeoutS = 3.0;
  // connect_with_retry logs a failed attempt at most this often (the first one always).
  static constexpr std::chrono::seconds kRetryLogInterval{60};

  // connect() status.
  static constexpr int kConnected = 0;
  static constexpr int kConnectionRefused = 1;
  static constexpr int kNoVehicle = 2;

  // link_state() values.
  static constexpr int kLinkNone = 0;
  static constexpr int kLinkDown = 1;
  static constexpr int kLinkUp = 2;

  // The one core every ward shares, speaking as a ground station.
  static std::shared_ptr<veltraxon::mav::Mavsdk> create_shared_core();

  // Throws std::invalid_argument("connection URL cannot be empty") for an empty URL. An expected
  // system id binds only a vehicle with exactly that id (compared as a 32-bit number, so 257 never
  // matches); without one the first autopilot heard on the link is bound.
  WardConnection(std::shared_ptr<veltraxon::mav::Mavsdk> mavsdk, std::string connection_url,
                 std::optional<std::uint32_t> expected_system_id);
  ~WardConnection();

  WardConnection(const WardConnection&) = delete;
  WardConnection& operator=(const WardConnection&) = delete;

  // kConnected, kConnectionRefused (the core refused the URL) or kNoVehicle (nothing matching
  // appeared within the discovery time). The URL is added once and kept across link losses. A
  // failure is logged unless log_failure is false.
  int connect(bool log_failure = true);
  // Calls connect() until it binds a vehicle (true) or a stop is requested (false), sleeping the
  // interval between attempts in slices of at most 100 ms. The first failed attempt is logged
  // (its failure and "retrying connection to ..."), then at most one per kRetryLogInterval.
  bool connect_with_retry(std::stop_token stop, std::chrono::milliseconds interval);
  void disconnect();

  bool is_connected() const;
  int link_state() const;
  std::shared_ptr<veltraxon::mav::System> get_system() const;
  std::shared_ptr<veltraxon::mav::Mavsdk> get_mavsdk() const;

  // A connected vehicle heard on this ward's connection whose system id equals the id.
  std::optional<std::shared_ptr<veltraxon::mav::System>> find_system(std::uint32_t system_id) const;
  // find_system, else waits up to the discovery time for the core to announce one.
  std::optional<std::shared_ptr<veltraxon::mav::System>> wait_for_system(std::uint32_t system_id);

  // Throws std::logic_error before a successful connect().
  veltraxon::mav::System::IsConnectedHandle subscribe_connection_state(
      const veltraxon::mav::System::IsConnectedCallback& callback);
  void unsubscribe_connection_state(veltraxon::mav::System::IsConnectedHandle handle);

  std::string get_connection_url() const;
  void set_connection_url(std::string connection_url);
  static std::string validate_connection_url(const std::string& connection_url);

 private:
  std::optional<veltraxon::mav::ConnectionHandle> added_connection() const;
  void drop_connection_state_handles_locked();

  std::string connection_url_;
  const std::shared_ptr<veltraxon::mav::Mavsdk> mavsdk_;
  mutable std::mutex mutex_;
  std::shared_ptr<veltraxon::mav::System> system_;
  const std::optional<std::uint32_t> expected_system_id_;
  std::vector<veltraxon::mav::System::IsConnectedHandle> connection_state_handles_;
  bool connection_added_ = false;
  veltraxon::mav::ConnectionHandle connection_handle_;
};

}  // namespace veltraxon::gateway
