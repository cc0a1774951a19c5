#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace veltraxon::gateway {

// The gateway's one view of its clients: numbered clients with a role, frames in, frames out.
// A frame is one serialized veltraxon.v1.Envelope; the transport never looks inside it.
class Transport {
 public:
  using ClientId = std::uint64_t;
  using Frame = std::vector<std::uint8_t>;

  enum class ClientRole : std::uint8_t { Operator = 0, Viewer = 1 };

  using ReceiveCallback = std::function<void(ClientId, const Frame&)>;
  using ConnectCallback = std::function<void(ClientId)>;
  using DisconnectCallback = std::function<void(ClientId)>;

  virtual ~Transport() = default;

  virtual void start() = 0;
  virtual void stop() = 0;
  virtual bool is_running() const = 0;
  virtual void send(ClientId client, const Frame& frame) = 0;
  virtual void broadcast(const Frame& frame) = 0;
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

// "operator" or "viewer", as log lines name the roles.
const char* role_name(Transport::ClientRole role);

}  // namespace veltraxon::gateway
