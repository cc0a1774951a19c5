#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "relay/async_queue.h"
#include "relay/blocking_queue.h"
#include "relay/crypto.h"
#include "relay/errors.h"
#include "relay/io_thread.h"
#include "relay/peer.h"
#include "relay/peerstore.h"
#include "relay/signal.h"
#include "relay/wire.h"

// The desktop program's own client of the relay protocol: a websocket to the relay service as one
// registered device, the welcome exchange, pairing by code, a Noise channel per paired peer with
// rekeys and pinned keys, keepalive frames and reconnection.
//
// The client's work runs on a thread of its own (IoThread). The handle's operations block the
// calling thread and must not be called from the client's callbacks, which run on that thread.
namespace veltraxon_desktop_lib::strelix {
class WebsocketConnection;
}

namespace veltraxon_desktop_lib::strelix::client {

using Duration = std::chrono::nanoseconds;

struct Options {
  std::string device_id;
  std::string device_token;
  // The pinned-keys file; absent means "~/.strelix/peers.json".
  std::optional<std::filesystem::path> peer_store_path;
  Duration ping_interval = std::chrono::seconds(30);
  Duration reconnect_max_wait = std::chrono::seconds(60);
  // The first wait before a reconnection; absent: the client never reconnects.
  std::optional<Duration> reconnect_min_wait = std::chrono::seconds(1);
  // The device's static key; a fresh random one by default.
  crypto::PrivateKey private_key = crypto::PrivateKey::generate();
  // Called on the client's thread, with no state of the client locked or borrowed.
  std::function<void()> on_reconnected;
  std::function<void(const std::string& reason)> on_disconnected;
  std::function<void(const std::string& peer_id)> on_peer_ready;
  std::function<void(const std::string& peer_id, bool online)> on_peer_status;
};

// One decrypted application message from a peer.
struct Message {
  std::string peer_id;
  std::vector<std::uint8_t> payload;
  std::optional<std::string> received_at;  // UTC, YYYY-MM-DDTHH:MM:SSZ
};

// One frame waiting to be sent: a text frame, or the bytes of one binary envelope.
using OutFrame = std::variant<wire::WireMessage, noise::Bytes>;

// A pairing that waits for its result, kept under its pairing code.
struct PairWaiter {
  peer::PairResultSender result_sender;
  bool initiate = false;  // this side accepted the code and starts the handshake
};

// The peer a pairing produced, authenticated by the Noise handshake.
struct PairedPeer {
  std::string peer_id;
  crypto::PublicKey static_key;
};

inline constexpr std::size_t kQueueCapacity = 64;
inline constexpr const char* kRequestWaiter = "__request__";

// The state the handle and the client's tasks share. Everything but `closed` and `abort` is
// touched only on the client's thread.
struct Shared {
  Shared(Options options_in, std::string url_in, peerstore::PeerStore store)
      : options(std::move(options_in)), url(std::move(url_in)), peer_store(std::move(store)) {}

  Options options;
  std::string url;  // normalised, without the device's query
  AsyncQueue<OutFrame> outgoing{kQueueCapacity};
  std::map<std::string, peer::PeerConn> peers;
  peerstore::PeerStore peer_store;
  std::map<std::string, PairWaiter> pair_waiters;
  Signal shutdown;
  std::atomic<bool> closed{false};
  // Called off from any thread: ends a name lookup, a connection being opened and a welcome wait.
  std::stop_source abort;
  // The connection the connection task runs, while it runs one.
  WebsocketConnection* live = nullptr;
};

// The receiving end of the incoming message queue.
class Messages {
 public:
  explicit Messages(std::shared_ptr<BlockingQueue<Message>> queue) : queue_(std::move(queue)) {}
  Messages(Messages&&) noexcept = default;
  Messages& operator=(Messages&&) noexcept = default;
  Messages(const Messages&) = delete;
  Messages& operator=(const Messages&) = delete;
  ~Messages();

  // The next message in arrival order; nothing once the connection task has ended and every
  // message has been taken, or when `deadline` passes first.
  std::optional<Message> next(std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

 private:
  std::shared_ptr<BlockingQueue<Message>> queue_;
};

class Client {
 public:
  Client(std::shared_ptr<Shared> shared, std::shared_ptr<IoThread> io, IoThread::Lease lease)
      : shared_(std::move(shared)), io_(std::move(io)), lease_(std::move(lease)) {}
  Client(Client&&) noexcept = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  // Releases the handle only: the connection task goes on until its connection ends.
  ~Client() = default;

  // Accepts a pairing code: sends "pair_accept" and waits at most 10 s after it was queued for the
  // peer the relay pairs this device with, authenticated by the handshake this side starts.
  Result<PairedPeer, errors::Error> accept_pair(const std::string& code);
  // The same, given up (nothing) when it has not finished by `give_up_at`. A frame still waiting
  // for room in the outgoing queue is then not sent; a registered waiter stays registered. A stop
  // requested through `stop` aborts the client (see abort) and ends the call with kClosed.
  std::optional<Result<PairedPeer, errors::Error>> accept_pair(const std::string& code,
                                                               std::chrono::steady_clock::time_point give_up_at,
                                                               std::stop_token stop = {});

  // Ends the client: stops the keepalive and any reconnection wait, and closes the connection
  // politely (the websocket close message, then the socket, within a second), after which the
  // connection task ends. Never blocks or fails.
  void close();

  // Ends the client at once: the connection, or one being opened, is closed without the close
  // message, and every waiting pairing ends with kClosed. Never blocks or fails.
  void abort();

  // The client's thread: it ends once the client is closed and its handle released.
  const std::shared_ptr<IoThread>& io_thread() const noexcept { return io_; }

  const std::shared_ptr<Shared>& shared() const noexcept { return shared_; }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<IoThread> io_;
  IoThread::Lease lease_;
};

// Client::abort for a client whose handle may be gone: its shared state and its thread.
void abort_client(const std::shared_ptr<Shared>& shared, IoThread& io);

// Opens a client: checks the credentials, normalises the URL, loads the pinned keys, connects and
// completes the welcome, then starts the connection task. Opening the connection may take 15 s,
// the welcome 10 s more; `stop` ends the attempt early with kClosed. A failure leaves nothing
// running.
Result<std::pair<Client, Messages>, errors::Error> connect(const std::string& url, Options options,
                                                           std::stop_token stop = {});

// The relay URL as the client connects to it: parsed as browsers parse URLs, "http" becoming "ws"
// and "https" "wss"; kConnection for a text that is no URL or names another scheme.
Result<std::string, errors::Error> normalise_url(const std::string& url);

// A kServer error whose message is the whole text of `error`: how one failure reaches several
// pairing waiters.
errors::Error err_clone(const errors::Error& error);

}  // namespace veltraxon_desktop_lib::strelix::client
