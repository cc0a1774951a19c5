#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

#include "veltraxon/mav/ground_station.h"
#include "ward_connection.h"

namespace veltraxon::gateway {

// One capability of the MAVLink library (telemetry, action, mission, raw mission) for the vehicle a
// ward has bound: the library's object is made the first time it is asked for while the ward's link
// is up, for the vehicle bound at that moment, and kept while that vehicle stays bound: after a
// link loss it goes on answering with what it last heard. When the ward binds another vehicle (a
// ward that takes any autopilot, after a loss), the object of the old one is dropped at the next
// request and one is made for the new vehicle, so nothing the ward reads or commands refers to a
// vehicle it no longer has. Every object holds a reference to the shared core, so the core outlives
// every object made from it.
//
// Callers get shared ownership: an object that is replaced while a call on it runs stays valid
// until that call is done.
// Lock order: this mutex before the WardConnection's.
template <typename Capability>
class VehicleCapability {
 public:
  explicit VehicleCapability(WardConnection& connection) : connection_(connection) {}
  ~VehicleCapability() { reset(); }

  VehicleCapability(const VehicleCapability&) = delete;
  VehicleCapability& operator=(const VehicleCapability&) = delete;

  // Runs under the mutex with every object about to be dropped (replaced or reset), so that its
  // owner can end the subscriptions it made on it.
  void set_before_drop(std::function<void(Capability&)> before_drop) {
    const std::lock_guard lock(mutex_);
    before_drop_ = std::move(before_drop);
  }

  // The object for the vehicle bound now, or null while the link has never been up with it. Every
  // call that makes one logs made_line and runs on_made(object, binding generation it is made for)
  // under the mutex.
  template <typename OnMade>
  std::shared_ptr<Capability> get(const char* made_line, OnMade&& on_made) {
    const std::lock_guard lock(mutex_);
    auto binding = connection_.binding();
    if (capability_ && made_for_ == binding.generation) {
      return capability_;
    }
    drop_locked();  // made for a vehicle that is no longer bound
    if (!binding.system || !binding.system->is_connected()) {
      return nullptr;
    }
    capability_ = std::shared_ptr<Capability>(
        new Capability(std::move(binding.system)),
        [core = connection_.get_ground_station()](Capability* made) { delete made; });
    made_for_ = binding.generation;
    on_made(*capability_, made_for_);
    spdlog::info("{}", made_line);
    return capability_;
  }

  std::shared_ptr<Capability> get(const char* made_line) {
    return get(made_line, [](Capability&, std::uint64_t) {});
  }

  // The object if it has been made; never makes or replaces it.
  std::shared_ptr<Capability> existing() {
    const std::lock_guard lock(mutex_);
    return capability_;
  }

  void reset() {
    const std::lock_guard lock(mutex_);
    drop_locked();
  }

  // Guards the making of the object; owners may guard their own subscription records with it.
  std::mutex& mutex() { return mutex_; }

 private:
  void drop_locked() {
    if (capability_ && before_drop_) {
      before_drop_(*capability_);
    }
    capability_.reset();
  }

  WardConnection& connection_;
  std::mutex mutex_;
  std::function<void(Capability&)> before_drop_;
  std::shared_ptr<Capability> capability_;
  std::uint64_t made_for_ = 0;
};

}  // namespace veltraxon::gateway
