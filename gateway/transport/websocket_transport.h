#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bind_policy.h"
#include "transport.h"
#include "websocket_server.h"
#include "websocket_session.h"
#include "websocket_settings.h"

namespace veltraxon::gateway {


// The local websocket server: one binary websocket message per frame, clients numbered from 1,
// a client that connects with "?role=viewer" in its URL is a viewer.
//
// Each client's events (connect, frames, disconnect) run in order on a thread of that client, so
// clients are served in parallel and a handler that blocks delays only its own client. Sending
// never blocks: frames are queued per client and written by the I/O threads.
class WebsocketTransport final : public Transport, private WebsocketSession::Listener {
 public:
  // A client with more than this many bytes waiting for it (answers, its snapshot, broadcasts) is
  // disconnected, and what waits for it dropped.
  static constexpr std::size_t kBufferedLimit = WebsocketSession::kBufferedLimit;

  // Reads the `websocket` section of the configuration file and applies the loopback bind rule;
  // configuration problems are logged, never thrown.
  static std::unique_ptr<WebsocketTransport> from_config(const std::string& config_path,
                                                         const ContainerProbe& probe);

  explicit WebsocketTransport(WebsocketSettings settings);
  ~WebsocketTransport() override;
  WebsocketTransport(const WebsocketTransport&) = delete;
  WebsocketTransport& operator=(const WebsocketTransport&) = delete;

  // Throws std::runtime_error when the server cannot listen (after its error line).
  void bind() override;
  // Logs "websocket server listening on ..." once connections are served; throws as bind.
  void start() override;
  // Must not be called from one of the transport's own callbacks (throws std::logic_error).
  void stop() override;
  bool is_running() const override { return running_.load(); }
  void send(ClientId client, const Frame& frame) override;
  bool wait_for_room(ClientId client) override;
  void broadcast(const Frame& frame) override;
  void broadcast_frames(std::span<const SharedFrame> frames) override;
  bool has_clients() const override { return client_count_.load(std::memory_order_relaxed) != 0; }
  void disconnect(ClientId client) override;
  ClientRole role(ClientId client) const override;
  void on_receive(ReceiveCallback callback) override { receive_ = std::move(callback); }
  void on_connect(ConnectCallback callback) override { connect_ = std::move(callback); }
  void on_disconnect(DisconnectCallback callback) override { disconnect_ = std::move(callback); }

  const std::string& host() const { return host_; }
  // The port listened on once bound (the bound one when configured as 0), else the configured one.
  std::uint16_t port() const;

 private:
  void session_opened(const std::shared_ptr<WebsocketSession>& session) override;
  void session_frame(WebsocketSession& session, const Frame& frame) override;
  void session_closed(WebsocketSession& session) override;
  std::shared_ptr<WebsocketSession> find(ClientId client) const;
  std::vector<std::shared_ptr<WebsocketSession>> sessions() const;

  const std::string host_;
  const std::uint16_t port_;
  const WebsocketServer::Limits limits_;
  std::unique_ptr<WebsocketServer> server_;
  std::atomic<bool> running_{false};
  std::atomic<std::uint16_t> bound_port_{0};

  mutable std::mutex mutex_;  // guards the two maps only; never held while sending or calling out
  std::map<ClientId, std::shared_ptr<WebsocketSession>> clients_;
  std::map<ClientId, ClientRole> roles_;
  std::atomic<std::size_t> client_count_{0};  // clients_.size(), read without the mutex
  std::atomic<ClientId> next_client_id_{1};

  // Registered before start, not changed while running.
  ReceiveCallback receive_;
  ConnectCallback connect_;
  DisconnectCallback disconnect_;
};

}  // namespace veltraxon::gateway
