#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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

// How long the client waits, and its clock.
struct ClientTiming {
  using Clock = std::chrono::steady_clock;

  std::chrono::nanoseconds connect_limit = std::chrono::seconds(15);  // Connect, for the first welcome
  std::chrono::nanoseconds welcome_limit = std::chrono::seconds(15);  // every connection, for its welcome
  // A handshake, from its first message; this side's own ones get twice as
  // long after each that ran out of time.
  std::chrono::nanoseconds handshake_limit = std::chrono::seconds(5);
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
};

// The client's whole state and its frame handlers. Handlers run on the relay
// connection's receive thread; Send, Close and the pairing calls on callers'
// threads. Each of the four locks guards its own table; none is held while
// another is taken or while a callback runs.
//
// Binary frames name no peer, so one paired peer is served at a time: every
// envelope is that peer's, and only with it are handshakes started. It is the
// first peer (in the order the relay listed or paired them) that the relay
// reports online, kept while it stays online; before any report, the first one.
class __attribute__((visibility("hidden"))) Client::Impl : public std::enable_shared_from_this<Client::Impl> {
 public:
  using SocketFactory = std::function<std::unique_ptr<RelaySocket>(SocketSettings)>;
  using Clock = ClientTiming::Clock;

  // Connects through a socket made by `make_socket`, waiting at most
  // `timing.connect_limit` for the first accepted welcome, or until `abandon`
  // is asked to stop (then the socket is stopped and kClosed thrown).
  // Client::Connect uses the Beast websocket.
  static std::unique_ptr<Client> Connect(const std::string& url, Options options, const SocketFactory& make_socket,
                                         ClientTiming timing = {}, std::stop_token abandon = {});

  // Loads the pinned-keys store; exceptions of PeerStore::Load pass through.
  Impl(Options options_in, ClientTiming timing_in);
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
  void OnTimer();
  void HandleWelcome(const WireMessage& message);
  void ApplyWelcomePeers(const std::vector<WirePeer>& peers);
  void Dispatch(const WireMessage& message);
  void FailConnect(const Error& error);
  // Ends the current connection, its end already reported.
  void EndConnection(const std::string& reason);
  void EnqueueBinary(std::uint8_t type, const noise::Bytes& payload);
  void EnqueueHandshakes(const std::vector<noise::Bytes>& messages);
  // Asks the socket for a timer event at the next deadline, when it changed.
  void ArmTimer();

  void HandleError(const WireMessage& message);
  void HandlePairCode(const WireMessage& message);
  void HandlePairComplete(const WireMessage& message);
  void HandlePeerStatus(const WireMessage& message);
  void HandleHandshakeEnvelope(const noise::Bytes& payload);
  void HandleTransportEnvelope(const noise::Bytes& payload);
  void ResolveHandshake(const std::string& peer_id, const HandshakeOutcome& outcome);
  // A completed handshake's peer key against the relay's announcement and the pinned keys.
  struct HandshakeVerdict {
    std::exception_ptr error;  // none: the peer is ready
    std::string reason;
  };
  HandshakeVerdict JudgeHandshake(const std::string& peer_id, const std::string& announced,
                                  const HandshakeOutcome& outcome);
  // The pending session promoted or abandoned, a refused current one dropped.
  void SettleSessions(const std::string& peer_id, const HandshakeOutcome& outcome, bool refused);
  // A pairing that waits for the peer (AcceptPair) learns the outcome.
  void AnswerWaiter(const std::string& peer_id, const HandshakeOutcome& outcome, const std::exception_ptr& error);
  // Drops the handshakes that ran out of time; this side's own are started again.
  void ExpireHandshakes(Clock::time_point now);

  // Under peer_table_mutex: the served peer (null with an empty table), and
  // the choice of it after a change; a peer that stops being served loses its
  // unfinished handshakes. ChooseServedLocked returns the served peer's id when
  // the choice moved to another peer.
  PeerConn* ServedLocked(std::string& id);
  std::optional<std::string> ChooseServedLocked();
  void ServeLocked(const std::string& id);
  void AddPeerLocked(const std::string& id, const std::string& announced);

  void Warn(const std::string& text) const;
  // Ends every pairing wait with `error`.
  void FailPairings(const std::exception_ptr& error);

  Options options;
  const ClientTiming timing;
  noise::KeyPair key_pair;
  std::string announced_key;  // base64 of this device's static public key
  PeerStore peer_store;       // receive thread only, once started
  std::unique_ptr<RelaySocket> websocket;
  std::atomic<bool> closing{false};
  std::atomic<bool> connect_resolved{false};
  std::promise<void> connect_promise;
  // Receive thread only.
  bool expect_welcome = true;
  bool end_reported = false;  // the current connection's end was reported already
  std::optional<Clock::time_point> welcome_deadline;
  Clock::time_point armed_wake = Clock::time_point::max();
  std::vector<std::string> warned_peer_list;  // the last list of several peers warned about

  std::mutex peer_table_mutex;
  std::unordered_map<std::string, PeerConn> peer_table;
  std::vector<std::string> peer_order;  // the table's ids, first known first
  std::optional<std::string> served_peer;

  std::mutex pair_code_mutex;
  std::shared_ptr<std::promise<PairCodeEvent>> pending_pair_code;

  std::mutex code_waiters_mutex;
  std::unordered_map<std::string, PairWaiter> waiters_by_code;

  std::mutex peer_waiters_mutex;
  std::unordered_map<std::string, std::shared_ptr<std::promise<Peer>>> waiters_by_peer;
};

}  // namespace strelix
