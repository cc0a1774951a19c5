/*
 * Finds the vehicle behind one connection URL and keeps it bound for the rest of the gateway.
 * connect() adds the URL to the shared core under the mutex, searches without it, and takes it
 * again to store the vehicle; connect_with_retry() repeats this until it succeeds or is stopped.
 * disconnect() releases the subscriptions, the vehicle and the connection, in that order. State
 * queries and subscriptions use the bound vehicle under the same mutex.
 */
#include "ward_connection.h"

#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "log_text.h"

namespace veltraxon::gateway {

namespace mav = veltraxon::mav;

namespace {

// Longest single sleep between attempts, and so about the longest a stop request goes unnoticed
// there.
constexpr std::chrono::milliseconds kRetrySlice{100};

// Null entries are skipped, so an engaged result holds a non-null system.
std::optional<std::shared_ptr<mav::System>> find_connected(const mav::Mavsdk& mavsdk,
                                                           mav::ConnectionHandle connection,
                                                           std::uint32_t system_id) {
  for (const auto& system : mavsdk.systems(connection)) {
    if (system && system->is_connected() &&
        static_cast<std::uint32_t>(system->get_system_id()) == system_id) {
      return system;
    }
  }
  return std::nullopt;
}

// Shared between the waiting thread and the core's callback: a late callback only touches this.
struct DiscoverySlot {
  std::mutex mutex;
  std::condition_variable signal;
  // Guarded by the mutex; the first match stays, later ones do not replace it.
  std::optional<std::shared_ptr<mav::System>> system;
};

}  // namespace

std::shared_ptr<mav::Mavsdk> WardConnection::create_shared_core() {
  return std::make_shared<mav::Mavsdk>(mav::Mavsdk::Configuration{mav::ComponentType::GroundStation});
}

WardConnection::WardConnection(std::shared_ptr<mav::Mavsdk> mavsdk, std::string connection_url,
                               std::optional<std::uint32_t> expected_system_id)
    : connection_url_(validate_connection_url(connection_url)),
      mavsdk_(std::move(mavsdk)),
      expected_system_id_(expected_system_id) {}

WardConnection::~WardConnection() { disconnect(); }

std::string WardConnection::validate_connection_url(const std::string& connection_url) {
  if (connection_url.empty()) {
    throw std::invalid_argument("connection URL cannot be empty");
  }
  return connection_url;
}

std::string WardConnection::get_connection_url() const {
  const std::lock_guard lock(mutex_);
  return connection_url_;
}

// An empty URL throws before the lock and leaves the old one in place. A connection already added
// to the core is untouched: connect() adds a URL only while connection_added_ is false, so the new
// one takes effect after a disconnect().
void WardConnection::set_connection_url(std::string connection_url) {
  validate_connection_url(connection_url);
  const std::lock_guard lock(mutex_);
  connection_url_ = std::move(connection_url);
}

int WardConnection::connect(bool log_failure) {
  std::string url;
  mav::ConnectionHandle connection;
  {
    const std::lock_guard lock(mutex_);
    url = connection_url_;
    // Later attempts reuse the stored handle instead of adding the URL again. After a refusal the
    // flag stays false, so the next attempt tries to add it once more.
    if (!connection_added_) {
      const auto [result, handle] = mavsdk_->add_any_connection_with_handle(
          connection_url_, mav::ForwardingOption::ForwardingOff);
      if (result != mav::ConnectionResult::Success) {
        if (log_failure) {
          spdlog::error("failed to add connection {}: result={}", log_text(url),
                        static_cast<int>(result));
        }
        return kConnectionRefused;
      }
      connection_handle_ = handle;
      connection_added_ = true;
    }
    connection = connection_handle_;
  }

  // The search waits up to the discovery time, so it runs without the mutex: is_connected() and
  // link_state() keep answering at once meanwhile.
  std::optional<std::shared_ptr<mav::System>> found;
  if (expected_system_id_) {
    found = wait_for_system(*expected_system_id_);
  } else {
    found = mavsdk_->first_autopilot(kAutopilotDiscoveryTimeoutS, connection);
  }
  // An empty optional and a null pointer both count as no vehicle. The connection stays added,
  // ready for the next attempt.
  if (!found || !*found) {
    if (log_failure) {
      spdlog::warn("no matching autopilot discovered on {} within {}s", log_text(url),
                   kAutopilotDiscoveryTimeoutS);
    }
    return kNoVehicle;
  }

  const auto system = *found;
  {
    const std::lock_guard lock(mutex_);
    // The handles belong to the old vehicle and are released through system_, so this must come
    // before the assignment. Finding the same vehicle again keeps its subscriptions.
    if (system_ != system) {
      drop_connection_state_handles_locked();
    }
    system_ = system;
  }
  spdlog::info("connected to {} (system_id={})", log_text(url),
               static_cast<unsigned>(system->get_system_id()));
  return kConnected;
}

bool WardConnection::connect_with_retry(std::stop_token stop, std::chrono::milliseconds interval) {
  // A ward whose vehicle is away would write its failure every interval for as long as it is
  // away: the first failed attempt is logged, later ones at most once per kRetryLogInterval.
  std::optional<std::chrono::steady_clock::time_point> last_logged;
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    // With a 2 s interval and a 3 s search, attempts start about 5 s apart: the one at 0 s is
    // logged, those from 5 s to 55 s are silent, and the one near 60 s is logged again.
    const bool log_attempt = !last_logged || now - *last_logged >= kRetryLogInterval;
    if (connect(log_attempt) == kConnected) {
      return true;
    }
    if (log_attempt) {
      last_logged = now;
      spdlog::warn("retrying connection to {} in {}ms", log_text(get_connection_url()),
                   interval.count());
    }
    // An interval of 250 ms is slept as 100, 100 and 50 ms. Stop is checked between slices, but an
    // attempt under way runs to its end, which may take the whole discovery time.
    auto remaining = interval;
    while (remaining.count() > 0 && !stop.stop_requested()) {
      const auto slice = std::min(remaining, kRetrySlice);
      std::this_thread::sleep_for(slice);
      remaining -= slice;
    }
  }
  return false;
}

