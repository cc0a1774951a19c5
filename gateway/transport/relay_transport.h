#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <strelix/client.h>

#include "client_warning_limit.h"
#include "relay_client_events.h"
#include "relay_credentials.h"
#include "transport.h"

namespace veltraxon::gateway {

// The gateway as a device of the relay service: frames travel, end-to-end encrypted by libstrelix,
// to and from the one peer paired with the device. A peer that becomes ready is a new client,
// always an operator, unless it is the current one rekeying on a live connection: after a lost
// relay connection or the peer's offline status the next ready peer is a new client again, and
// gets the snapshot, since it may have missed anything meanwhile (a cloud restarted while the
// gateway was away knows nothing). The gateway never pairs (the desktop program did, with the same
// device credentials).
//
// The SDK runs every callback on its receive thread, which also reads, writes and pings for the
// relay connection; the clients' events (the snapshot, the router) run on a thread of their own
// (RelayClientEvents), in order. Warnings that the relay's frames or a peer cause are limited per
// source, as every other source's are (ClientWarningBudget).
//
// A first connection that fails on the network, by a time-out or because the relay is overloaded
// is retried in the background (1 s, doubling up to 60 s); after that the SDK reconnects on its
// own. What no retry can mend (a credentials, key or pinned-keys file that cannot be read, an
// all-zero key, the relay refusing the device) makes start throw; the relay refusing the device on
// a later connection ends the retries there.
class RelayTransport final : public Transport {
 public:
  static constexpr std::chrono::seconds kFirstRetryWait{1};
  static constexpr std::chrono::seconds kMaxRetryWait{60};

  // Reads the credentials file (problems are logged, never thrown) and returns the transport,
  // not started.
  static std::unique_ptr<RelayTransport> from_config(const std::string& url,
                                                     const std::string& credentials_path);

  // credentials_problem: why the credentials file could not be read; start throws it.
  RelayTransport(std::string url, RelayCredentials credentials,
                 std::optional<std::string> credentials_problem = std::nullopt);
  ~RelayTransport() override;
  RelayTransport(const RelayTransport&) = delete;
  RelayTransport& operator=(const RelayTransport&) = delete;

  // Without a device id or token: an error line and nothing more. Throws what no retry can mend:
  // an unreadable credentials file, a device key file that cannot be read, created or is all
  // zero, a relay that refuses the device. Blocks for up to 15 s on the first connection.
  void start() override;
  // Returns within 2 s whatever the connection is doing (a connection attempt in progress is
  // abandoned), once a client event that runs has finished. Safe from the SDK's own callbacks (the
  // client is then closed on another thread); not from the client events' thread.
  void stop() override;
  bool is_running() const override { return running_.load(); }
  void send(ClientId client, const Frame& frame) override;
  void broadcast(const Frame& frame) override;
  // While a peer is the current client.
  bool has_clients() const override { return has_client_.load(std::memory_order_relaxed); }
  // The peer cannot be cut off alone and the relay connection is the gateway's only way to the
  // cloud, so the connection stays up: the offending frame was already dropped by the caller.
  void disconnect(ClientId client) override;
  ClientRole role(ClientId) const override { return ClientRole::Operator; }
  void on_receive(ReceiveCallback callback) override { receive_ = std::move(callback); }
  void on_connect(ConnectCallback callback) override { connect_ = std::move(callback); }
  void on_disconnect(DisconnectCallback callback) override { disconnect_ = std::move(callback); }

  // Pairing, forwarded to the SDK client; without one, strelix::Error kClosed "relay transport
  // not started". Nothing in the gateway calls them.
  strelix::PairCode request_pair_code();
  std::future<strelix::Peer> accept_pair(const std::string& code);

 private:
  strelix::Options make_options();
  // The device key file's key, made on first use; throws for a file that cannot be read or holds
  // an all-zero key.
  strelix::PrivateKey load_device_key() const;
  // The SDK's callbacks, on its receive thread, into this transport.
  void add_callbacks(strelix::Options& options);
  // One Connect, abandoned when `abandon` is asked to stop; null when it failed with a
  // strelix::Error (logged) or was abandoned (not logged).
  std::unique_ptr<strelix::Client> connect_once(const strelix::Options& options, const std::stop_token& abandon);
  void keep_client(std::unique_ptr<strelix::Client> client);
  void retry_connect(const std::stop_token& stop, const strelix::Options& options);
  std::shared_ptr<strelix::Client> client() const;
  void note_sdk_thread();

  void handle_connection_lost(const std::string& reason);
  void handle_peer_ready(const std::string& peer_id);
  void handle_peer_status(const std::string& peer_id, bool online);
  void handle_message(const strelix::Message& message);
  void handle_refusal(const strelix::Error& refusal);
  void run_client_event(const RelayClientEvents::Event& event);

  // Runs `log` with the warnings it logs charged to that source's budget.
  void charged_to_peer(const std::string& peer_id, const std::function<void()>& log);
  void charged_to_client(ClientId client, const std::function<void()>& log);
  void charged_to_relay(const std::function<void()>& log);
  WarningSource relay_warning_source() const;

  const std::string url_;
  const RelayCredentials credentials_;
  const std::optional<std::string> credentials_problem_;
  std::atomic<bool> running_{false};
  std::atomic<bool> stopping_{false};                // from stop until the next start
  std::atomic<std::thread::id> sdk_thread_{};        // the thread the SDK's callbacks run on

  // The SDK client: shared, so that a send racing a stop finishes on its own copy.
  mutable std::mutex client_mutex_;
  std::shared_ptr<strelix::Client> client_;

  std::mutex mutex_;  // the current peer, its client id and renew_ only
  std::optional<std::string> current_peer_;
  ClientId current_client_ = 0;
  bool renew_ = false;  // the next ready peer is a new client, even the current one
  std::atomic<bool> has_client_{false};  // current_peer_ is set; written under mutex_
  std::atomic<ClientId> next_client_id_{1};

  // Registered before start, not changed while running.
  ReceiveCallback receive_;
  ConnectCallback connect_;
  DisconnectCallback disconnect_;

  ClientWarningBudgets peer_warnings_;    // by peer id
  ClientWarningBudgets client_warnings_;  // by client id
  ClientWarningBudget relay_warnings_;    // what the relay's own frames cause
  // Every peer's, and every client's, warnings together.
  const std::shared_ptr<WarningKind> peer_warning_kind_ = WarningKind::create("relay peers", "peer(s)");
  const std::shared_ptr<WarningKind> client_warning_kind_ = client_warning_kind();

  // Run the callbacks above: declared after everything they use, so stopped before it goes.
  RelayClientEvents client_events_{[this](const RelayClientEvents::Event& event) { run_client_event(event); }};

  std::jthread connector_;  // retries a failed first connection
  std::jthread closer_;     // closes the client when stop runs on the SDK's thread
};

}  // namespace veltraxon::gateway
