#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "veltraxon/mav/ground_station.h"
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
// wards on different links never share a vehicle of the same system id. A ward that takes any
// autopilot binds whichever one is heard next after a loss; every binding of a vehicle other than
// the one bound before counts up the binding generation, by which the capability holders know that
// what they made for the old vehicle no longer applies.
//
// Nothing slow runs under the mutex: the host name of a URL is looked up by the C library's
// asynchronous resolver before the URL goes to the core, and connect() waits for that answer and
// for the vehicle without any lock, giving up at once on a stop. So every getter answers at once,
// whatever the resolver or the vehicle does.
//
// Lock order: capability holders (TelemetryInfo, WardActions, WardMission, MissionImporter) take
// their own mutex before this one; this class never calls back into them.
class WardConnection {
 public:
  static constexpr std::chrono::milliseconds kDefaultRetryInterval{2000};
  static constexpr double kAutopilotDiscoveryTimeoutS = 3.0;
  // connect_with_retry logs a failed attempt at most this often (the first one always).
  static constexpr std::chrono::seconds kRetryLogInterval{60};
  // How long one connect() waits for the resolver; a look-up still running then is taken up again
  // by the next attempt instead of being asked anew.
  static constexpr double kNameLookupWaitS = 3.0;

  // connect() status.
  static constexpr int kConnected = 0;
  // The core refused the URL, or its host name could not be looked up (yet).
  static constexpr int kConnectionRefused = 1;
  static constexpr int kNoVehicle = 2;

  // link_state() values.
  static constexpr int kLinkNone = 0;
  static constexpr int kLinkDown = 1;
  static constexpr int kLinkUp = 2;

  // The one core every ward shares, speaking as a ground station.
  static std::shared_ptr<veltraxon::mav::GroundStation> create_shared_core();

  // Throws std::invalid_argument("connection URL cannot be empty") for an empty URL. An expected
  // system id binds only a vehicle with exactly that id (compared as a 32-bit number, so 257 never
  // matches); without one the first autopilot heard on the link is bound.
  WardConnection(std::shared_ptr<veltraxon::mav::GroundStation> ground_station, std::string connection_url,
                 std::optional<std::uint32_t> expected_system_id);
  ~WardConnection();

  WardConnection(const WardConnection&) = delete;
  WardConnection& operator=(const WardConnection&) = delete;

  // The vehicle bound now and the binding generation: 0 before the first binding, then counted up
  // each time a vehicle other than the bound one is bound.
  struct Binding {
    std::shared_ptr<veltraxon::mav::System> system;
    std::uint64_t generation = 0;
  };

  // kConnected, kConnectionRefused (the core refused the URL or its host was not looked up) or
  // kNoVehicle (nothing matching appeared within the discovery time, or a stop came first). The
  // URL is added once and kept across link losses. A failure is logged unless log_failure is false.
  int connect(std::stop_token stop = {}, bool log_failure = true);
  // Calls connect() until it binds a vehicle (true) or a stop is requested (false), sleeping the
  // interval between attempts in slices of at most 100 ms. The first failed attempt is logged
  // (its failure and "retrying connection to ..."), then at most one per kRetryLogInterval.
  bool connect_with_retry(std::stop_token stop, std::chrono::milliseconds interval);
  void disconnect();

  bool is_connected() const;
  int link_state() const;
  std::shared_ptr<veltraxon::mav::System> get_system() const;
  Binding binding() const;
  std::uint64_t binding_generation() const;
  std::shared_ptr<veltraxon::mav::GroundStation> get_ground_station() const;

  // What the gateway has told its clients of this link: the reconnect loop marks it announced
  // right after LINK_CONNECTED and not announced as soon as it sees the link down. Each
  // announcement has a number of its own.
  void set_link_announced(bool announced);
  // The number of the current announcement while the link is announced and up; empty otherwise.
  std::optional<std::uint64_t> announced_link() const;

  // A connected vehicle heard on this ward's connection whose system id equals the id.
  std::optional<std::shared_ptr<veltraxon::mav::System>> find_system(std::uint32_t system_id) const;
  // find_system, else waits up to the discovery time (or a stop) for the core to announce one.
  std::optional<std::shared_ptr<veltraxon::mav::System>> wait_for_system(std::uint32_t system_id,
                                                                         std::stop_token stop = {});

  // Throws std::logic_error before a successful connect().
  veltraxon::mav::System::IsConnectedHandle subscribe_connection_state(
      const veltraxon::mav::System::IsConnectedCallback& callback);
  void unsubscribe_connection_state(veltraxon::mav::System::IsConnectedHandle handle);

  std::string get_connection_url() const;
  void set_connection_url(std::string connection_url);
  static std::string validate_connection_url(const std::string& connection_url);

 private:
  struct HostLookup;

  std::optional<veltraxon::mav::ConnectionHandle> added_connection() const;
  // The URL with its host name replaced by the address the resolver gave; the URL itself when it
  // names no host to look up; empty (logged) when the look-up failed or is still running.
  std::optional<std::string> with_looked_up_host(const std::string& url,
                                                 const std::stop_token& stop, bool log_failure);
  // A connected vehicle of this connection: the expected system id, else any autopilot.
  std::optional<std::shared_ptr<veltraxon::mav::System>> find_vehicle(
      veltraxon::mav::ConnectionHandle connection, std::optional<std::uint32_t> system_id) const;
  std::optional<std::shared_ptr<veltraxon::mav::System>> wait_for_vehicle(
      veltraxon::mav::ConnectionHandle connection, std::optional<std::uint32_t> system_id,
      const std::stop_token& stop);
  void drop_connection_state_handles_locked();

  std::string connection_url_;
  const std::shared_ptr<veltraxon::mav::GroundStation> ground_station_;
  // Held only while the URL is handed to the core (no look-up then), so that connect() and
  // disconnect() never both add or remove it.
  std::mutex add_mutex_;
  mutable std::mutex mutex_;
  std::shared_ptr<veltraxon::mav::System> system_;
  std::uint64_t binding_generation_ = 0;
  const std::optional<std::uint32_t> expected_system_id_;
  std::vector<veltraxon::mav::System::IsConnectedHandle> connection_state_handles_;
  bool connection_added_ = false;
  veltraxon::mav::ConnectionHandle connection_handle_;
  // A look-up of the URL's host still running, taken up by the next connect().
  std::shared_ptr<HostLookup> host_lookup_;
  std::atomic<bool> link_announced_{false};
  std::atomic<std::uint64_t> link_announcements_{0};
};

}  // namespace veltraxon::gateway
