/*
 * Opens a ward's link on the shared MAVLink core, finds the vehicle on it and keeps track of which
 * one is bound. add() opens the connection, find_vehicle() picks a system heard on it and bind()
 * makes that the ward's vehicle; when reopen_if_closed() has removed a dead connection, add() has
 * to be called again. add_mutex_ lets only one of add(), reopen_if_closed() and disconnect() run
 * at a time, while mutex_ guards the fields and is released before connections or subscriptions
 * are changed in the library. Where both are needed, add_mutex_ is taken first.
 */
#include "ward_connection.h"

#include <arpa/inet.h>

#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "log_text.h"

namespace veltraxon::gateway {

namespace mav = veltraxon::mav;

namespace {

// Where the host name sits in a UDP URL ("udp://host:port", "udpin://host:port"); nothing for a
// numeric address, an empty host and every other kind of URL, which the core takes as they are.
struct HostSpan {
  std::size_t begin = 0;
  std::size_t length = 0;
};

std::optional<HostSpan> host_to_look_up(const std::string& url) {
  for (const std::string_view scheme : {std::string_view("udp://"), std::string_view("udpin://")}) {
    if (!url.starts_with(scheme)) {
      continue;
    }
    const std::size_t colon = url.rfind(':');
    if (colon == std::string::npos || colon < scheme.size()) {
      return std::nullopt;
    }
    const std::string host = url.substr(scheme.size(), colon - scheme.size());
    in_addr numeric{};
    if (host.empty() || ::inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
      return std::nullopt;
    }
    return HostSpan{scheme.size(), host.size()};
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<mav::GroundStation> WardConnection::create_shared_core() {
  return std::make_shared<mav::GroundStation>(mav::GroundStation::Configuration{mav::ComponentType::GroundStation});
}

// Opens nothing; that is left to add(). An empty URL throws from here, so no such object ever
// exists. Without an expected system id, find_vehicle() accepts any autopilot.
WardConnection::WardConnection(std::shared_ptr<mav::GroundStation> ground_station, HostLookupPool& host_lookups,
                               std::string connection_url, std::optional<std::uint32_t> expected_system_id)
    : connection_url_(validate_connection_url(connection_url)),
      ground_station_(std::move(ground_station)),
      host_lookups_(host_lookups),
      expected_system_id_(expected_system_id) {}

WardConnection::~WardConnection() { disconnect(); }

std::string WardConnection::validate_connection_url(const std::string& connection_url) {
  if (connection_url.empty()) {
    throw std::invalid_argument("connection URL cannot be empty");
  }
  return connection_url;
}

std::string WardConnection::get_connection_url() const { return connection_url_; }

// Does not wait for a host look-up: kLookingUp means call again later. A failed attempt leaves
// connection_added_ false, so it can be repeated, and log_failure lets a caller that retries keep
// the log quiet.
WardConnection::AddStatus WardConnection::add(const ChangeNotice& on_change, bool log_failure) {
  const std::lock_guard adding(add_mutex_);
  {
    const std::lock_guard lock(mutex_);
    // Stored before anything else, even when the connection is already there, because
    // with_looked_up_host() and bind() take the notice from this field.
    on_change_ = on_change;
    if (connection_added_) {
      return AddStatus::kAdded;
    }
  }
  // Tells the two empty answers below apart: a look-up still under way, or one that failed.
  bool looking_up = false;
  const auto address_url = with_looked_up_host(connection_url_, looking_up, log_failure);
  if (!address_url) {
    return looking_up ? AddStatus::kLookingUp : AddStatus::kRefused;
  }
  const auto [result, handle] =
      ground_station_->add_any_connection_with_handle(*address_url, mav::ForwardingOption::ForwardingOff);
  if (result != mav::ConnectionResult::Success) {
    if (log_failure) {
      spdlog::error("{}", add_failure_error(connection_url_, result));
    }
    return AddStatus::kRefused;
  }
  // Watched from the moment it is added, so that a vehicle heard at once is not missed.
  const auto watch = ground_station_->subscribe_on_new_system(handle, on_change);
  // The handle, the flag and the watch are set under one lock, so whoever sees connection_added_
  // true also finds the handle that goes with it.
  const std::lock_guard lock(mutex_);
  connection_handle_ = handle;
  connection_added_ = true;
  systems_watch_ = watch;
  return AddStatus::kAdded;
}

// Returns the URL with its host replaced by an address, or the URL itself if there is nothing to
// look up. Empty means not yet (looking_up set) or failed. The pending request stays in
// host_lookup_ between attempts, so repeated calls do not queue it again.
std::optional<std::string> WardConnection::with_looked_up_host(const std::string& url, bool& looking_up,
                                                               bool log_failure) {
  const auto span = host_to_look_up(url);
  if (!span) {
    return url;
  }
  // add_mutex_ is held: no other attempt, and no disconnect, runs meanwhile.
  std::shared_ptr<HostLookup> lookup;
  ChangeNotice on_answer;
  {
    const std::lock_guard lock(mutex_);
    lookup = host_lookup_;
    on_answer = on_change_;
  }
  if (!lookup) {
    // Queued without mutex_, which the publishing loop takes.
    lookup = host_lookups_.look_up(url.substr(span->begin, span->length), std::move(on_answer));
    const std::lock_guard lock(mutex_);
    host_lookup_ = lookup;
  }
  const auto answer = lookup->answer();
  if (!answer) {
    looking_up = true;
    return std::nullopt;
  }
  {
    // An answer is used once: the next attempt asks the resolver again.
    const std::lock_guard lock(mutex_);
    host_lookup_.reset();
  }
  if (answer->address.empty()) {
    if (log_failure) {
      spdlog::error("failed to look up the host of {}: {}", log_text(url), log_text(answer->error));
    }
    return std::nullopt;
  }
  return url.substr(0, span->begin) + answer->address + url.substr(span->begin + span->length);
}

// Copies the handle under mutex_ and asks the core after letting go of it. Empty as long as no
// connection is added.
std::vector<std::shared_ptr<mav::System>> WardConnection::systems_heard() const {
  std::optional<mav::ConnectionHandle> connection;
  {
    const std::lock_guard lock(mutex_);
    if (connection_added_) {
      connection = connection_handle_;
    }
  }
  if (!connection) {
    return {};
  }
  return ground_station_->systems(*connection);
}

// Picks the first match in the library's order, so with several autopilots on a link and no
// expected id, that order decides. It binds nothing; the caller passes the result to bind().
std::shared_ptr<mav::System> WardConnection::find_vehicle() const {
  for (const auto& system : systems_heard()) {
    if (!system || !system->is_connected() || !system->has_autopilot()) {
      continue;
    }
    if (!expected_system_id_ || static_cast<std::uint32_t>(system->get_system_id()) == *expected_system_id_) {
      return system;
    }
  }
  return nullptr;
}

// Unlike find_vehicle(), this also lists systems that are disconnected or have no autopilot.
std::vector<HeardSystem> WardConnection::heard_systems() const {
  std::vector<HeardSystem> heard;
  for (const auto& system : systems_heard()) {
    if (system) {
      heard.push_back({system->get_system_id(), system->role(), system->is_connected()});
    }
  }
  return heard;
}

// system must not be null. Returns true only when another vehicle replaces a bound one. A first
// bind raises both generations and returns false; the same id as a new library object after a
// reopening raises only the binding generation and returns false; a different id raises both and
// returns true. Without a reopening, a new library object counts as another vehicle even if its id
// is the same.
bool WardConnection::bind(const std::shared_ptr<mav::System>& system) {
  std::shared_ptr<mav::System> old_system;
  std::optional<mav::System::IsConnectedHandle> old_watch;
  bool other_vehicle = false;
  bool watch_wanted = false;
  ChangeNotice notice;
  {
    const std::lock_guard lock(mutex_);
    if (system_ != system) {
      // A device opened again brings its vehicle back as a new library system.
      const bool same_vehicle =
          system_ != nullptr && reopened_ && system_->get_system_id() == system->get_system_id();
      other_vehicle = system_ != nullptr && !same_vehicle;
      if (!same_vehicle) {
        ++vehicle_generation_;
      }
      old_system = std::exchange(system_, system);
      old_watch = std::exchange(link_watch_, std::nullopt);
      ++binding_generation_;
      watch_wanted = true;
      notice = on_change_;
    }
    // Cleared by every bind, so a reopening excuses a new library object only once.
    reopened_ = false;
  }
  // The library is called without the mutex: an unsubscribe may wait for the callback thread.
  if (old_system && old_watch) {
    old_system->unsubscribe_is_connected(*old_watch);
  }
  if (watch_wanted && notice) {
    // The callback holds its own copy of the notice and not this, so it does not reach into the
    // connection's fields.
    const auto watch = system->subscribe_is_connected([notice](bool) { notice(); });
    std::optional<mav::System::IsConnectedHandle> stale;
    {
      const std::lock_guard lock(mutex_);
      // mutex_ was released while subscribing, so another bind() or a disconnect() may have come
      // in between. Storing the watch regardless could tie it to the wrong system or overwrite a
      // handle that is still needed to unsubscribe.
      if (system_ == system && !link_watch_) {
        link_watch_ = watch;
      } else {
        stale = watch;  // replaced or dropped meanwhile
      }
    }
    if (stale) {
      system->unsubscribe_is_connected(*stale);
    }
  }
  spdlog::info("connected to {} (system_id={})", log_text(connection_url_),
               static_cast<unsigned>(system->get_system_id()));
  return other_vehicle;
}

// True means the dead connection was removed and add() has to open it again. system_ stays bound
// on purpose: bind() compares its id with that of the system that comes back.
bool WardConnection::reopen_if_closed() {
  const std::lock_guard adding(add_mutex_);
  std::optional<mav::ConnectionHandle> connection;
  std::optional<mav::GroundStation::NewSystemHandle> systems_watch;
  {
    const std::lock_guard lock(mutex_);
    if (!connection_added_) {
      return false;
    }
    connection = connection_handle_;
  }
  if (ground_station_->is_connection_open(*connection)) {
    return false;
  }
  {
    // The flag is cleared before the connection is removed, so that later calls of systems_heard()
    // no longer pick up its handle.
    const std::lock_guard lock(mutex_);
    connection_added_ = false;
    systems_watch = std::exchange(systems_watch_, std::nullopt);
    reopened_ = true;
  }
  spdlog::warn("the device of {} went away; opening it again", log_text(connection_url_));
  if (systems_watch) {
    ground_station_->unsubscribe_on_new_system(*connection, *systems_watch);
  }
  ground_station_->remove_connection(*connection);
  return true;
}

// Takes everything out of the fields under mutex_, then ends it in the library without that lock.
// A second call finds the fields empty, so the destructor may follow an explicit call. The
// generations stay as they are, so a VehicleCapability keeps the object it has already made until
// a new bind.
void WardConnection::disconnect() {
  const std::lock_guard adding(add_mutex_);
  std::shared_ptr<mav::System> system;
  std::optional<mav::System::IsConnectedHandle> link_watch;
  std::optional<mav::ConnectionHandle> connection;
  std::optional<mav::GroundStation::NewSystemHandle> systems_watch;
  std::shared_ptr<HostLookup> host_lookup;
  {
    const std::lock_guard lock(mutex_);
    system = std::move(system_);
    system_.reset();
    link_watch = std::exchange(link_watch_, std::nullopt);
    if (connection_added_) {
      connection = connection_handle_;
      connection_added_ = false;
    }
    systems_watch = std::exchange(systems_watch_, std::nullopt);
    // Without a notice, a later bind() makes no link watch until add() has stored a new one.
    on_change_ = nullptr;
    host_lookup = std::exchange(host_lookup_, nullptr);
  }
  // A look-up still waiting leaves the queue; a late answer tells nobody.
  host_lookups_.cancel(host_lookup);
  if (system) {
    if (link_watch) {
      system->unsubscribe_is_connected(*link_watch);
    }
    spdlog::info("disconnected from {}", log_text(connection_url_));
  }
  if (connection) {
    if (systems_watch) {
      ground_station_->unsubscribe_on_new_system(*connection, *systems_watch);
    }
    ground_station_->remove_connection(*connection);
  }
}

bool WardConnection::is_added() const {
  const std::lock_guard lock(mutex_);
  return connection_added_;
}

bool WardConnection::is_connected() const {
  const std::lock_guard lock(mutex_);
  return system_ && system_->is_connected();
}

// kNone means no vehicle is bound, kDown that one is bound but its link is lost; is_connected()
// answers false for both.
WardConnection::LinkState WardConnection::link_state() const {
  const std::lock_guard lock(mutex_);
  if (!system_) {
    return LinkState::kNone;
  }
  return system_->is_connected() ? LinkState::kUp : LinkState::kDown;
}

std::shared_ptr<mav::System> WardConnection::get_system() const {
  const std::lock_guard lock(mutex_);
  return system_;
}

// System and generation are read under one lock, so they belong together. VehicleCapability relies
// on this: reading them separately could mark an object of the old vehicle with the new
// generation.
WardConnection::Binding WardConnection::binding() const {
  const std::lock_guard lock(mutex_);
  return {system_, binding_generation_};
}

std::uint64_t WardConnection::binding_generation() const {
  const std::lock_guard lock(mutex_);
  return binding_generation_;
}

std::uint64_t WardConnection::vehicle_generation() const {
  const std::lock_guard lock(mutex_);
  return vehicle_generation_;
}

// Needs no lock, since the pointer is set in the constructor and not changed afterwards.
std::shared_ptr<mav::GroundStation> WardConnection::get_ground_station() const { return ground_station_; }

// The count goes up before the flag is set, so a reader that sees the flag also sees the count of
// that announcement. Withdrawing leaves the count alone: announce, withdraw, announce gives n,
// nothing, n + 1.
void WardConnection::set_link_announced(bool announced) {
  if (announced) {
    link_announcements_.fetch_add(1);
  }
  link_announced_.store(announced);
}

// Both conditions are needed: a link that has dropped but whose announcement has not been
// withdrawn yet gives nothing.
std::optional<std::uint64_t> WardConnection::announced_link() const {
  if (!link_announced_.load() || !is_connected()) {
    return std::nullopt;
  }
  return link_announcements_.load();
}

}  // namespace veltraxon::gateway
