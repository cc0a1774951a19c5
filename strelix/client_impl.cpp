/*
 * Runs a device's connection to the relay: socket events enter OnMessage, go to a handler by kind,
 * and end in changed peer state, outgoing frames, resolved promises or user callbacks. The first
 * text message that decodes on a connection is taken as the welcome, and later ones are dispatched
 * by type. Frames name no peer, so incoming envelopes go to the one in served_peer. A pairing
 * moves from a code request to a waiter by code, then to a waiter by peer id, which the finished
 * handshake answers. Peer and waiter tables have separate mutexes, released before user callbacks
 * run.
 */
#include "strelix/client_impl.h"

#include <algorithm>
#include <exception>
#include <future>
#include <limits>
#include <stdexcept>
#include <utility>

#include "strelix/duration_text.h"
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
  // An unset callback is skipped, so callers pass the option's callback without checking it.
  if (!callback) return;
  try {
    callback(std::forward<Args>(args)...);
  } catch (...) {
  }
}

// Two paths may fail the same promise: when Close runs during RequestPairCode, both FailPairings
// and that method's own closing check can reach it. The second set_exception throws future_error,
// which is swallowed here, so the first result stands.
template <typename Promise>
void FailPromise(Promise& promise, const std::exception_ptr& error) {
  try {
    promise.set_exception(error);
  } catch (const std::future_error&) {
    // Already resolved.
  }
}

// Clamps before narrowing: 300 stays 300, while 3000000000 becomes 2147483647 instead of turning
// negative.
std::int32_t ToSeconds32(std::uint64_t seconds) {
  return static_cast<std::int32_t>(std::min<std::uint64_t>(seconds, std::numeric_limits<std::int32_t>::max()));
}

bool AllZero(const PrivateKey& key) {
  return std::all_of(key.bytes.begin(), key.bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The public half is derived from the private one, so the two cannot disagree.
noise::KeyPair KeyPairOf(const PrivateKey& key) {
  noise::KeyPair pair;
  pair.private_key = noise::SecretKey(key.bytes);
  pair.public_key = key.GetPublicKey().bytes;
  return pair;
}

std::string JoinIds(const std::vector<std::string>& ids) {
  std::string text;
  for (const std::string& id : ids) text += (text.empty() ? "" : ", ") + id;
  return text;
}

// A transport envelope: the type byte, the ciphertext and its tag.
constexpr std::size_t kTransportOverhead = 1 + 16;

}  // namespace

// Blocks until the first connection is welcomed, refused, abandoned or out of time. All but the
// timeout arrive through connect_promise, and connect_resolved.exchange(true) picks the one party
// that may set it, since setting it twice would throw.
std::unique_ptr<Client> Client::Impl::Connect(const std::string& url, Options options, const SocketFactory& make_socket,
                                              ClientTiming timing, std::stop_token abandon) {
  if (options.device_id.empty()) throw Error(ErrorCode::kAuth, "strelix: device_id is required");
  if (options.device_token.empty()) throw Error(ErrorCode::kAuth, "strelix: device_token is required");
  // The default key of Options is known to everyone.
  if (AllZero(options.private_key)) throw Error(ErrorCode::kCrypto, "strelix: private_key must not be all zero");

  // Read before timing is moved into the implementation on the next line.
  const std::chrono::nanoseconds limit = timing.connect_limit;
  auto impl = std::make_shared<Impl>(std::move(options), std::move(timing));
  // The URL is built from impl->options because the options parameter has been moved from.
  impl->websocket = make_socket(SocketSettingsFor(
      BuildConnectionUrl(url, impl->options.device_id, impl->options.device_token), impl->options));
  std::future<void> connected = impl->connect_promise.get_future();
  // The handler holds a weak reference: the implementation owns the socket, so a strong one kept
  // in the socket's handler would form a cycle and the destructor would not run.
  impl->websocket->Start([weak = impl->weak_from_this()](SocketEvent event) {
    // Kept alive while the handler runs, so a callback may drop the client.
    if (const std::shared_ptr<Impl> self = weak.lock()) self->OnMessage(std::move(event));
  });

  const auto abandoned = [] { return Error(ErrorCode::kClosed, "strelix: connecting abandoned"); };
  {
    // Runs on the thread that asks for the stop: it ends the wait below, and the
    // callbacks of the connection being abandoned report nothing more.
    const std::stop_callback on_abandon(abandon, [&impl, &abandoned] {
      // If the stop was requested earlier, the constructor of on_abandon runs this at once on the
      // connecting thread, and the wait below returns immediately.
      impl->closing = true;
      if (!impl->connect_resolved.exchange(true)) {
        impl->connect_promise.set_exception(std::make_exception_ptr(abandoned()));
      }
    });
    // The steady clock keeps a change of the wall clock from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    if (connected.wait_until(deadline) != std::future_status::ready) {
      impl->websocket->Stop(kNormalClosure, kNormalClosureReason);
      throw Error(ErrorCode::kTimeout, "strelix: timed out connecting to " + url);
    }
  }
  // on_abandon is gone by now. Its destructor waits for a callback still running on another
  // thread, so nothing uses the captured references from here on.
  try {
    // Whatever is stored in connect_promise as a failure is an Error, so the single handler below
    // meets each refusal.
    connected.get();
    // Welcomed just as it was abandoned: the caller wants it no more.
    if (abandon.stop_requested()) throw abandoned();
  } catch (const Error& refusal) {
    // Stopped here, so that the receive thread has ended before the implementation goes, and a
    // copy thrown, which shares nothing with that thread.
    const Error error = refusal;
    impl->websocket->Stop(kNormalClosure, kNormalClosureReason);
    throw error;
  }
  return std::make_unique<Client>(std::move(impl));
}

