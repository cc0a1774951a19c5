#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "boost_quiet/asio.h"

#include "client_warning_limit.h"
#include "io_threads.h"
#include "listener/connection_acceptor.h"
#include "websocket_admission.h"
#include "websocket_session.h"

namespace veltraxon::gateway {

// The listening side of the websocket transport: accepts connections, gives each its
// WebsocketSession, and owns the I/O threads and every session until they are over. Which
// connections hold a place, and which give theirs up to a newer one, WebsocketAdmission decides;
// a refused connection is closed at once.
class WebsocketServer {
 public:
  static constexpr std::size_t kMaxConnections = WebsocketAdmission::kMaxConnections;

  struct Limits {
    // Other machines may connect: each remote address gets a share of the places only.
    bool limit_per_address = false;
    // A quiet client is pinged every half of it, and has another half to answer.
    std::chrono::seconds idle_timeout;
  };

  // Listens on `endpoint`; throws std::runtime_error with the reason when it cannot. Connections
  // wait in the listen queue until serve.
  WebsocketServer(const boost::asio::ip::tcp::endpoint& endpoint,
                  WebsocketSession::Listener& listener, Limits limits);
  // Closes every connection (status 1000, cut after a bounded wait), waits for its event thread
  // and stops the I/O threads. No listener call starts after it returns.
  ~WebsocketServer();
  WebsocketServer(const WebsocketServer&) = delete;
  WebsocketServer& operator=(const WebsocketServer&) = delete;

  // Starts accepting connections and the I/O threads; once only.
  void serve();

  // The port listened on (the bound one when the configured port was 0).
  std::uint16_t port() const { return acceptor_.port(); }
  // True on the event thread of one of this server's sessions.
  bool on_event_thread() const;

 private:
  static constexpr int kIoThreads = 2;

  // What admission decided for a new connection.
  struct Placement {
    std::shared_ptr<WebsocketSession> session;
    std::shared_ptr<WebsocketSession> replaced;  // gave its place up to this one
    WebsocketAdmission::Decision decision;
    bool answer_refusal = false;  // refused with an HTTP answer, not cut
  };

  // A new connection: given its session, answered with a refusal, or closed (WebsocketAdmission).
  void on_accept(boost::asio::ip::tcp::socket socket);
  // The caller holds sessions_mutex_: the connection's session, kept unless it is to be cut.
  Placement place_locked(boost::asio::ip::tcp::socket socket);
  // At most a few lines a window, whoever connects (refusal_lines_).
  void log_refusal(const WebsocketSession& session, const std::string& refusal);
  // Joins and drops the sessions that are over; the caller holds sessions_mutex_.
  std::vector<std::shared_ptr<WebsocketSession>> take_finished_locked();

  WebsocketSession::Listener& listener_;
  const WebsocketAdmission admission_;
  const std::chrono::seconds idle_timeout_;
  // The lines about refused connections, held to a few a window whoever connects.
  ClientWarningBudget refusal_lines_;
  // Every client's warnings together.
  const std::shared_ptr<WarningKind> warning_kind_ = client_warning_kind();
  const std::shared_ptr<boost::asio::io_context> io_;  // shared with the sessions
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  ConnectionAcceptor acceptor_;

  mutable std::mutex sessions_mutex_;
  std::vector<std::shared_ptr<WebsocketSession>> sessions_;
  bool shutting_down_ = false;

  IoThreads io_threads_;  // last: started by serve, once everything above exists
};

}  // namespace veltraxon::gateway
