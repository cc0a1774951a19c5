/*
 * Handles the text frames that come after the welcome, on the client's one thread. Pairing calls
 * wait in shared.pair_waiters; a frame that answers one takes it out of the table before sending
 * the result. On pair_complete the waiter instead moves into the peer's entry, where
 * resolve_handshake later answers it. New handshakes and rekeys leave as binary envelopes through
 * the outgoing queue.
 */
#include "relay/client_tasks.h"

namespace veltraxon_desktop_lib::strelix::client {

bool id_smaller(const std::string& a, const std::string& b) {
  // std::string compares bytes as unsigned values, a proper prefix first.
  return a < b;
}

// run_read awaits this, so the frame outlives every handler that refers to it, and a handler
// waiting for room in the outgoing queue holds back the next read.
Task<void> dispatch(Shared& shared, const wire::WireMessage& frame) {
  if (frame.type == "error") {
    handle_error(shared, frame);
  } else if (frame.type == "pair_code") {
    handle_pair_code(shared, frame);
  } else if (frame.type == "pair_complete") {
    co_await handle_pair_complete(shared, frame);
  } else if (frame.type == "peer_status") {
    co_await handle_peer_status(shared, frame);
  }
  // Every other type, a second welcome included, is not this client's business after the welcome.
}

void handle_error(Shared& shared, const wire::WireMessage& frame) {
  const errors::Error error = errors::error_for_code(frame.code.value_or(""), frame.message.value_or(""));
  // The frame names no pairing call, so every waiter in the table gets its own copy of the error.
  // One already moved into a peer is not reached. A moved-from map has no guaranteed content,
  // hence the clear.
  std::map<std::string, PairWaiter> waiters = std::move(shared.pair_waiters);
  shared.pair_waiters.clear();
  for (auto& [code, waiter] : waiters) {
    peer::PairResult result;
    result.error = err_clone(error);
    waiter.result_sender.send(std::move(result));  // a waiter that gave up is skipped
  }
}

void handle_pair_code(Shared& shared, const wire::WireMessage& frame) {
  const auto found = shared.pair_waiters.find(kRequestWaiter);
  if (found == shared.pair_waiters.end()) return;
  PairWaiter waiter = std::move(found->second);
  shared.pair_waiters.erase(found);
  peer::PairResult result;
  result.code = frame.code.value_or("");
  result.expires_in = frame.expires_in.value_or(0);
  waiter.result_sender.send(std::move(result));
}

Task<void> handle_pair_complete(Shared& shared, const wire::WireMessage& frame) {
  if (!frame.peer_id) co_return;
  const std::string& peer_id = *frame.peer_id;

  std::optional<PairWaiter> waiter;
  if (frame.code && !frame.code->empty()) {
    if (const auto found = shared.pair_waiters.find(*frame.code); found != shared.pair_waiters.end()) {
      waiter.emplace(std::move(found->second));
      shared.pair_waiters.erase(found);
    }
  }

  // A known peer keeps its entry and session here, because try_emplace then ignores the key; the
  // next line brings the announced key up to date. Without a key in the frame the earlier one
  // stays.
  peer::PeerConn& peer = shared.peers.try_emplace(peer_id, frame.peer_static_key.value_or("")).first->second;
  if (frame.peer_static_key) peer.set_announced_static_key(*frame.peer_static_key);
  if (!waiter) co_return;

  const bool initiate = waiter->initiate;
  // Stored before the first handshake message is queued, so that resolve_handshake finds it when
  // the exchange ends.
  peer.set_first_pair_waiter(std::move(waiter->result_sender));
  if (!initiate) co_return;  // this side showed the code: the peer starts the handshake

  auto first = peer.start_as_initiator(shared.options.private_key);
  // No handshake will follow to answer the caller, so the waiter is taken back and failed here.
  if (!first) {
    if (auto taken = peer.take_first_pair_waiter()) {
      peer::PairResult result;
      result.error = std::move(first).error();
      taken->send(std::move(result));
    }
    co_return;
  }
  co_await enqueue_binary(shared, noise::kHandshakeEnvelope, std::move(first).value());
}

Task<void> handle_peer_status(Shared& shared, const wire::WireMessage& frame) {
  if (!frame.peer_id) co_return;
  const std::string& peer_id = *frame.peer_id;
  const bool online = frame.online.value_or(false);
  call_back(shared.options.on_peer_status, peer_id, online);
  // The comparison lets one of two different ids start, never both. It is not numeric: "dev-10"
  // comes before "dev-9" because '1' < '9', so dev-10 starts.
  if (!online || !id_smaller(shared.options.device_id, peer_id)) co_return;

  const auto found = shared.peers.find(peer_id);
  if (found == shared.peers.end()) co_return;
  // A start that fails goes unreported; the peer's next online status tries again.
  auto first = found->second.start_rekey_as_initiator(shared.options.private_key);
  if (!first) co_return;
  co_await enqueue_binary(shared, noise::kHandshakeEnvelope, std::move(first).value());
}

}  // namespace veltraxon_desktop_lib::strelix::client