// key_pair, announced_key and peer_store are built from the options member, not from options_in,
// which has been moved from. This relies on options being declared before them, as members are
// initialized in order of declaration.
Client::Impl::Impl(Options options_in, ClientTiming timing_in)
    : options(std::move(options_in)),
      timing(std::move(timing_in)),
      key_pair(KeyPairOf(options.private_key)),
      announced_key(options.private_key.GetPublicKey().ToBase64()),
      peer_store(PeerStore::Load(options.peer_store_path.empty() ? "~/.strelix/peers.json" : options.peer_store_path)) {
}

Client::Impl::~Impl() { Shutdown(); }

// May run more than once, from Close and from the destructors; a repeated call fails only the
// pairings that were added since. Pairings are failed even when Stop throws, and the catch keeps
// that exception from ending the process through noexcept.
void Client::Impl::Shutdown() noexcept {
  try {
    // The socket is null when Connect failed before make_socket returned, for example while
    // building the URL.
    if (websocket) websocket->Stop(kNormalClosure, kNormalClosureReason);
  } catch (...) {
  }
  FailPairings(std::make_exception_ptr(ClosedError()));
}

void Client::Impl::Close() noexcept {
  // The exchange lets one caller through. A second Close returns at once, perhaps before the first
  // has finished.
  if (closing.exchange(true)) return;
  Shutdown();
}

// ---- events of the relay connection ----

void Client::Impl::OnMessage(SocketEvent event) {
  // Only a transport envelope leaves every deadline as it was.
  const bool transport = event.kind == SocketEvent::Kind::kBinary && !event.binary.empty() &&
                         event.binary.front() == noise::kTransportEnvelope;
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
    case SocketEvent::Kind::kTimer:
      OnTimer();
      break;
  }
  // Done after the handler, which may have set, met or dropped a deadline. A timer event has also
  // used up the armed wake, so a remaining deadline needs a new one.
  if (!transport) ArmTimer();
}

// Each connection, a reconnection too, must be welcomed afresh. The deadline is only stored here;
// OnMessage arms it once this returns.
void Client::Impl::OnOpen() {
  expect_welcome = true;
  end_reported = false;
  welcome_deadline = timing.now() + timing.welcome_limit;
}

// One timer serves the welcome and the handshakes, so both are checked against the clock. A wake
// that comes too early finds nothing expired, and ArmTimer then sets it again.
void Client::Impl::OnTimer() {
  // Without this, a next deadline equal to the spent one would look armed already, and ArmTimer
  // would skip WakeAt.
  armed_wake = Clock::time_point::max();  // it went off
  const Clock::time_point now = timing.now();
  if (expect_welcome && welcome_deadline && now >= *welcome_deadline) {
    // expect_welcome stays true here, so a deadline left in place would make ArmTimer arm a moment
    // already past.
    welcome_deadline.reset();
    const std::string reason = "strelix: no welcome from the relay within " + DurationText(timing.welcome_limit);
    if (!closing) Invoke(options.on_disconnected, reason);
    EndConnection(reason);
  }
  ExpireHandshakes(now);
}

