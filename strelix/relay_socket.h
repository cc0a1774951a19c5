#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <strelix/client.h>

#include "strelix/primitives.h"

namespace strelix {

// One thing the relay connection reports, on its receive thread. kTimer: the time
// given to WakeAt has come.
struct SocketEvent {
  enum class Kind { kOpen, kText, kBinary, kClose, kError, kTimer };

  Kind kind = Kind::kOpen;
  std::string text;     // kText: the message; kClose: the reason; kError: the error text
  noise::Bytes binary;  // kBinary: the message
};

// The largest text frame the relay protocol needs: its records are a few hundred
// bytes, a welcome listing a few hundred paired peers some tens of KiB. A larger
// one is a protocol error that ends the connection before it is read whole.
inline constexpr std::size_t kMaxTextFrameBytes = 64 * 1024;

// How the relay connection is set up, derived from the client's options.
struct SocketSettings {
  std::string url;  // ws:// or wss://, with the device's query
  std::chrono::milliseconds handshake_timeout{10000};
  std::int32_t ping_interval_seconds = 30;  // 0 or less: no pings
  bool automatic_reconnection = true;
  std::uint32_t min_wait_ms = 1000;
  std::uint32_t max_wait_ms = 60000;
  // A welcomed connection that lasted this long was a good one: the waits start
  // over from the minimum after it.
  std::chrono::milliseconds held_for{10000};
  // What is written must be taken by the relay within this time: handed to the
  // socket and, where pings are on, answered by the pong to a ping sent after
  // it. A relay that stops reading is left when this runs out.
  std::chrono::milliseconds write_limit{30000};
};

// The settings for `url` (already carrying the query) under `options`. The
// durations are narrowed as the relay protocol's other clients do: the ping
// interval to its low 32 bits, the waits to 32-bit milliseconds.
SocketSettings SocketSettingsFor(std::string url, const Options& options);

// The relay connection as the client uses it: it opens, reconnects on its own
// when allowed, and reports every open, message, close and error on its one
// receive thread, one event at a time.
//
// The wait before a reconnection doubles after every connection that failed,
// ended unwelcomed, was welcomed but ended before `held_for`, or was ended for a
// protocol error; it starts over from the minimum after one that was welcomed
// and held.
class RelaySocket {
 public:
  using EventHandler = std::function<void(SocketEvent)>;
  using FrameBuilder = std::function<noise::Bytes()>;

  virtual ~RelaySocket() = default;

  // Starts connecting; events go to `handler` from now on.
  virtual void Start(EventHandler handler) = 0;
  // Closes for good (close code and reason) and, unless called on the receive
  // thread, waits until the receive thread has delivered its last event. Later
  // calls do nothing.
  virtual void Stop(std::uint16_t code, const std::string& reason) = 0;
  // Queues one frame behind the frames queued before it. False (the frame is
  // dropped) while no connection is open or the queue is full.
  virtual bool SendText(std::string text) = 0;
  virtual bool SendBinary(noise::Bytes frame) = 0;
  // Queues the frame that `build` makes, of `size` bytes, only on a welcomed
  // connection with room for it: `build` runs (under the queue's lock) only
  // when the frame will be queued, so what it spends (a nonce) is never spent
  // for a frame that is dropped. False without calling it otherwise; what it
  // throws passes through and nothing is queued.
  virtual bool SendBuiltBinary(std::size_t size, const FrameBuilder& build) = 0;
  virtual bool OnReceiveThread() const = 0;

  // The current connection was welcomed: data frames may go out on it, and the
  // waits start over once it has lasted `held_for`.
  virtual void MarkWelcomed() = 0;
  // Ends the current connection (if one is open) with `reason` as its close
  // reason; reconnection follows as after any lost connection.
  virtual void EndConnection(const std::string& reason) = 0;
  // One kTimer event once `when` has passed; a later call replaces the time,
  // time_point::max() cancels it.
  virtual void WakeAt(std::chrono::steady_clock::time_point when) = 0;

 protected:
  RelaySocket() = default;
  RelaySocket(const RelaySocket&) = default;
  RelaySocket& operator=(const RelaySocket&) = default;
};

}  // namespace strelix
