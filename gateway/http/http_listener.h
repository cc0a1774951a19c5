#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "boost_quiet/asio.h"

#include "http_connection.h"
#include "io_threads.h"
#include "listener/connection_acceptor.h"
#include "transport/client_warning_limit.h"

namespace veltraxon::gateway {

// What an HttpListener's log lines and threads are called.
struct HttpListenerNames {
  // Begins the listener's log lines: "Herald HTTP listener".
  std::string listener;
  // Its threads': "herald-http", as "herald-http-1" ...
  std::string threads;
  // A sender, named with its address in the lines its requests cause: "Herald sender".
  std::string sender;
  // All senders together, in the line that counts what their budget held back: "Herald senders".
  std::string senders;
};

// Sizes of an HttpListener.
struct HttpListenerLimits {
  HttpConnectionLimits connection;
  // Connections open at once. When full, a new one takes the place of a connection of the host
  // holding the most (host_of) that is waiting for its next request, or has been busy with one
  // for the connection's slow_request already: the one of them waiting or busy longest. So a host
  // cannot keep another's requests out by holding connections open, however slowly it sends. When
  // there is no such connection, the new one is refused with 503.
  std::size_t max_connections = 4096;
  // Threads that serve every connection; a connection holds none while it waits.
  unsigned threads = 2;
};

// An HTTP/1.1 listener on a few threads of its own, whatever the number of connections: each
// connection (HttpConnection) waits on a strand, not on a thread. bind and start are apart, so
// that the port can be taken before the rest of the program is ready to serve it.
class HttpListener {
 public:
  HttpListener(HttpListenerNames names, HttpRoutes routes, HttpListenerLimits limits);
  ~HttpListener();

  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Binds and listens; false (with an error line) when the address cannot be had. Connections
  // wait in the kernel's queue until start.
  bool bind(const std::string& host, std::uint16_t port);
  // Starts serving; false when not bound.
  bool start();
  // Ends every connection and the threads, and closes the port; within the request deadline's
  // smallest slice, never waiting for a peer.
  void stop();

  bool is_bound() const { return bound_port_.load() != 0; }
  std::uint16_t bound_port() const { return bound_port_.load(); }
  std::size_t connection_count() const;

 private:
  void admit(boost::asio::ip::tcp::socket socket);
  // When the table is full: closes the connection that makes room (see HttpListenerLimits), or
  // answers this one 503 when none may.
  bool make_room(boost::asio::ip::tcp::socket& socket);
  void forget(HttpConnection& connection);

  const HttpListenerNames names_;
  const HttpRoutes routes_;
  const HttpListenerLimits limits_;
  const std::shared_ptr<ClientWarningBudgets> warning_budgets_ = std::make_shared<ClientWarningBudgets>();
  const std::shared_ptr<WarningKind> warning_kind_;
  std::atomic<std::uint16_t> bound_port_{0};
  std::atomic<bool> stopping_{false};

  struct Held {
    std::weak_ptr<HttpConnection> connection;
    boost::asio::ip::address host;
  };
  mutable std::mutex connections_mutex_;
  std::unordered_map<HttpConnection*, Held> connections_;                  // guarded
  std::unordered_map<boost::asio::ip::address, std::size_t> per_host_;  // guarded

  std::mutex lifecycle_mutex_;  // bind, start and stop
  // Declared after what the connections refer to, so that the handlers it still holds (and the
  // connections in them) go first.
  boost::asio::io_context context_;
  // Turns away, for want of descriptors, with a 503 that says so, so that no sender is left waiting.
  ConnectionAcceptor acceptor_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  IoThreads threads_;
};

}  // namespace veltraxon::gateway