// Callers tell the user about the end themselves. end_reported is set first, so that the close
// event that follows does not report it a second time.
void Client::Impl::EndConnection(const std::string& reason) {
  end_reported = true;
  websocket->EndConnection(reason);
}

// Wakes at the earliest of the welcome deadline and the peers' deadlines: with a welcome due in 10
// s and a handshake in 7 s, the wake is set for 7 s. time_point::max() stands for no deadline, and
// an unchanged wake is not sent to the socket again.
void Client::Impl::ArmTimer() {
  std::optional<Clock::time_point> next;
  if (expect_welcome) next = welcome_deadline;
  {
    const std::lock_guard lock(peer_table_mutex);
    for (const auto& [id, peer] : peer_table) {
      const auto deadline = peer.NextDeadline();
      if (deadline && (!next || *deadline < *next)) next = deadline;
    }
  }
  const Clock::time_point wake = next.value_or(Clock::time_point::max());
  if (wake == armed_wake) return;
  armed_wake = wake;
  websocket->WakeAt(wake);
}

void Client::Impl::OnText(const std::string& text) {
  const std::optional<WireMessage> message = WireMessage::Decode(text);
  // A message that does not decode leaves expect_welcome as it was, so a garbled first frame does
  // not count as the welcome and its deadline keeps running.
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
  welcome_deadline.reset();
  {
    // What the connection carried half-way is lost with it; the relay reports
    // the peers anew after the next welcome.
    const std::lock_guard lock(peer_table_mutex);
    for (auto& [id, peer] : peer_table) {
      peer.EndHalfFinished();
      // No value means unknown, which differs from offline: ChooseServedLocked does not count it
      // as online, yet ExpireHandshakes still treats such a peer as one that may answer.
      peer.set_online(std::nullopt);
    }
  }
  if (!closing && !end_reported) Invoke(options.on_disconnected, reason);
  end_reported = false;
}

void Client::Impl::OnError(const std::string& text) {
  const Error error(ErrorCode::kConnection, "strelix: connection error: " + text);
  // While Connect still waits, the error goes to it alone and no callback runs. After that,
  // on_disconnected reports it.
  if (!connect_resolved.exchange(true)) {
    connect_promise.set_exception(std::make_exception_ptr(error));
    return;
  }
  if (!closing) Invoke(options.on_disconnected, std::string(error.what()));
}

void Client::Impl::HandleWelcome(const WireMessage& message) {
  // Cleared whatever the message turns out to be. On a refusal the deadline stays set but has no
  // effect, as OnTimer and ArmTimer look at it only while a welcome is expected.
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
  welcome_deadline.reset();
  // The peers are entered and the key is handed to the socket before connect_promise is set, so
  // the caller that Connect releases finds the peer table already filled.
  ApplyWelcomePeers(message.peers.value_or(std::vector<WirePeer>{}));
  websocket->SendText(WireMessage::AnnounceKey(announced_key).Encode());
  websocket->MarkWelcomed();
  // The first accepted welcome releases Connect; a later one finds the flag set and is reported as
  // a reconnection.
  if (!connect_resolved.exchange(true)) {
    connect_promise.set_value();
  } else if (!closing) {
    Invoke(options.on_reconnected);
  }
}

void Client::Impl::ApplyWelcomePeers(const std::vector<WirePeer>& peers) {
  std::vector<std::string> listed;
  {
    const std::lock_guard lock(peer_table_mutex);
    for (const WirePeer& peer : peers) {
      AddPeerLocked(peer.id, peer.static_key);
      // A repeated id counts once: a, b, a gives two listed peers.
      if (std::find(listed.begin(), listed.end(), peer.id) == listed.end()) listed.push_back(peer.id);
    }
    ChooseServedLocked();
  }
  // The last list warned about is remembered, so reconnecting to the same list stays quiet. The
  // comparison includes order, so the same ids in another order warn again.
  if (listed.size() > 1 && listed != warned_peer_list) {
    warned_peer_list = listed;
    Warn("the relay lists " + std::to_string(listed.size()) + " paired peers (" + JoinIds(listed) +
         "); frames name no peer, so one is served at a time: the first the relay reports online "
         "(unpair the others to be rid of this warning)");
  }
}

