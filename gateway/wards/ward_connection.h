#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host_lookup_pool.h"
#include "link_log.h"
#include "veltraxon/mav/ground_station.h"
#include "veltraxon/mav/system.h"

namespace veltraxon::gateway {

// One ward's MAVLink link: its connection URL in the shared core and the vehicle bound to it.
//
// States: new (nothing added), searching (URL added, no vehicle bound), bound with the link up,
// bound with the link down. add() moves new to searching; bind() moves searching (or bound) to
// bound; the core moves a bound vehicle between up and down; disconnect() (and the destructor)
// returns to new. Nothing here waits: the ward's link keeper drives these steps as the library
// tells it of changes (LinkKeeper).
//
// Only a vehicle that is connected and was heard on this ward's own connection is offered for
// binding, so a vehicle that vanished is not bound again at once after a link loss, and two wards
// on different links never share a vehicle of the same system id. A ward that takes any autopilot
// binds whichever one is heard next after a loss. Every binding of a library system other than the
// one bound before counts up the binding generation, by which the capability holders know that what
// they made for the old one no longer applies; the vehicle generation counts up only when it is
// another vehicle: a link whose device went away and was opened again (reopen_if_closed) brings the
// vehicle of the same system id back as a new library system, but as the same vehicle.
//
// The host name of a URL is looked up on the gateway's host look-up pool before the URL goes to the
// core, so no call here waits for it. A ward has at most one look-up under way: its next attempts
// wait on for it, and an answer is used once.
//
// Lock order: capability holders (TelemetryInfo, WardActions, WardMission, MissionImporter) take
// their own mutex before this one; this class never calls back into them, and it calls into the
// library (which may wait for its callback thread) without its own lock held.
class WardConnection {
 public:
  static constexpr std::chrono::milliseconds kDefaultRetryInterval{2000};
  // A ward whose attempts keep failing logs the first failure, then at most one per this interval.
  static constexpr std::chrono::seconds kRetryLogInterval{60};

  enum class AddStatus {
    kAdded,      // the URL is in the core (now or before)
    kRefused,    // the core refused the URL, or its host name could not be looked up
    kLookingUp,  // the URL's host name is being looked up; on_change follows the answer
  };

  enum class LinkState {
    kNone,  // no vehicle bound yet
    kDown,  // a vehicle is bound and reports not connected
    kUp,    // a vehicle is bound and reports connected
  };

  // Called from a library (or host look-up) thread, possibly once more after disconnect(); must not
  // wait.
  using ChangeNotice = std::function<void()>;

  // The one core every ward shares, speaking as a ground station.
  static std::shared_ptr<veltraxon::mav::GroundStation> create_shared_core();

  // Throws std::invalid_argument("connection URL cannot be empty") for an empty URL. An expected
  // system id binds only an autopilot with exactly that id (compared as a 32-bit number, so 257
  // never matches); without one the first autopilot heard on the link is bound.
  // host_lookups must outlive the connection.
  WardConnection(std::shared_ptr<veltraxon::mav::GroundStation> ground_station, HostLookupPool& host_lookups,
                 std::string connection_url, std::optional<std::uint32_t> expected_system_id);
  ~WardConnection();

  WardConnection(const WardConnection&) = delete;
  WardConnection& operator=(const WardConnection&) = delete;

  // The vehicle bound now and the binding generation: 0 before the first binding, then counted up
  // each time a vehicle other than the bound one is bound.
  struct Binding {
    std::shared_ptr<veltraxon::mav::System> system;
    std::uint64_t generation = 0;
  };

  // Hands the URL to the core unless it is there already. From then on, until disconnect(),
  // on_change is called whenever the systems heard on this connection change and whenever the
  // bound vehicle's link goes up or down. A URL whose host name must be looked up answers
  // kLookingUp and calls on_change once the answer is in; the next add() uses it. A failure is
  // logged unless log_failure is false.
  AddStatus add(const ChangeNotice& on_change, bool log_failure = true);
  // A vehicle this ward may bind now: an autopilot (never a ground station or other equipment on
  // the link), connected, heard on this connection, and of the expected system id if there is
  // one. Null when there is none, or nothing has been added.
  std::shared_ptr<veltraxon::mav::System> find_vehicle() const;
  // Every system heard on this connection so far, in the order they were first heard; empty when
  // nothing has been added.
  std::vector<HeardSystem> heard_systems() const;
  // Binds the vehicle (logging "connected to ..."); true when it replaces another vehicle.
  bool bind(const std::shared_ptr<veltraxon::mav::System>& system);
  // When the library says the added connection closed by itself (its device went away), takes it
  // out of the core so that the next add() opens the URL again, and returns true. The vehicle stays
  // bound, its link down.
  bool reopen_if_closed();
  // Drops the vehicle and releases the connection (its port or device) in the core.
  void disconnect();

  bool is_added() const;
  bool is_connected() const;
  LinkState link_state() const;
  std::shared_ptr<veltraxon::mav::System> get_system() const;
  Binding binding() const;
  std::uint64_t binding_generation() const;
  // 0 before the first binding, then counted up each time another vehicle is bound.
  std::uint64_t vehicle_generation() const;
  std::shared_ptr<veltraxon::mav::GroundStation> get_ground_station() const;

  // What the gateway has told its clients of this link: the link keeper marks it announced
  // right after LINK_CONNECTED and not announced as soon as it sees the link down. Each
  // announcement has a number of its own.
  void set_link_announced(bool announced);
  // The number of the current announcement while the link is announced and up; empty otherwise.
  std::optional<std::uint64_t> announced_link() const;

  std::string get_connection_url() const;
  static std::string validate_connection_url(const std::string& connection_url);

 private:
  // The library's systems of this connection; none before it is added.
  std::vector<std::shared_ptr<veltraxon::mav::System>> systems_heard() const;
  // The URL with its host name replaced by the address the resolver gave; the URL itself when it
  // names no host to look up; empty (logged) when the look-up failed or is still running.
  std::optional<std::string> with_looked_up_host(const std::string& url, bool& looking_up, bool log_failure);

  const std::string connection_url_;
  const std::shared_ptr<veltraxon::mav::GroundStation> ground_station_;
  HostLookupPool& host_lookups_;
  const std::optional<std::uint32_t> expected_system_id_;
  // Held while the URL is handed to or taken from the core, so that add() and disconnect() never
  // both do it; a host look-up is never waited for under it.
  std::mutex add_mutex_;
  mutable std::mutex mutex_;
  std::shared_ptr<veltraxon::mav::System> system_;
  std::uint64_t binding_generation_ = 0;
  std::uint64_t vehicle_generation_ = 0;
  // The connection was opened again after its device went away.
  bool reopened_ = false;
  std::optional<veltraxon::mav::System::IsConnectedHandle> link_watch_;
  bool connection_added_ = false;
  veltraxon::mav::ConnectionHandle connection_handle_;
  std::optional<veltraxon::mav::GroundStation::NewSystemHandle> systems_watch_;
  ChangeNotice on_change_;
  // A look-up of the URL's host waiting or under way, or answered and not used yet.
  std::shared_ptr<HostLookup> host_lookup_;
  std::atomic<bool> link_announced_{false};
  std::atomic<std::uint64_t> link_announcements_{0};
};

}  // namespace veltraxon::gateway
