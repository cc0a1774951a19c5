#include "strelix/client_impl.h"

#include <algorithm>
#include <exception>
#include <future>
#include <limits>
#include <stdexcept>
#include <utility>

#include "strelix/relay_url.h"

namespace strelix {
namespace {

constexpr std::uint16_t kNormalClosure = 1000;
constexpr const char* kNormalClosureReason = "Normal closure";

Error ClosedError() { return Error(ErrorCode::kClosed, "strelix: client closed"); }

// Runs a user callback; what it throws stays with it, so a faulty callback
// cannot break the handler that called it or end the receive thread.
template <typename Callback, typename... Args>
void Invoke(const Callback& callback, Args&&... args) {
  if (!callback) return;
  try {
    callback(std::forward<Args>(args)...);
  } catch (...) {
  }
}

template <typename Promise>
void FailPromise(Promise& promise, const std::exception_ptr& error) {
  try {
    promise.set_exception(error);
  } catch (const std::future_error&) {
    // Already resolved.
  }
}

std::int32_t ToSeconds32(std::uint64_t seconds) {
  return static_cast<std::int32_t>(std::min<std::uint64_t>(seconds, std::numeric_limits<std::int32_t>::max()));
}

bool AllZero(const PrivateKey& key) {
  return std::all_of(key.bytes.begin(), key.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

noise::KeyPair KeyPairOf(const PrivateKey& key) {
  noise::KeyPair pair;
  pair.private_key = noise::SecretKey(key.bytes);
  pair.public_key = key.GetPublicKey().bytes;
  return pair;
}

}  // namespace

std::unique_ptr<Client> Client::Impl::Connect(const std::string& url, Options options,
                                              const SocketFactory& make_socket, std::chrono::nanoseconds limit) {
  if (options.device_id.empty()) throw Error(ErrorCode::kAuth, "strelix: device_id is required");
  if (options.device_token.empty()) throw Error(ErrorCode::kAuth, "strelix: device_token is required");
  // The default key of Options is known to everyone.
  if (AllZero(options.private_key)) throw Error(ErrorCode::kCrypto, "strelix: private_key must not be all zero");

  auto impl = std::make_shared<Impl>(std::move(options));
  impl->websocket = make_socket(SocketSettingsFor(
      BuildConnectionUrl(url, impl->options.device_id, impl->options.device_token), impl->options));
  std::future<void> connected = impl->connect_promise.get_future();
  impl->websocket->Start([weak = impl->weak_from_this()](SocketEvent event) {
    // Kept alive while the handler runs, so a callback may drop the client.
    if (const std::shared_ptr<Impl> self = weak.lock()) self->OnMessage(std::move(event));
  });

  const auto deadline = std::chrono::steady_clock::now() + limit;
  if (connected.wait_until(deadline) != std::future_status::ready) {
    impl->websocket->Stop(kNormalClosure, kNormalClosureReason);
    throw Error(ErrorCode::kTimeout, "strelix: timed out connecting to " + url);
  }
  try {
    connected.get();
  } catch (const Error& refusal) {
    // Stopped here, so that the receive thread has ended before the implementation goes, and a
    // copy thrown, which shares nothing with that thread.
    const Error error = refusal;
    impl->websocket->Stop(kNormalClosure, kNormalClosureReason);
    throw error;
  }
  return std::make_unique<Client>(std::move(impl));
}

Client::Impl::Impl(Options options_in)
    : options(std::move(options_in)),
      key_pair(KeyPairOf(options.private_key)),
      announced_key(options.private_key.GetPublicKey().ToBase64()),
      peer_store(PeerStore::Load(options.peer_store_path.empty() ? "~/.strelix/peers.json"
                                                                 : options.peer_store_path)) {}

Client::Impl::~Impl() { Shutdown(); }

void Client::Impl::Shutdown() noexcept {
  try {
    if (websocket) websocket->Stop(kNormalClosure, kNormalClosureReason);
  } catch (...) {
  }
  FailPairings(std::make_exception_ptr(ClosedError()));
}

void Client::Impl::Close() noexcept {
  if (closing.exchange(true)) return;
  Shutdown();
}

// ---- events of the relay connection ----

void Client::Impl::OnMessage(SocketEvent event) {
  switch (event.kind) {
    case SocketEvent::Kind::kOpen:
      OnOpen();
      break;
    case SocketEvent::Kind::kText:
      OnText(event.text);
      break;
    case SocketEvent::Kind::kBinary:
      OnBinary(event.binary);
      break;
    case SocketEvent::Kind::kClose:
      OnClose(event.text);
      break;
    case SocketEvent::Kind::kError:
      OnError(event.text);
      break;
  }
}

void Client::Impl::OnOpen() { expect_welcome = true; }

void Client::Impl::OnText(const std::string& text) {
  const std::optional<WireMessage> message = WireMessage::Decode(text);
  if (!message) return;
  if (expect_welcome) {
    HandleWelcome(*message);
  } else {
    Dispatch(*message);
  }
}

void Client::Impl::OnBinary(const noise::Bytes& data) {
  const auto envelope = noise::DecodeEnvelope(data);
  if (!envelope) return;
  if (envelope->first == noise::kHandshakeEnvelope) {
    HandleHandshakeEnvelope(envelope->second);
  } else if (envelope->first == noise::kTransportEnvelope) {
    HandleTransportEnvelope(envelope->second);
  }
}

void Client::Impl::OnClose(const std::string& reason) {
  if (!closing) Invoke(options.on_disconnected, reason);
}

void Client::Impl::OnError(const std::string& text) {
  FailConnect(Error(ErrorCode::kConnection, "strelix: connection error: " + text));
}

void Client::Impl::HandleWelcome(const WireMessage& message) {
  expect_welcome = false;
  if (message.type == "error") {
    FailConnect(ErrorForCode(message.code.value_or(""), message.message.value_or("")));
    return;
  }
  if (message.type != "welcome") {
    FailConnect(Error(ErrorCode::kConnection, "strelix: unexpected first frame type: " + message.type));
    return;
  }
  if (message.protocol_version != 1U) {
    FailConnect(Error(ErrorCode::kConnection, "strelix: unsupported protocol_version (this SDK implements 1)"));
    return;
  }
  ApplyWelcomePeers(message.peers.value_or(std::vector<WirePeer>{}));
  websocket->SendText(WireMessage::AnnounceKey(announced_key).Encode());
  if (!connect_resolved.exchange(true)) {
    connect_promise.set_value();
  } else {
    Invoke(options.on_reconnected);
  }
}

void Client::Impl::ApplyWelcomePeers(const std::vector<WirePeer>& peers) {
  const std::lock_guard lock(peer_table_mutex);
  for (const WirePeer& peer : peers) peer_table.try_emplace(peer.id, peer.static_key);
}

void Client::Impl::Dispatch(const WireMessage& message) {
  if (message.type == "pair_code") {
    HandlePairCode(message);
  } else if (message.type == "pair_complete") {
    HandlePairComplete(message);
  } else if (message.type == "peer_status") {
    HandlePeerStatus(message);
  } else if (message.type == "error") {
    HandleError(message);
  }
}

void Client::Impl::FailConnect(const Error& error) {
  if (!connect_resolved.exchange(true)) {
    connect_promise.set_exception(std::make_exception_ptr(error));
    return;
  }
  Invoke(options.on_disconnected, std::string(error.what()));
}

void Client::Impl::EnqueueBinary(std::uint8_t type, const noise::Bytes& payload) {
  websocket->SendBinary(noise::EncodeEnvelope(type, payload));
}

// ---- peers ----

void Client::Impl::Send(const std::string& peer_id, std::span<const std::byte> data) {
  const auto* const begin = reinterpret_cast<const std::uint8_t*>(data.data());
  const noise::Bytes plaintext(begin, begin + data.size());
  const std::lock_guard lock(peer_table_mutex);
  const auto peer = peer_table.find(peer_id);
  if (peer == peer_table.end()) {
    throw Error(ErrorCode::kNoPairedPeer, "strelix: no paired peer with ID \"" + peer_id + "\"");
  }
  noise::Bytes ciphertext;
  try {
    ciphertext = peer->second.Send(plaintext);
  } catch (const noise::NotReadyError&) {
    throw Error(ErrorCode::kNotReady, "strelix: peer session is not ready");
  }
  // Still under the lock: frames reach the connection in the order of their nonces.
  EnqueueBinary(noise::kTransportEnvelope, ciphertext);
}

void Client::Impl::HandlePeerStatus(const WireMessage& message) {
  const std::string peer_id = message.peer_id.value_or("");
  const bool online = message.online.value_or(false);
  Invoke(options.on_peer_status, peer_id, online);
  if (!online) return;

  // Of two peers exactly one starts the rekey: the one with the smaller id
  // (std::string compares its bytes as unsigned values).
  noise::Bytes first;
  {
    const std::lock_guard lock(peer_table_mutex);
    const auto peer = peer_table.find(peer_id);
    if (peer == peer_table.end() || !(options.device_id < peer_id)) return;
    first = peer->second.StartRekeyAsInitiator(key_pair);
  }
  EnqueueBinary(noise::kHandshakeEnvelope, first);
}

void Client::Impl::HandleHandshakeEnvelope(const noise::Bytes& payload) {
  std::string peer_id;
  HandshakeOutcome outcome;
  {
    const std::lock_guard lock(peer_table_mutex);
    if (peer_table.empty()) return;
    auto& [id, peer] = *peer_table.begin();
    peer_id = id;
    outcome = peer.HandleHandshakeEnvelope(key_pair, payload);
  }
  if (outcome.reply) EnqueueBinary(noise::kHandshakeEnvelope, *outcome.reply);
  if (outcome.done) ResolveHandshake(peer_id, outcome);
}

void Client::Impl::ResolveHandshake(const std::string& peer_id, const HandshakeOutcome& outcome) {
  std::string announced;
  {
    const std::lock_guard lock(peer_table_mutex);
    const auto peer = peer_table.find(peer_id);
    if (peer == peer_table.end()) return;
    announced = peer->second.announced_static_key();
  }

  std::exception_ptr error;
  if (outcome.failed || !outcome.peer_static_key) {
    error = std::make_exception_ptr(Error(ErrorCode::kServer, "strelix: handshake failed"));
  } else {
    const std::string key = outcome.peer_static_key->ToBase64();
    try {
      // The relay's word is checked first: a key it did not announce is never
      // pinned, or a forged first handshake would lock the real peer out.
      if (!announced.empty() && announced != key) {
        throw Error(ErrorCode::kKeyMismatch, "strelix: server-announced key for peer " + peer_id +
                                                 " does not match the authenticated handshake");
      }
      peer_store.PinOrVerify(peer_id, key);
    } catch (const PeerKeyMismatchError& mismatch) {
      error = std::make_exception_ptr(Error(ErrorCode::kPinMismatch, mismatch.what()));
    } catch (...) {
      error = std::current_exception();
    }
  }

  {
    const std::lock_guard lock(peer_table_mutex);
    const auto peer = peer_table.find(peer_id);
    if (peer != peer_table.end()) {
      if (outcome.used_pending) {
        if (error) {
          peer->second.AbandonPending();
        } else {
          peer->second.PromotePending();
        }
      } else if (error && !outcome.failed) {
        // A session whose key was rejected never carries traffic.
        peer->second.DropCurrent();
      }
    }
  }

  std::shared_ptr<std::promise<Peer>> waiter;
  {
    const std::lock_guard lock(peer_waiters_mutex);
    const auto found = waiters_by_peer.find(peer_id);
    if (found != waiters_by_peer.end()) {
      waiter = std::move(found->second);
      waiters_by_peer.erase(found);
    }
  }
  if (waiter) {
    if (error) {
      FailPromise(*waiter, error);
    } else {
      try {
        waiter->set_value(Peer{peer_id, *outcome.peer_static_key});
      } catch (const std::future_error&) {
      }
    }
  }
  if (!error) Invoke(options.on_peer_ready, peer_id);
}

void Client::Impl::HandleTransportEnvelope(const noise::Bytes& payload) {
  Message message;
  {
    const std::lock_guard lock(peer_table_mutex);
    if (peer_table.empty()) return;
    auto& [id, peer] = *peer_table.begin();
    try {
      message.payload = peer.Recv(payload);
    } catch (...) {
      return;  // no session, not established, or not authentic: dropped
    }
    message.received_at = std::chrono::system_clock::now();
    message.peer_id = id;
  }
  Invoke(options.on_message, message);
}

// ---- pairing ----

PairCode Client::Impl::RequestPairCode() {
  if (closing) throw ClosedError();
  if (websocket->OnReceiveThread()) {
    throw std::logic_error("strelix: RequestPairCode must not be called from a client callback");
  }
  auto request = std::make_shared<std::promise<PairCodeEvent>>();
  std::future<PairCodeEvent> answer = request->get_future();
  {
    const std::lock_guard lock(pair_code_mutex);
    pending_pair_code = request;
  }
  // Close sets closing before it ends the waits; one of the two sees the other.
  if (closing) {
    const std::lock_guard lock(pair_code_mutex);
    if (pending_pair_code == request) pending_pair_code.reset();
    throw ClosedError();
  }
  websocket->SendText(WireMessage::PairRequest().Encode());
  const PairCodeEvent event = answer.get();

  PairCode result{event.code, event.expires_in, std::make_shared<std::promise<Peer>>()};
  {
    const std::lock_guard lock(code_waiters_mutex);
    waiters_by_code[event.code] = PairWaiter{false, result.peer_promise};
  }
  if (closing) {
    const std::lock_guard lock(code_waiters_mutex);
    waiters_by_code.erase(event.code);
    FailPromise(*result.peer_promise, std::make_exception_ptr(ClosedError()));
  }
  return result;
}

std::future<Peer> Client::Impl::AcceptPair(const std::string& code) {
  auto promise = std::make_shared<std::promise<Peer>>();
  std::future<Peer> result = promise->get_future();
  {
    const std::lock_guard lock(code_waiters_mutex);
    waiters_by_code[code] = PairWaiter{true, promise};
  }
  if (closing) {
    {
      const std::lock_guard lock(code_waiters_mutex);
      const auto found = waiters_by_code.find(code);
      if (found != waiters_by_code.end() && found->second.promise == promise) waiters_by_code.erase(found);
    }
    FailPromise(*promise, std::make_exception_ptr(ClosedError()));
    return result;
  }
  websocket->SendText(WireMessage::PairAccept(code).Encode());
  return result;
}

void Client::Impl::HandlePairCode(const WireMessage& message) {
  std::shared_ptr<std::promise<PairCodeEvent>> request;
  {
    const std::lock_guard lock(pair_code_mutex);
    request = std::move(pending_pair_code);
    pending_pair_code.reset();
  }
  if (!request) return;
  try {
    request->set_value(PairCodeEvent{message.code.value_or(""), ToSeconds32(message.expires_in.value_or(0))});
  } catch (const std::future_error&) {
  }
}

void Client::Impl::HandlePairComplete(const WireMessage& message) {
  const std::string code = message.code.value_or("");
  PairWaiter waiter;
  {
    const std::lock_guard lock(code_waiters_mutex);
    const auto found = waiters_by_code.find(code);
    if (found == waiters_by_code.end()) return;
    waiter = std::move(found->second);
    waiters_by_code.erase(found);
  }
  const std::string peer_id = message.peer_id.value_or("");
  {
    const std::lock_guard lock(peer_table_mutex);
    peer_table.try_emplace(peer_id, message.peer_static_key.value_or(""));
  }
  {
    const std::lock_guard lock(peer_waiters_mutex);
    waiters_by_peer[peer_id] = waiter.promise;
  }
  if (!waiter.initiate) return;
  noise::Bytes first;
  {
    const std::lock_guard lock(peer_table_mutex);
    const auto peer = peer_table.find(peer_id);
    if (peer == peer_table.end()) return;
    first = peer->second.StartAsInitiator(key_pair);
  }
  EnqueueBinary(noise::kHandshakeEnvelope, first);
}

void Client::Impl::HandleError(const WireMessage& message) {
  const std::exception_ptr error =
      std::make_exception_ptr(ErrorForCode(message.code.value_or(""), message.message.value_or("")));
  std::shared_ptr<std::promise<PairCodeEvent>> request;
  {
    const std::lock_guard lock(pair_code_mutex);
    request = std::move(pending_pair_code);
    pending_pair_code.reset();
  }
  if (request) FailPromise(*request, error);
  const std::lock_guard lock(code_waiters_mutex);
  for (auto& [code, waiter] : waiters_by_code) FailPromise(*waiter.promise, error);
  waiters_by_code.clear();
}

void Client::Impl::FailPairings(const std::exception_ptr& error) {
  std::shared_ptr<std::promise<PairCodeEvent>> request;
  {
    const std::lock_guard lock(pair_code_mutex);
    request = std::move(pending_pair_code);
    pending_pair_code.reset();
  }
  if (request) FailPromise(*request, error);

  std::unordered_map<std::string, PairWaiter> by_code;
  {
    const std::lock_guard lock(code_waiters_mutex);
    by_code.swap(waiters_by_code);
  }
  for (auto& [code, waiter] : by_code) FailPromise(*waiter.promise, error);

  std::unordered_map<std::string, std::shared_ptr<std::promise<Peer>>> by_peer;
  {
    const std::lock_guard lock(peer_waiters_mutex);
    by_peer.swap(waiters_by_peer);
  }
  for (auto& [peer_id, promise] : by_peer) FailPromise(*promise, error);
}

}  // namespace strelix