// The caller holds peer_table_mutex. A known id keeps its entry, with its sessions and the key
// announced for it first, and peer_order records each id once, in the order it was first seen.
void Client::Impl::AddPeerLocked(const std::string& id, const std::string& announced) {
  if (peer_table.try_emplace(id, announced).second) peer_order.push_back(id);
}

// The caller holds peer_table_mutex and may use the pointer only while it does. When no peer is
// served, the result is null and `id` is left as it was.
PeerConn* Client::Impl::ServedLocked(std::string& id) {
  if (!served_peer) return nullptr;
  const auto found = peer_table.find(*served_peer);
  if (found == peer_table.end()) return nullptr;
  id = found->first;
  return &found->second;
}

void Client::Impl::ServeLocked(const std::string& id) {
  if (served_peer == id) return;
  if (served_peer) {
    // Whatever it had half-way came in frames that could have been anyone's.
    if (const auto old = peer_table.find(*served_peer); old != peer_table.end()) old->second.EndHalfFinished();
  }
  served_peer = id;
}

// Keeps the served peer while it is online, else takes the first online one in peer_order, else
// keeps a known one, else takes the first in order. With order a, b, c, a served but offline and
// only c online, it moves to c and returns "c"; if a comes back later, c stays. The result is set
// only for a move from one peer to another, so a first choice raises no warning.
std::optional<std::string> Client::Impl::ChooseServedLocked() {
  const auto is_online = [this](const std::string& id) {
    const auto found = peer_table.find(id);
    // An unknown status does not count as online, since the optional must hold true.
    return found != peer_table.end() && found->second.online() == true;
  };
  if (served_peer && is_online(*served_peer)) return std::nullopt;
  const auto first_online = std::find_if(peer_order.begin(), peer_order.end(), is_online);
  std::string chosen;
  if (first_online != peer_order.end()) {
    chosen = *first_online;
  } else if (served_peer && peer_table.contains(*served_peer)) {
    return std::nullopt;
  } else if (!peer_order.empty()) {
    chosen = peer_order.front();
  } else {
    return std::nullopt;
  }
  if (served_peer == chosen) return std::nullopt;
  const bool moved = served_peer.has_value();
  ServeLocked(chosen);
  if (!moved) return std::nullopt;
  return chosen;
}

void Client::Impl::Warn(const std::string& text) const { Invoke(options.on_warning, text); }

// A message of another type is ignored.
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
  // Before the first accepted welcome, Connect throws it.
  if (!connect_resolved.exchange(true)) {
    connect_promise.set_exception(std::make_exception_ptr(error));
    return;
  }
  // A later connection that the relay (or this side) refused carries nothing.
  if (!closing) Invoke(options.on_disconnected, std::string(error.what()));
  EndConnection(error.what());
  if (!closing) Invoke(options.on_refused, error);
}

void Client::Impl::EnqueueBinary(std::uint8_t type, const noise::Bytes& payload) {
  websocket->SendBinary(noise::EncodeEnvelope(type, payload));
}

void Client::Impl::EnqueueHandshakes(const std::vector<noise::Bytes>& messages) {
  for (const noise::Bytes& message : messages) EnqueueBinary(noise::kHandshakeEnvelope, message);
}

// ---- peers ----

void Client::Impl::Send(const std::string& peer_id, std::span<const std::byte> data) {
  // Only the view's element type changes here; the caller's bytes are not copied.
  const auto* const begin = reinterpret_cast<const std::uint8_t*>(data.data());
  const noise::ByteView plaintext(begin, data.size());
  const std::lock_guard lock(peer_table_mutex);
  // The lookup goes by the given id, so sending is not limited to the served peer.
  const auto peer = peer_table.find(peer_id);
  if (peer == peer_table.end()) {
    throw Error(ErrorCode::kNoPairedPeer, "strelix: no paired peer with ID \"" + peer_id + "\"");
  }
  if (peer->second.current_state() != noise::NoiseSession::kEstablished) {
    throw Error(ErrorCode::kNotReady, "strelix: peer session is not ready");
  }
  // Encrypted only when the connection takes the frame: a frame encrypted and
  // then dropped would spend a nonce the peer never sees, and the peer could
  // read nothing more on this session. Still under the lock, so frames reach
  // the connection in the order of their nonces.
  websocket->SendBuiltBinary(plaintext.size() + kTransportOverhead, [&] {
    // The size is handed over before the frame exists: 100 bytes of text make 117, with 1 for the
    // type and 16 for the tag.
    return noise::EncodeEnvelope(noise::kTransportEnvelope, peer->second.Send(plaintext));
  });
}

