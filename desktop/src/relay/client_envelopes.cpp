#include "relay/base64.h"
#include "relay/client_tasks.h"

namespace veltraxon_desktop_lib::strelix::client {

Task<void> enqueue_binary(Shared& shared, std::uint8_t type, noise::Bytes payload) {
  co_await shared.outgoing.push(noise::encode_envelope(type, payload));
}

// Envelopes name no peer: the relay connects this device with its one paired peer, so each goes
// to the first peer of the table.
Task<void> handle_handshake_envelope(Shared& shared, noise::ByteView payload) {
  if (shared.peers.empty()) co_return;
  peer::HandshakeOutcome outcome =
      shared.peers.begin()->second.handle_handshake_envelope(shared.options.private_key, payload);
  if (outcome.reply) co_await enqueue_binary(shared, noise::kHandshakeEnvelope, std::move(*outcome.reply));
  if (outcome.done) resolve_handshake(shared, outcome);
}

void resolve_handshake(Shared& shared, const peer::HandshakeOutcome& outcome) {
  if (shared.peers.empty()) return;
  const std::string peer_id = shared.peers.begin()->first;
  peer::PeerConn& peer = shared.peers.begin()->second;

  errors::MaybeError error;
  std::optional<crypto::PublicKey> static_key;
  if (outcome.failed || !outcome.remote_static) {
    error = errors::Error::server("handshake with " + peer_id + " failed");
  } else {
    const std::string encoded = base64::encode(outcome.remote_static->data(), outcome.remote_static->size());
    // The key the relay announced is checked before anything is pinned: a refused key must not
    // stay pinned and lock the genuine peer out later.
    if (!peer.announced_static_key().empty() && peer.announced_static_key() != encoded) {
      error = errors::error_for_code(
          "key_mismatch", "server-announced key for peer " + peer_id + " does not match the authenticated handshake");
    } else {
      error = shared.peer_store.pin_or_verify(peer_id, encoded);
    }
    if (!error) {
      auto key = crypto::PublicKey::from_bytes(*outcome.remote_static);
      if (key) static_key = key.value();
    }
  }

  if (outcome.used_pending) {
    if (error) {
      peer.abandon_pending();  // a failed rekey: the current session stays in use
      return;
    }
    peer.promote_pending();
  } else if (error && !outcome.failed) {
    // A peer whose key was refused gets no established session to send through.
    peer.drop_current();
  }

  std::optional<peer::PairResultSender> waiter = peer.take_first_pair_waiter();
  peer::PairResult result;
  if (error) {
    result.error = std::move(error);
    if (waiter) waiter->send(std::move(result));
    return;
  }
  result.peer_id = peer_id;
  result.peer_static_key = static_key;
  if (waiter) waiter->send(std::move(result));
  call_back(shared.options.on_peer_ready, peer_id);
}

void handle_transport_envelope(Shared& shared, noise::ByteView payload, IncomingQueue& incoming) {
  if (shared.peers.empty()) return;
  auto& [peer_id, peer] = *shared.peers.begin();
  auto plaintext = peer.recv(payload);
  if (!plaintext) return;
  Message message{peer_id, std::move(plaintext).value(), peerstore::now_rfc3339()};
  incoming.try_push(std::move(message));  // a full queue, or none to read it: dropped
}

}  // namespace veltraxon_desktop_lib::strelix::client
