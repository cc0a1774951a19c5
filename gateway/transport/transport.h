#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace veltraxon::gateway {

// The gateway's one view of its clients: numbered clients with a role, frames in, frames out.
// A frame is one serialized veltraxon.v1.Envelope; the transport never looks inside it.
class Transport {
 public:
  using ClientId = std::uint64_t;
  using Frame = std::vector<std::uint8_t>;
  // A frame made once for many clients: every client's queue holds the same bytes.
  using SharedFrame = std::shared_ptr<const Frame>;

  enum class ClientRole : std::uint8_t { Operator = 0, Viewer = 1 };

  using ReceiveCallback = std::function<void(ClientId, const Frame&)>;
  using ConnectCallback = std::function<void(ClientId)>;
  using DisconnectCallback = std::function<void(ClientId)>;

  virtual ~Transport() = default;

  // Binds the transport's listener, if it has one: clients that connect from then on wait until
  // start serves them. Throws as start does when it cannot listen. A transport without a listener
  // has nothing to bind.
  virtual void bind() {}
  // Serves clients (binding first, when bind was not called).
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool is_running() const = 0;
  virtual void send(ClientId client, const Frame& frame) = 0;
  // Before making the next frame of a long series for one client (its snapshot on connecting), in
  // that client's own connect or receive handler: a transport that bounds what may wait for a
  // client waits here while much waits already, so that the series is made as the client reads it
  // rather than held whole. False when the client is gone or was closed meanwhile: the rest of the
  // series need not be made. A transport without such a bound answers true at once.
  virtual bool wait_for_room(ClientId /*client*/) { return true; }
  virtual void broadcast(const Frame& frame) = 0;
  // The frames in order, as broadcast would send each, without a copy per frame or per client.
  virtual void broadcast_frames(std::span<const SharedFrame> frames) {
    for (const auto& frame : frames) {
      broadcast(*frame);
    }
  }
  // Whether a client is connected now, so that what is made only to be broadcast (the wards'
  // periodic states) need not be made for nobody: a client that connects is sent its snapshot,
  // and what is broadcast from then on. Cheap enough to ask on every publishing tick.
  virtual bool has_clients() const { return true; }
  virtual void disconnect(ClientId client) = 0;
  virtual ClientRole role(ClientId client) const = 0;
  virtual void on_receive(ReceiveCallback callback) = 0;
  virtual void on_connect(ConnectCallback callback) = 0;
  virtual void on_disconnect(DisconnectCallback callback) = 0;

 protected:
  Transport() = default;
  Transport(const Transport&) = default;
  Transport& operator=(const Transport&) = default;
};

// The largest frame a client may send. A larger one is refused unread, with the warning of
// log_oversized_frame, and its sender is disconnected.
inline constexpr std::size_t kMaxInboundFrameBytes = 1'048'576;
void log_oversized_frame(Transport::ClientId client, std::size_t size);

// "operator" or "viewer", as log lines name the roles.
const char* role_name(Transport::ClientRole role);

// The error line of a client handler that failed; `error` is null for a non-standard exception.
void log_handler_failure(const char* what, Transport::ClientId client, const char* error);

// Runs one of a transport's client handlers (connect, receive, disconnect), if set. A failing
// handler is logged and the client stays connected: one bad request must not take the transport's
// thread, or the process, down with it.
template <typename Callback, typename... Args>
void call_guarded(const Callback& callback, const char* what, Transport::ClientId client,
                  Args&&... args) {
  if (!callback) {
    return;
  }
  try {
    callback(client, std::forward<Args>(args)...);
  } catch (const std::exception& error) {
    log_handler_failure(what, client, error.what());
  } catch (...) {
    log_handler_failure(what, client, nullptr);
  }
}

}  // namespace veltraxon::gateway