void Client::Impl::HandlePeerStatus(const WireMessage& message) {
  const std::string peer_id = message.peer_id.value_or("");
  // A value of the wrong type is not taken for offline: it changes no state and does not reach
  // on_peer_status.
  if (std::find(message.mistyped.begin(), message.mistyped.end(), "online") != message.mistyped.end()) {
    Warn("peer_status for peer " + peer_id + " ignored: \"online\" is not true or false");
    return;
  }
  const bool online = message.online.value_or(false);
  Invoke(options.on_peer_status, peer_id, online);
  // A status without "online" is told to the callback as offline but changes no state here.
  if (!message.online) return;

  noise::Bytes first;
  std::optional<std::string> moved_to;
  std::string served_id;
  bool served_elsewhere = false;
  {
    const std::lock_guard lock(peer_table_mutex);
    const auto peer = peer_table.find(peer_id);
    if (peer == peer_table.end()) return;
    peer->second.set_online(online);
    if (online) {
      peer->second.ForgetLastPeerRekey();  // it may have lost its last handshake with its connection
    } else {
      peer->second.EndHalfFinished();
    }
    // Comes after set_online, so that the choice already sees the new status.
    moved_to = ChooseServedLocked();
    PeerConn* const served = ServedLocked(served_id);
    served_elsewhere = online && served != &peer->second;
    // Of two peers exactly one starts the rekey: the one with the smaller id
    // (std::string compares its bytes as unsigned values).
    if (online && served == &peer->second && options.device_id < peer_id) {
      const Clock::time_point now = timing.now();
      first = peer->second.StartRekeyAsInitiator(key_pair, now + peer->second.HandshakeLimit(timing.handshake_limit));
    }
  }
  // Warnings and the first handshake message wait until the lock is released, because a callback
  // may call Send, which takes the same mutex.
  if (moved_to) Warn("serving peer " + *moved_to + ", the first paired peer the relay reports online");
  if (served_elsewhere) {
    Warn("peer " + peer_id + " is online but not served: this device serves peer " + served_id +
         ", and frames name no peer");
  }
  if (!first.empty()) EnqueueBinary(noise::kHandshakeEnvelope, first);
}

void Client::Impl::HandleHandshakeEnvelope(const noise::Bytes& payload) {
  std::string peer_id;
  HandshakeOutcome outcome;
  {
    const std::lock_guard lock(peer_table_mutex);
    PeerConn* const peer = ServedLocked(peer_id);
    if (peer == nullptr) return;
    const Clock::time_point now = timing.now();
    outcome = peer->HandleHandshakeEnvelope(key_pair, payload, now, now + timing.handshake_limit);
  }
  // Sent before ResolveHandshake, so anything the on_peer_ready callback sends follows the
  // handshake reply.
  if (outcome.reply) EnqueueBinary(noise::kHandshakeEnvelope, *outcome.reply);
  if (outcome.done) ResolveHandshake(peer_id, outcome);
}

// Judges the key, settles the sessions, answers the pairing and then calls back. The sessions come
// before the last two, so that whoever learns of the result can act on it at once. The key is
// judged without peer_table_mutex, so Send is not held up by the peer store.
void Client::Impl::ResolveHandshake(const std::string& peer_id, const HandshakeOutcome& outcome) {
  std::string announced;
  {
    const std::lock_guard lock(peer_table_mutex);
    const auto peer = peer_table.find(peer_id);
    if (peer == peer_table.end()) return;
    announced = peer->second.announced_static_key();
  }
  const HandshakeVerdict verdict = JudgeHandshake(peer_id, announced, outcome);
  SettleSessions(peer_id, outcome, verdict.error != nullptr);
  AnswerWaiter(peer_id, outcome, verdict.error);
  if (verdict.error) {
    Invoke(options.on_handshake_failed, peer_id, verdict.reason);
  } else {
    Invoke(options.on_peer_ready, peer_id);
  }
}

