#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

#include "telemetry.h"
#include "ward_connection.h"

namespace veltraxon::gateway {

// The position rate asked of every vehicle once its link is up.
inline constexpr float kPositionRateHz = 5.0F;

// The body of a ward's reconnect thread, for as long as the ward is started: connect (retrying
// every WardConnection::kDefaultRetryInterval), announce a vehicle other than the one bound before
// (announce_new_vehicle, before the link), announce the link (announce_link(true), then mark it
// announced on the connection), ask for position at 5 Hz, wait for the link to drop (told by
// the library, so a thousand idle wards cost no wake-ups), and when it drops mark it not announced, announce it (announce_link(false)) and start over. A stop ends
// the loop without announcing anything; it is noticed within 100 ms while waiting to retry or
// connecting, and at once while waiting for the link to drop. configured_system_id is the ward's configured id
// (0: any autopilot), used in the log lines only. The loop never disconnects.
void run_reconnect_loop(WardConnection& connection, TelemetryInfo& telemetry,
                        std::uint32_t configured_system_id,
                        const std::function<void(bool connected)>& announce_link,
                        const std::function<void()>& announce_new_vehicle, std::stop_token stop);

}  // namespace veltraxon::gateway
