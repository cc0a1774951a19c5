#pragma once

#include <memory>
#include <optional>
#include <string>

#include "relay/client.h"
#include "relay/websocket.h"

// The relay client's work on its thread: opening a connection, the connection task with its
// keepalive and reconnection, the run loop that reads and writes one connection, and the handlers
// of the frames it reads. Each takes the client's shared state; all run on the client's thread.
namespace veltraxon_desktop_lib::strelix::client {

using Connection = std::unique_ptr<WebsocketConnection>;
using IncomingQueue = BlockingQueue<Message>;

// Opens one websocket with the device's query, waits at most 10 s for the welcome, records the
// peers it lists and announces this device's key.
Task<Result<Connection, errors::Error>> dial(Shared& shared);

// Keeps the client connected after connect: the run loop, pings, reconnection. Ends the incoming
// queue and closes the outgoing queue when it ends.
Task<void> connection_task(std::shared_ptr<Shared> shared, Connection connection,
                           std::shared_ptr<IncomingQueue> incoming);

// One connection's life: reads and dispatches until the stream ends (the reason) while a writer
// sends queued frames.
Task<std::string> run_loop(std::shared_ptr<Shared> shared, WebsocketConnection& connection, IncomingQueue& incoming);
Task<std::string> run_read(Shared& shared, WebsocketConnection& connection, IncomingQueue& incoming);
Task<void> run_write(Shared& shared, WebsocketConnection& connection, const bool& stop);

// Text frames after the welcome.
Task<void> dispatch(Shared& shared, const wire::WireMessage& frame);
void handle_error(Shared& shared, const wire::WireMessage& frame);
void handle_pair_code(Shared& shared, const wire::WireMessage& frame);
Task<void> handle_pair_complete(Shared& shared, const wire::WireMessage& frame);
Task<void> handle_peer_status(Shared& shared, const wire::WireMessage& frame);

// Binary envelopes.
Task<void> handle_handshake_envelope(Shared& shared, noise::ByteView payload);
void resolve_handshake(Shared& shared, const peer::HandshakeOutcome& outcome);
void handle_transport_envelope(Shared& shared, noise::ByteView payload, IncomingQueue& incoming);
// Queues one binary envelope, waiting for room; dropped when the queue is closed.
Task<void> enqueue_binary(Shared& shared, std::uint8_t type, noise::Bytes payload);

// accept_pair on the client's thread.
Task<std::optional<Result<PairedPeer, errors::Error>>> accept_pair_task(
    std::shared_ptr<Shared> shared, std::string code, std::chrono::steady_clock::time_point give_up_at);

// Whether `a` comes before `b` byte by byte, a proper prefix first: the side with the smaller
// device id starts the rekey when a peer comes online.
bool id_smaller(const std::string& a, const std::string& b);

// Runs an embedder's callback; what it throws stays with it.
template <class Callback, class... Args>
void call_back(const Callback& callback, Args&&... args) {
  if (!callback) return;
  try {
    callback(std::forward<Args>(args)...);
  } catch (...) {
  }
}

}  // namespace veltraxon_desktop_lib::strelix::client