// Can be called repeatedly: each half acts only if there is something to release. The
// subscriptions go first, while system_ still points to the vehicle they were made on.
void WardConnection::disconnect() {
  const std::lock_guard lock(mutex_);
  if (system_) {
    drop_connection_state_handles_locked();
    spdlog::info("disconnected from {}", log_text(connection_url_));
    system_.reset();
  }
  if (connection_added_) {
    mavsdk_->remove_connection(connection_handle_);
    connection_added_ = false;
  }
}

bool WardConnection::is_connected() const {
  const std::lock_guard lock(mutex_);
  // A vehicle stays bound after its link is lost, so a non-null system_ alone does not mean
  // connected.
  return system_ && system_->is_connected();
}

int WardConnection::link_state() const {
  const std::lock_guard lock(mutex_);
  if (!system_) {
    return kLinkNone;
  }
  return system_->is_connected() ? kLinkUp : kLinkDown;
}

// Null before the first successful connect() and after disconnect(). The caller's copy keeps the
// object alive past a disconnect().
std::shared_ptr<mav::System> WardConnection::get_system() const {
  const std::lock_guard lock(mutex_);
  return system_;
}

// Needs no lock, as the pointer is const and set in the constructor.
std::shared_ptr<mav::Mavsdk> WardConnection::get_mavsdk() const { return mavsdk_; }

std::optional<mav::ConnectionHandle> WardConnection::added_connection() const {
  const std::lock_guard lock(mutex_);
  if (!connection_added_) {
    return std::nullopt;
  }
  return connection_handle_;
}

std::optional<std::shared_ptr<mav::System>> WardConnection::find_system(
    std::uint32_t system_id) const {
  const auto connection = added_connection();
  if (!connection) {
    return std::nullopt;
  }
  return find_connected(*mavsdk_, *connection, system_id);
}

std::optional<std::shared_ptr<mav::System>> WardConnection::wait_for_system(
    std::uint32_t system_id) {
  const auto connection = added_connection();
  if (!connection) {
    return std::nullopt;
  }

  // Subscribe before the first search, so a vehicle that appears between the two is not missed;
  // every notification searches again (none is skipped because another one is running).
  const auto slot = std::make_shared<DiscoverySlot>();
  const auto core = mavsdk_;
  // Captures copies and no `this`, so the callback neither takes mutex_ nor touches the ward.
  const auto handle = mavsdk_->subscribe_on_new_system([slot, core, connection, system_id] {
    auto system = find_connected(*core, *connection, system_id);
    if (!system) {
      return;
    }
    {
      const std::lock_guard lock(slot->mutex);
      if (!slot->system) {
        slot->system = std::move(system);
      }
    }
    slot->signal.notify_all();
  });

  std::optional<std::shared_ptr<mav::System>> found = find_connected(*mavsdk_, *connection, system_id);
  if (!found) {
    std::unique_lock lock(slot->mutex);
    // The predicate is tested before sleeping, so a match stored by the callback in the meantime
    // ends the wait at once; it also absorbs spurious wake-ups.
    slot->signal.wait_for(lock, std::chrono::duration<double>(kAutopilotDiscoveryTimeoutS),
                          [&slot] { return slot->system.has_value(); });
    found = slot->system;
  }
  // Called with the slot's mutex released, since a callback still running may need it to finish.
  mavsdk_->unsubscribe_on_new_system(handle);
  if (!found) {
    // A last look once the callback can no longer run.
    found = find_connected(*mavsdk_, *connection, system_id);
  }
  return found;
}

mav::System::IsConnectedHandle WardConnection::subscribe_connection_state(
    const mav::System::IsConnectedCallback& callback) {
  const std::lock_guard lock(mutex_);
  if (!system_) {
    throw std::logic_error("subscribe_connection_state() called before a successful connect()");
  }
  const auto handle = system_->subscribe_is_connected(callback);
  // Remembered so that disconnect() or a change of vehicle can remove the subscription if the
  // subscriber has not.
  connection_state_handles_.push_back(handle);
  return handle;
}

void WardConnection::unsubscribe_connection_state(mav::System::IsConnectedHandle handle) {
  const std::lock_guard lock(mutex_);
  // Without a vehicle the handles have already been dropped, so a late call has nothing to do.
  if (!system_) {
    return;
  }
  system_->unsubscribe_is_connected(handle);
  std::erase(connection_state_handles_, handle);
}

// The caller holds mutex_, which is not recursive, so this must not lock it. Handles are released
// on the current system_, which must still be the one they came from.
void WardConnection::drop_connection_state_handles_locked() {
  if (system_) {
    for (const auto& handle : connection_state_handles_) {
      system_->unsubscribe_is_connected(handle);
    }
  }
  connection_state_handles_.clear();
}

}  // namespace veltraxon::gateway
