#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include "transport.h"

namespace veltraxon::gateway {

// The relay clients' events (connect, frames, disconnect), run one after another on a thread of
// their own, in the order they were queued. The relay connection's only thread, which reads,
// writes and pings for every peer, queues them and goes on at once: a request that takes seconds
// (a removal waiting for its disarm) holds up neither the frames the gateway sends meanwhile nor
// the connection's keepalive, and the peer's later requests wait their turn behind it.
//
// Frames waiting are bounded in number and in bytes; a frame past the bound is refused at once.
// Connects and disconnects are always taken: each follows a finished handshake or a status the
// relay reported, and carries nothing.
class RelayClientEvents {
 public:
  static constexpr std::size_t kMaxWaitingFrames = 256;
  static constexpr std::size_t kMaxWaitingBytes = 8 * 1024 * 1024;

  enum class Kind : std::uint8_t { Connect, Frame, Disconnect };
  struct Event {
    Kind kind = Kind::Frame;
    Transport::ClientId client = 0;
    Transport::Frame frame;  // Frame only
  };
  // Runs each event; what it throws is logged and the next event runs.
  using Handler = std::function<void(const Event&)>;

  explicit RelayClientEvents(Handler handler);
  ~RelayClientEvents();
  RelayClientEvents(const RelayClientEvents&) = delete;
  RelayClientEvents& operator=(const RelayClientEvents&) = delete;

  // Runs the events queued so far and those that follow, until stop.
  void start();
  // Drops the events still waiting, lets the one running finish and ends the thread; start may
  // follow. Must not be called from the thread itself (throws std::logic_error).
  void stop();
  // Queues an event; false (nothing queued) for a frame past the bounds.
  bool push(Event event);
  bool on_thread() const;

 private:
  void run(const std::stop_token& stop);

  const Handler handler_;
  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<Event> waiting_;
  std::size_t waiting_frames_ = 0;
  std::size_t waiting_bytes_ = 0;
  std::jthread thread_;
};

}  // namespace veltraxon::gateway
