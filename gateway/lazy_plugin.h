#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

#include "veltraxon/mav/ground_station.h"
#include "ward_connection.h"

namespace veltraxon::gateway {

// A ward's plugin of the MAVLink library (telemetry, action, mission, raw mission), made the first
// time it is asked for while the ward's link is up, for the vehicle bound at that moment, and kept
// while that vehicle stays bound: after a link loss it goes on answering with what it last heard.
// When the ward binds another vehicle (a ward that takes any autopilot, after a loss), the plugin
// of the old one is dropped at the next request and one is made for the new vehicle, so nothing
// the ward reads or commands refers to a vehicle it no longer has. Every plugin holds a reference
// to the shared core, so the core outlives every plugin made from it.
//
// Callers get shared ownership: a plugin that is replaced while a call on it runs stays valid
// until that call is done.
// Lock order: this mutex before the WardConnection's.
template <typename Plugin>
class LazyPlugin {
 public:
  explicit LazyPlugin(WardConnection& connection) : connection_(connection) {}
  ~LazyPlugin() { reset(); }

  LazyPlugin(const LazyPlugin&) = delete;
  LazyPlugin& operator=(const LazyPlugin&) = delete;

  // Runs under the mutex with every plugin about to be dropped (replaced or reset), so that its
  // owner can end the subscriptions it made on it.
  void set_before_drop(std::function<void(Plugin&)> before_drop) {
    const std::lock_guard lock(mutex_);
    before_drop_ = std::move(before_drop);
  }

  // The plugin for the vehicle bound now, or null while the link has never been up with it. Every
  // call that makes one logs made_line and runs on_made(plugin, binding generation it is made for)
  // under the mutex.
  template <typename OnMade>
  std::shared_ptr<Plugin> get(const char* made_line, OnMade&& on_made) {
    const std::lock_guard lock(mutex_);
    auto binding = connection_.binding();
    if (plugin_ && made_for_ == binding.generation) {
      return plugin_;
    }
    drop_locked();  // made for a vehicle that is no longer bound
    if (!binding.system || !binding.system->is_connected()) {
      return nullptr;
    }
    plugin_ = std::shared_ptr<Plugin>(
        new Plugin(std::move(binding.system)),
        [core = connection_.get_ground_station()](Plugin* plugin) { delete plugin; });
    made_for_ = binding.generation;
    on_made(*plugin_, made_for_);
    spdlog::info("{}", made_line);
    return plugin_;
  }

  std::shared_ptr<Plugin> get(const char* made_line) {
    return get(made_line, [](Plugin&, std::uint64_t) {});
  }

  // The plugin if it has been made; never makes or replaces it.
  std::shared_ptr<Plugin> existing() {
    const std::lock_guard lock(mutex_);
    return plugin_;
  }

  void reset() {
    const std::lock_guard lock(mutex_);
    drop_locked();
  }

  // Guards the making of the plugin; owners may guard their own subscription records with it.
  std::mutex& mutex() { return mutex_; }

 private:
  void drop_locked() {
    if (plugin_ && before_drop_) {
      before_drop_(*plugin_);
    }
    plugin_.reset();
  }

  WardConnection& connection_;
  std::mutex mutex_;
  std::function<void(Plugin&)> before_drop_;
  std::shared_ptr<Plugin> plugin_;
  std::uint64_t made_for_ = 0;
};

}  // namespace veltraxon::gateway