// A null error in the verdict means accepted. Exceptions are turned into a refusal here, so that
// the sessions are still settled and the waiter still gets an answer.
Client::Impl::HandshakeVerdict Client::Impl::JudgeHandshake(const std::string& peer_id,
                                                            const std::string& announced,
                                                            const HandshakeOutcome& outcome) {
  HandshakeVerdict verdict;
  if (outcome.failed || !outcome.peer_static_key) {
    verdict.error = std::make_exception_ptr(Error(ErrorCode::kServer, "strelix: handshake failed"));
    verdict.reason = "strelix: handshake failed";
    return verdict;
  }
  // Keys are compared as Base64 text. An empty announced key skips the first check and leaves the
  // decision to the peer store.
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
    verdict.error = std::make_exception_ptr(Error(ErrorCode::kPinMismatch, mismatch.what()));
    verdict.reason = mismatch.what();
  } catch (const std::exception& failure) {
    // Keeps the exception's own type for the waiter, kKeyMismatch from above included; only a pin
    // mismatch is rewrapped as an Error.
    verdict.error = std::current_exception();
    verdict.reason = failure.what();
  } catch (...) {
    verdict.error = std::current_exception();
    verdict.reason = "strelix: unknown failure";
  }
  return verdict;
}

// A refused handshake on the pending session gives up that one alone, without dropping the current
// session. An accepted one is promoted. Without a pending session, only a completed handshake
// whose key was refused drops the current session.
void Client::Impl::SettleSessions(const std::string& peer_id, const HandshakeOutcome& outcome, bool refused) {
  const std::lock_guard lock(peer_table_mutex);
  const auto peer = peer_table.find(peer_id);
  if (peer == peer_table.end()) return;
  if (outcome.used_pending) {
    if (refused) {
      peer->second.AbandonPending();
    } else {
      peer->second.PromotePending();
    }
  } else if (refused && !outcome.failed) {
    // A session whose key was rejected never carries traffic.
    peer->second.DropCurrent();
  }
}

void Client::Impl::AnswerWaiter(const std::string& peer_id, const HandshakeOutcome& outcome,
                                const std::exception_ptr& error) {
  std::shared_ptr<std::promise<Peer>> waiter;
  {
    const std::lock_guard lock(peer_waiters_mutex);
    const auto found = waiters_by_peer.find(peer_id);
    if (found != waiters_by_peer.end()) {
      // The waiter leaves the table under the lock and is answered outside it, so it is answered
      // once, and a later rekey with this peer finds none.
      waiter = std::move(found->second);
      waiters_by_peer.erase(found);
    }
  }
  if (!waiter) return;
  if (error) {
    FailPromise(*waiter, error);
    return;
  }
  try {
    // The key is present here, because JudgeHandshake gives an error whenever it is missing.
    waiter->set_value(Peer{peer_id, *outcome.peer_static_key});
  } catch (const std::future_error&) {
  }
}

// Collects what expired under the lock, then sends the restarts and reports the failures after
// releasing it. A handshake this side began is started again only with the served peer, and not
// when that peer is known to be offline.
void Client::Impl::ExpireHandshakes(Clock::time_point now) {
  std::vector<std::pair<std::string, std::string>> expired;  // peer, reason
  std::vector<noise::Bytes> restarts;
  {
    const std::lock_guard lock(peer_table_mutex);
    std::string served_id;
    const PeerConn* const served = ServedLocked(served_id);
    for (const std::string& id : peer_order) {
      // at() finds each id, because AddPeerLocked adds to peer_table and peer_order together.
      PeerConn& peer = peer_table.at(id);
      // Loops because a peer can have both a pending and a current handshake run out. A restarted
      // one gets a deadline counted from `now`, so it is not due in this pass.
      for (;;) {
        // Read before TakeExpired, so that the reason names the limit that applied to the expired
        // attempt; the restart asks for its limit anew.
        const std::chrono::nanoseconds ours_took = peer.HandshakeLimit(timing.handshake_limit);
        const std::optional<ExpiredHandshake> gone = peer.TakeExpired(now);
        if (!gone) break;
        std::string reason =
            "strelix: handshake timed out after " + DurationText(gone->ours ? ours_took : timing.handshake_limit);
        // This side starts again what it started, with a peer that may answer.
        if (gone->ours && &peer == served && peer.online() != false) {
          const Clock::time_point deadline = now + peer.HandshakeLimit(timing.handshake_limit);
          restarts.push_back(gone->pending ? peer.StartRekeyAsInitiator(key_pair, deadline)
                                           : peer.StartAsInitiator(key_pair, deadline));
          reason += "; starting a new one";
        }
        expired.emplace_back(id, std::move(reason));
      }
    }
  }
  EnqueueHandshakes(restarts);
  for (const auto& [peer_id, reason] : expired) Invoke(options.on_handshake_failed, peer_id, reason);
}

