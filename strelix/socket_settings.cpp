/*
 * Turns client options into socket settings, with the sign of the minimum wait deciding whether
 * the socket reconnects by itself.
 */
#include "strelix/relay_socket.h"

namespace strelix {
namespace {

// Seconds as 32-bit milliseconds, wrapping as unsigned 32-bit arithmetic does.
std::uint32_t Milliseconds32(std::chrono::seconds seconds) {
  // For example, 4294968 s is 4294968000 ms, which wraps to 704.
  return static_cast<std::uint32_t>(static_cast<std::uint32_t>(seconds.count()) * 1000U);
}

}  // namespace

SocketSettings SocketSettingsFor(std::string url, const Options& options) {
  SocketSettings settings;
  settings.url = std::move(url);
  settings.ping_interval_seconds =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(options.ping_interval.count()));
  // A negative minimum leaves both waits untouched; zero or a non-positive maximum picks 1 s and
  // 60 s.
  settings.automatic_reconnection = options.reconnect_min_wait.count() >= 0;
  if (settings.automatic_reconnection) {
    settings.min_wait_ms =
        options.reconnect_min_wait.count() > 0 ? Milliseconds32(options.reconnect_min_wait) : 1000U;
    settings.max_wait_ms =
        options.reconnect_max_wait.count() > 0 ? Milliseconds32(options.reconnect_max_wait) : 60000U;
  }
  return settings;
}

}  // namespace strelix
