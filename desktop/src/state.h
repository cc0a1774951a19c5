#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "enrolment_slot.h"
#include "platform/child_handle.h"
#include "sidecar/gateway_log.h"
#include "sidecar/status.h"

namespace veltraxon_desktop_lib {

// The desktop program's shared state: the gateway child, its status and the stop flag, the
// gateway's log, and the slot that lets one activation or disconnect run at a time. The child and
// the status each have their own mutex; no operation holds both.
class AppState {
 public:
  using ConnectionStatus = sidecar::status::ConnectionStatus;

  // Holds `child` as the gateway and returns the number of this start. A child still held from an
  // earlier start is killed: one gateway runs at a time. When a stop has been requested (the stop
  // flag is set) the new child is killed instead and nothing is held: the result is then 0.
  std::uint64_t store_child(platform::ChildHandle child);

  // The child of start `start` has ended: drops its handle (without killing) if it is still held.
  // True when `start` is still the latest start, i.e. no newer gateway has been started since.
  bool release_child(std::uint64_t start);

  // True when no gateway has been started after start `start`.
  bool is_latest_start(std::uint64_t start) const;

  // Takes the held child out and kills it under the lock; a failed kill is ignored.
  void kill_child();

  // Takes the held child out (killed under the lock, as kill_child does), for a caller that waits
  // for its end.
  std::optional<platform::ChildHandle> take_killed_child();

  bool has_child() const;

  ConnectionStatus status() const;
  void store_status(ConnectionStatus status);

  // A stop lasts until the next start clears it; a stop for good (the program is ending) is never
  // cleared.
  void set_stopping() { stopping_.exchange(true); }
  void set_stopping_for_good() {
    stopping_for_good_.exchange(true);
    stopping_.exchange(true);
  }
  void clear_stopping() { stopping_.exchange(false); }
  bool stopping() const { return stopping_.load() || stopping_for_good_.load(); }
  bool stopping_for_good() const { return stopping_for_good_.load(); }

  sidecar::GatewayLog& gateway_log() { return gateway_log_; }
  EnrolmentSlot& enrolment() { return enrolment_; }

 private:
  mutable std::mutex child_mutex_;
  std::optional<platform::ChildHandle> child_;
  std::uint64_t child_start_ = 0;
  std::uint64_t latest_start_ = 0;

  mutable std::mutex status_mutex_;
  ConnectionStatus status_ = ConnectionStatus::NotActivated;

  std::atomic<bool> stopping_{false};
  std::atomic<bool> stopping_for_good_{false};

  sidecar::GatewayLog gateway_log_;
  EnrolmentSlot enrolment_;
};

}  // namespace veltraxon_desktop_lib