void Client::Impl::HandleTransportEnvelope(const noise::Bytes& payload) {
  Message message;
  {
    const std::lock_guard lock(peer_table_mutex);
    // The sender's id is filled in from served_peer, as the frame carries none.
    PeerConn* const peer = ServedLocked(message.peer_id);
    if (peer == nullptr) return;
    try {
      message.payload = peer->Recv(payload);
    } catch (...) {
      return;  // no session, not established, or not authentic: dropped
    }
    message.received_at = std::chrono::system_clock::now();
  }
  Invoke(options.on_message, message);
}

// ---- pairing ----

PairCode Client::Impl::RequestPairCode() {
  if (closing) throw ClosedError();
  // The answer arrives on the receive thread, so waiting for it there would never end.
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
    // Another call may have put its own request here meanwhile, so only this call's own is
    // removed.
    if (pending_pair_code == request) pending_pair_code.reset();
    throw ClosedError();
  }
  websocket->SendText(WireMessage::PairRequest().Encode());
  // Throws what HandleError or FailPairings stored, such as the relay's error or the closed error.
  const PairCodeEvent event = answer.get();

  PairCode result{event.code, event.expires_in, std::make_shared<std::promise<Peer>>()};
  {
    const std::lock_guard lock(code_waiters_mutex);
    // false: the side that shows the code does not start the handshake but waits for the one that
    // accepted it.
    waiters_by_code[event.code] = PairWaiter{false, result.peer_promise};
  }
  // Close may have emptied the tables between the answer and this registration. Nothing else might
  // then fail this promise, so it is done here.
  if (closing) {
    const std::lock_guard lock(code_waiters_mutex);
    waiters_by_code.erase(event.code);
    FailPromise(*result.peer_promise, std::make_exception_ptr(ClosedError()));
  }
  return result;
}

// Returns without waiting. When the client is closed, the error comes through the future instead
// of being thrown.
std::future<Peer> Client::Impl::AcceptPair(const std::string& code) {
  auto promise = std::make_shared<std::promise<Peer>>();
  std::future<Peer> result = promise->get_future();
  {
    const std::lock_guard lock(code_waiters_mutex);
    // Registered before the request is sent, so that a quick pair_complete finds its waiter. true
    // makes this side start the handshake.
    waiters_by_code[code] = PairWaiter{true, promise};
  }
  if (closing) {
    {
      const std::lock_guard lock(code_waiters_mutex);
      const auto found = waiters_by_code.find(code);
      // The promise is compared because another call with the same code may have replaced the
      // entry.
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
  // A code nobody asked for is dropped, as is a second answer to one request.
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
    // A code without a waiter ends here, before a peer is added or the served one changes.
    if (found == waiters_by_code.end()) return;
    waiter = std::move(found->second);
    waiters_by_code.erase(found);
  }
  const std::string peer_id = message.peer_id.value_or("");
  {
    // The peer just paired is the one to serve.
    const std::lock_guard lock(peer_table_mutex);
    AddPeerLocked(peer_id, message.peer_static_key.value_or(""));
    ServeLocked(peer_id);
  }
  {
    const std::lock_guard lock(peer_waiters_mutex);
    // Stored before the first handshake message goes out, so that ResolveHandshake finds whom to
    // answer.
    waiters_by_peer[peer_id] = waiter.promise;
  }
  // Only the accepting side has initiate set, so of the two devices one sends the first message
  // and the other replies.
  if (!waiter.initiate) return;
  noise::Bytes first;
  {
    const std::lock_guard lock(peer_table_mutex);
    const auto peer = peer_table.find(peer_id);
    if (peer == peer_table.end()) return;
    first = peer->second.StartAsInitiator(key_pair, timing.now() + peer->second.HandshakeLimit(timing.handshake_limit));
  }
  EnqueueBinary(noise::kHandshakeEnvelope, first);
}

// The error is not matched to one request, so it fails the pending code request and the pairings
// that still wait by code. Those already in their handshake, in waiters_by_peer, go on.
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

// Empties the three stages in the order a pairing passes through them. Each is taken under its own
// mutex and failed after that is released, so no two of these locks are held together.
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
