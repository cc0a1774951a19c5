/*
 * Keeps the table of connected clients between the websocket server, which reports sessions
 * opening, delivering frames and closing, and the callbacks registered by the owner. bind()
 * creates the server, start() lets it serve, and stop() destroys it and empties the table.
 * Outgoing frames take the other way: the session is looked up under the mutex, the mutex is
 * released, and the frame is queued on the session. The maps and the client count change together
 * under that mutex, while the running flag and bound port are atomics readable from any thread.
 */
#include "websocket_transport.h"

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "listen_endpoint.h"
#include "log_text.h"
#include "websocket_server.h"

namespace veltraxon::gateway {

std::unique_ptr<WebsocketTransport> WebsocketTransport::from_config(const std::string& config_path,
                                                                    const ContainerProbe& probe) {
  return std::make_unique<WebsocketTransport>(read_websocket_settings(config_path, probe));
}

WebsocketTransport::WebsocketTransport(WebsocketSettings settings)
    : host_(std::move(settings.host)),
      port_(settings.port),
      limits_{settings.limit_per_address, settings.idle_timeout} {}

WebsocketTransport::~WebsocketTransport() {
  try {
    stop();
  } catch (const std::exception& error) {
    spdlog::error("websocket transport teardown: {}", error.what());
  }
}

void WebsocketTransport::bind() {
  // An existing server makes this a no-op, so start() can call bind() whether or not the owner
  // already did.
  if (server_) {
    return;
  }
  try {
    boost::system::error_code error;
    const auto endpoint = resolve_listen_endpoint(host_, port_, error);
    if (error) {
      throw std::runtime_error(fmt::format("cannot resolve '{}': {}", log_text(host_),
                                           error.message()));
    }
    // The Listener base is private, so the conversion has to happen here; inside std::make_unique
    // it would not be accessible.
    WebsocketSession::Listener& listener = *this;
    server_ = std::make_unique<WebsocketServer>(endpoint, listener, limits_);
  } catch (const std::exception& error) {
    spdlog::error("websocket server failed to start on {}:{}", log_text(host_), port_);
    // A resolve failure thrown above passes through here too and comes out nested: "cannot listen
    // on h:1: cannot resolve 'h': ...".
    throw std::runtime_error(fmt::format("cannot listen on {}:{}: {}", log_text(host_), port_,
                                         error.what()));
  }
  bound_port_.store(server_->port());
}

void WebsocketTransport::start() {
  if (running_.load()) {
    return;
  }
  bind();
  server_->serve();
  // Set only after serve() has returned: if that throws, the transport still counts as bound but
  // not running, and stop() takes its short path.
  running_.store(true);
  spdlog::info("websocket server listening on ws://{}:{}", log_text(host_), server_->port());
}

void WebsocketTransport::stop() {
  if (!server_) {
    return;
  }
  if (!running_.load()) {
    server_.reset();  // bound, never served
    bound_port_.store(0);
    return;
  }
  if (server_->on_event_thread()) {
    throw std::logic_error("the websocket transport cannot be stopped from its own callbacks");
  }
  // Destroyed before mutex_ is taken, because session_closed() locks it as well and a session
  // closing during the teardown would have to wait for it. Clients still in the maps afterwards
  // are cleared without a disconnect callback.
  server_.reset();
  {
    const std::lock_guard lock(mutex_);
    clients_.clear();
    roles_.clear();
    client_count_.store(0);
  }
  bound_port_.store(0);
  running_.store(false);
  spdlog::info("websocket server stopped");
}

std::uint16_t WebsocketTransport::port() const {
  const auto bound = bound_port_.load();
  return bound != 0 ? bound : port_;
}

// Returns a shared owner, so the session stays alive for the caller even if session_closed()
// erases it right after the unlock.
std::shared_ptr<WebsocketSession> WebsocketTransport::find(ClientId client) const {
  const std::lock_guard lock(mutex_);
  const auto it = clients_.find(client);
  return it == clients_.end() ? nullptr : it->second;
}

void WebsocketTransport::send(ClientId client, const Frame& frame) {
  if (const auto session = find(client)) {
    session->queue(std::make_shared<const Frame>(frame));
  }
}

bool WebsocketTransport::wait_for_room(ClientId client) {
  const auto session = find(client);
  if (!session) {
    return false;
  }
  // Waiting is for the client's own handlers only: any other thread may be one its writes need.
  return !session->on_event_thread() || session->wait_for_room();
}

std::vector<std::shared_ptr<WebsocketSession>> WebsocketTransport::sessions() const {
  std::vector<std::shared_ptr<WebsocketSession>> sessions;
  const std::lock_guard lock(mutex_);
  sessions.reserve(clients_.size());
  for (const auto& [id, session] : clients_) {
    sessions.push_back(session);
  }
  return sessions;
}

void WebsocketTransport::broadcast(const Frame& frame) {
  const auto receivers = sessions();
  if (receivers.empty()) {
    return;
  }
  // One copy of the frame, shared by every client's queue.
  const auto shared = std::make_shared<const Frame>(frame);
  for (const auto& session : receivers) {
    session->queue(shared);
  }
}

void WebsocketTransport::broadcast_frames(std::span<const SharedFrame> frames) {
  for (const auto& session : sessions()) {
    for (const auto& frame : frames) {
      if (!session->queue(frame)) {
        break;  // closing: it takes nothing more
      }
    }
  }
}

void WebsocketTransport::disconnect(ClientId client) {
  if (const auto session = find(client)) {
    // Only the session is told to close; the table entry stays until session_closed() removes it.
    session->close();
  }
}

Transport::ClientRole WebsocketTransport::role(ClientId client) const {
  const std::lock_guard lock(mutex_);
  const auto it = roles_.find(client);
  return it == roles_.end() ? ClientRole::Viewer : it->second;
}

void WebsocketTransport::session_opened(const std::shared_ptr<WebsocketSession>& session) {
  // fetch_add returns the old value, so the first client gets 1 and the next 2. A stop and restart
  // does not reset the counter.
  const ClientId id = next_client_id_.fetch_add(1);
  session->set_client_id(id);
  const ClientRole client_role = session->role();
  {
    const std::lock_guard lock(mutex_);
    clients_[id] = session;
    roles_[id] = client_role;
    client_count_.store(clients_.size());
  }
  spdlog::info("client {} connected from {} as {}", id, session->remote_address(),
               role_name(client_role));
  // Runs after the client is in both maps and the mutex is released, so a connect handler can call
  // send() or role() for this id without deadlock.
  call_guarded(connect_, "connect", id);
}

void WebsocketTransport::session_frame(WebsocketSession& session, const Frame& frame) {
  call_guarded(receive_, "receive", session.client_id(), frame);
}

void WebsocketTransport::session_closed(WebsocketSession& session) {
  const ClientId id = session.client_id();
  {
    const std::lock_guard lock(mutex_);
    // Nothing erased means the client is already out of the table, so its disconnect callback runs
    // at most once.
    if (clients_.erase(id) == 0) {
      return;
    }
    roles_.erase(id);
    client_count_.store(clients_.size());
  }
  spdlog::info("client {} disconnected", id);
  // The entry is gone by now: a send() to this id from the handler does nothing, and role()
  // answers Viewer.
  call_guarded(disconnect_, "disconnect", id);
}

}  // namespace veltraxon::gateway
