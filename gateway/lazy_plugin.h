#pragma once

#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

#include "veltraxon/mav/mavsdk.h"
#include "ward_connection.h"

namespace veltraxon::gateway {

// A ward's plugin of the MAVLink library (telemetry, action, mission, raw mission), made once, the
// first time it is asked for while the ward's link is up, for the vehicle bound at that moment,
// and kept until this object goes. It holds a reference to the shared core while the plugin
// exists, so the core outlives every plugin made from it.
//
// Once made, the plugin is never replaced, so callers use the pointer after the mutex is released.
// Lock order: this mutex before the WardConnection's.
template <typename Plugin>
class LazyPlugin {
 public:
  explicit LazyPlugin(WardConnection& connection) : connection_(connection) {}
  ~LazyPlugin() { reset(); }

  LazyPlugin(const LazyPlugin&) = delete;
  LazyPlugin& operator=(const LazyPlugin&) = delete;

  // The plugin, or null while the link has never been up. The first call that makes it logs
  // made_line and runs on_made(plugin) under the mutex.
  template <typename OnMade>
  Plugin* get(const char* made_line, OnMade&& on_made) {
    const std::lock_guard lock(mutex_);
    if (plugin_) {
      return plugin_.get();
    }
    if (!connection_.is_connected()) {
      return nullptr;
    }
    auto system = connection_.get_system();
    if (!system) {
      return nullptr;
    }
    mavsdk_keepalive_ = connection_.get_mavsdk();
    plugin_ = std::make_unique<Plugin>(std::move(system));
    on_made(*plugin_);
    spdlog::info("{}", made_line);
    return plugin_.get();
  }

  Plugin* get(const char* made_line) {
    return get(made_line, [](Plugin&) {});
  }

  // The plugin if it has been made; never makes it.
  Plugin* existing() {
    const std::lock_guard lock(mutex_);
    return plugin_.get();
  }

  // Drops the plugin, then the core reference.
  void reset() {
    const std::lock_guard lock(mutex_);
    plugin_.reset();
    mavsdk_keepalive_.reset();
  }

  // Guards the making of the plugin; owners may guard their own subscription records with it.
  std::mutex& mutex() { return mutex_; }

 private:
  WardConnection& connection_;
  std::mutex mutex_;
  std::shared_ptr<veltraxon::mav::Mavsdk> mavsdk_keepalive_;
  std::unique_ptr<Plugin> plugin_;
};

}  // namespace veltraxon::gateway
