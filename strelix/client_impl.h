#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include <strelix/client.h>
#include <strelix/peer_store.h>
#include <strelix/wire.h>

#include "strelix/peer_conn.h"
#include "strelix/primitives.h"
#include "strelix/relay_socket.h"

namespace strelix {

// The answer to a pair_request.
struct PairCodeEvent {
  std::string code;
  std::int32_t expires_in = 0;
};

// A pairing that waits for its pair_complete.
struct PairWaiter {
  bool initiate = false;  // this side accepted the code and starts the handshake
  std::shared_ptr<std::promise<Peer>> promise;
};

// The client's whole state and its frame handlers. Handlers run on the relay
// connection's receive thread; Send, Close and the pairing calls on callers'
// threads. Each of the four locks guards its own table; none is held while
// another is taken or while a callback runs.
class __attribute__((visibility("hidden"))) Client::Impl : public std::enable_shared_from_this<Client::Impl> {
 public:
  using SocketFactory = std::function<std::unique_ptr<RelaySocket>(SocketSettings)>;

  // Connects through a socket made by `make_socket`, waiting at most `limit`
  // for the first accepted welcome. Client::Connect uses the Beast websocket.
  static std::unique_ptr<Client> Connect(const std::string& url, Options options, const SocketFactory& make_socket,
                                         std::chrono::nanoseconds limit);

  // Loads the pinned-keys store; exceptions of PeerStore::Load pass through.
  explicit Impl(Options options_in);
  ~Impl();

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void Send(const std::string& peer_id, std::span<const std::byte> data);
  void Close() noexcept;
  PairCode RequestPairCode();
  std::future<Peer> AcceptPair(const std::string& code);
  // Stops the socket (waiting for its thread unless called on it) and ends the
  // pairing waits with kClosed.
  void Shutdown() noexcept;

  // The socket's event handler.
  void OnMessage(SocketEvent event);

 private:
  void OnOpen();
  void OnText(const std::string& text);
  void OnBinary(const noise::Bytes& data);
  void OnClose(const std::string& reason);
  void OnError(const std::string& text);
  void HandleWelcome(const WireMessage& message);
  void ApplyWelcomePeers(const std::vector<WirePeer>& peers);
  void Dispatch(const WireMessage& message);
  void FailConnect(const Error& error);
  void EnqueueBinary(std::uint8_t type, const noise::Bytes& payload);

  void HandleError(const WireMessage& message);
  void HandlePairCode(const WireMessage& message);
  void HandlePairComplete(const WireMessage& message);
  void HandlePeerStatus(const WireMessage& message);
  void HandleHandshakeEnvelope(const noise::Bytes& payload);
  void HandleTransportEnvelope(const noise::Bytes& payload);
  void ResolveHandshake(const std::string& peer_id, const HandshakeOutcome& outcome);

  // Ends every pairing wait with `error`.
  void FailPairings(const std::exception_ptr& error);

  Options options;
  noise::KeyPair key_pair;
  std::string announced_key;  // base64 of this device's static public key
  PeerStore peer_store;       // receive thread only, once started
  std::unique_ptr<RelaySocket> websocket;
  std::atomic<bool> closing{false};
  std::atomic<bool> connect_resolved{false};
  std::promise<void> connect_promise;
  bool expect_welcome = true;  // receive thread only

  std::mutex peer_table_mutex;
  std::unordered_map<std::string, PeerConn> peer_table;

  std::mutex pair_code_mutex;
  std::shared_ptr<std::promise<PairCodeEvent>> pending_pair_code;

  std::mutex code_waiters_mutex;
  std::unordered_map<std::string, PairWaiter> waiters_by_code;

  std::mutex peer_waiters_mutex;
  std::unordered_map<std::string, std::shared_ptr<std::promise<Peer>>> waiters_by_peer;
};

}  // namespace strelix
