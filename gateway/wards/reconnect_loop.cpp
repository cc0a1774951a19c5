#include "reconnect_loop.h"

#include <condition_variable>
#include <exception>
#include <mutex>

#include <spdlog/spdlog.h>

#include "log_text.h"

namespace veltraxon::gateway {

namespace {

// Sleeps for the duration unless a stop is requested first; true when it slept the whole time.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

// Waits for the bound vehicle's link to drop, told by the library rather than looked at now and
// then. Subscribed before the first look, so a drop in between is not missed.
class LinkDropWait {
 public:
  explicit LinkDropWait(WardConnection& connection)
      : connection_(connection),
        handle_(connection.subscribe_connection_state([this](bool connected) {
          if (!connected) {
            {
              const std::lock_guard lock(mutex_);
              dropped_ = true;
            }
            changed_.notify_all();
          }
        })) {}
  ~LinkDropWait() { connection_.unsubscribe_connection_state(handle_); }
  LinkDropWait(const LinkDropWait&) = delete;
  LinkDropWait& operator=(const LinkDropWait&) = delete;

  // True once the link is down; false when a stop came first.
  bool wait(const std::stop_token& stop) {
    if (!connection_.is_connected()) {
      return true;
    }
    std::unique_lock lock(mutex_);
    return changed_.wait(lock, stop, [this] { return dropped_; });
  }

 private:
  WardConnection& connection_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  bool dropped_ = false;
  // Last: the callback above may run as soon as this is set.
  const veltraxon::mav::System::IsConnectedHandle handle_;
};

// One pass: connect, announce, watch the link. False when the loop must end.
bool run_pass(WardConnection& connection, TelemetryInfo& telemetry,
              std::uint32_t configured_system_id,
              const std::function<void(bool connected)>& announce_link,
              const std::function<void()>& announce_new_vehicle, const std::stop_token& stop) {
  const auto bound_before = connection.binding_generation();
  if (!connection.connect_with_retry(stop, WardConnection::kDefaultRetryInterval)) {
    return false;
  }
  spdlog::info("ward connected (system_id={})", configured_system_id);
  if (bound_before != 0 && connection.binding_generation() != bound_before) {
    announce_new_vehicle();
  }
  announce_link(true);
  connection.set_link_announced(true);
  telemetry.set_telemetry_rate(kPositionRateHz);

  if (!LinkDropWait(connection).wait(stop)) {
    return false;
  }
  connection.set_link_announced(false);
  if (stop.stop_requested()) {
    return false;
  }
  spdlog::warn("ward link lost (system_id={}), reconnecting", configured_system_id);
  announce_link(false);
  return true;
}

// Whatever ends the loop, nothing more is sent over a link that nobody watches.
class AnnouncementEnd {
 public:
  explicit AnnouncementEnd(WardConnection& connection) : connection_(connection) {}
  ~AnnouncementEnd() { connection_.set_link_announced(false); }
  AnnouncementEnd(const AnnouncementEnd&) = delete;
  AnnouncementEnd& operator=(const AnnouncementEnd&) = delete;

 private:
  WardConnection& connection_;
};

}  // namespace

void run_reconnect_loop(WardConnection& connection, TelemetryInfo& telemetry,
                        std::uint32_t configured_system_id,
                        const std::function<void(bool connected)>& announce_link,
                        const std::function<void()>& announce_new_vehicle, std::stop_token stop) {
  const AnnouncementEnd announcement_end(connection);
  while (!stop.stop_requested()) {
    try {
      if (!run_pass(connection, telemetry, configured_system_id, announce_link,
                    announce_new_vehicle, stop)) {
        return;
      }
    } catch (const std::exception& error) {
      connection.set_link_announced(false);
      // The ward keeps trying: a failed pass must not leave it without a link for good.
      spdlog::error("reconnect loop for {} failed: {}", log_text(connection.get_connection_url()),
                    error.what());
      if (!sleep_unless_stopped(stop, WardConnection::kDefaultRetryInterval)) {
        return;
      }
    }
  }
}

}  // namespace veltraxon::gateway
