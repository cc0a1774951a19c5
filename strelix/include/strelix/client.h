#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include <strelix/crypto.h>
#include <strelix/error.h>
#include <strelix/export.h>

namespace strelix {

// A decrypted message from a paired peer.
struct Message {
  std::string peer_id;
  std::vector<std::uint8_t> payload;
  std::chrono::system_clock::time_point received_at;
};

// A peer whose pairing finished with an accepted handshake.
struct Peer {
  std::string id;
  PublicKey static_key;
};

// A pairing code to show to the other device; peer_promise resolves when that
// device has accepted it and the handshake has finished.
struct STRELIX_EXPORT PairCode {
  std::string code;
  std::int32_t expires_in = 0;  // seconds
  std::shared_ptr<std::promise<Peer>> peer_promise;

  // base without its trailing slashes, then "/pair?code=" and the code.
  std::string QrCodeUrl(const std::string& base) const;
};

struct Options {
  std::string device_id;
  std::string device_token;
  PrivateKey private_key;        // must not be all zero
  std::string peer_store_path;   // empty: "~/.strelix/peers.json"
  std::chrono::seconds ping_interval{30};       // 0 or less: no pings
  std::chrono::seconds reconnect_min_wait{1};   // negative: no reconnection; 0: 1 s
  std::chrono::seconds reconnect_max_wait{60};  // 0 or less: 60 s

  // All run on the client's receive thread, one at a time, with no lock of the
  // library held; an empty one is skipped. An exception thrown by one is
  // dropped at the thread's edge.
  std::function<void()> on_reconnected;                             // a later welcome was accepted
  std::function<void(const std::string& reason)> on_disconnected;   // connection lost or refused
  std::function<void(const std::string& peer_id)> on_peer_ready;    // handshake done, key accepted
  std::function<void(const std::string& peer_id, bool online)> on_peer_status;
  std::function<void(const Message& message)> on_message;
  // A later connection was refused at its welcome (right after on_disconnected
  // with the same text): the relay's "error" frame, another first frame or
  // protocol version. That connection is ended; reconnection goes on unless the
  // callback closes the client.
  std::function<void(const Error& refusal)> on_refused;
  // A handshake with the peer ended without an accepted key: it failed, ran out
  // of time (this side's own are started again), or its key was refused.
  std::function<void(const std::string& peer_id, const std::string& reason)> on_handshake_failed;
  // Something ignored that the user should hear of, in one line: a frame that
  // could not be read, paired peers that are not served.
  std::function<void(const std::string& text)> on_warning;
};

// A device's connection to the relay service and its Noise channels with the
// paired peers. Obtained only from Connect.
class STRELIX_EXPORT Client {
 public:
  class Impl;

  // Connects and returns once the relay has accepted the device (at most 15 s
  // of waiting). Throws Error: kAuth for a missing id or token, kCrypto for an
  // all-zero private key, kTimeout, kConnection, or the relay's refusal;
  // exceptions of PeerStore::Load pass through.
  static std::unique_ptr<Client> Connect(const std::string& url, Options options);
  // As above, and abandoned once `abandon` is asked to stop: whatever step the
  // connection is in (name look-up, connect, TLS, upgrade, welcome), it ends
  // within 2 s and this throws Error kClosed.
  static std::unique_ptr<Client> Connect(const std::string& url, Options options, std::stop_token abandon);

  // Encrypts for the peer and hands one transport frame to the connection;
  // whether it reaches the relay is not reported. A frame the connection cannot
  // take now (none welcomed, or its queue full) is dropped unencrypted, so the
  // session stays in step with the peer. Throws Error kNoPairedPeer or
  // kNotReady.
  void Send(const std::string& peer_id, std::span<const std::byte> data);

  // Stops the connection for good and ends pending pairing waits with kClosed.
  // Later calls do nothing. Safe from a callback. Returns within 2 s whatever
  // the connection is doing (off the receive thread it waits for that thread).
  void Close() noexcept;

  // Asks the relay for a pairing code and waits for it. Throws the relay's
  // error, or kClosed when the client is closed meanwhile. Must not be called
  // from a callback (the answer arrives on that thread): that throws
  // std::logic_error.
  PairCode RequestPairCode();

  // Accepts a code shown by the other device. The future holds the peer once
  // the pairing and its handshake have finished, or the error that failed it.
  std::future<Peer> AcceptPair(const std::string& code);

  // Stops the connection as Close does; safe from a callback. Pending pairing
  // waits end with kClosed.
  ~Client();

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // For the library's own construction paths.
  explicit Client(std::shared_ptr<Impl> impl);

 private:
  // Shared with the receive thread, which keeps it alive while a handler runs,
  // so that a callback may close or destroy the client.
  std::shared_ptr<Impl> impl;
};

}  // namespace strelix
