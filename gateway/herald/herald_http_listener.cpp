/*
 * Accepts TCP connections on one listening socket and hands each to an HttpConnection, all driven
 * by a small pool of threads running one io_context. The calls go bind, start, stop, and stop
 * closes the socket, so a later start needs another bind. Accepting is a chain: accept_next waits
 * for one connection, on_accepted deals with it and arms the next wait, all on accept_strand_. A
 * table of open connections, guarded by connections_mutex_, enforces the connection limit and lets
 * stop reach each one; lifecycle_mutex_ is taken first where both are needed.
 */
#include "herald_http_listener.h"

#include <exception>
#include <utility>

#include <sys/socket.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/thread_name.h"
#include "log_text.h"
#include "peer_address.h"
#include "tcp_listen.h"

namespace veltraxon::gateway {
namespace {

namespace asio = boost::asio;

// How long accepting pauses when a connection can be neither taken nor turned away.
constexpr std::chrono::milliseconds kOutOfDescriptorsPause{100};

// Sent to a connection that finds every slot busy with a request, best effort and without waiting.
void answer_busy(asio::ip::tcp::socket& socket, std::size_t slots) {
  const std::string body = fmt::format("all {} connections are busy with a request; try again\n", slots);
  const std::string answer = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      body.size(), body);
  // Must not block, since the caller holds connections_mutex_ on the accept strand. MSG_NOSIGNAL
  // turns a peer that has already gone into an error here instead of a SIGPIPE that would end the
  // process.
  [[maybe_unused]] const auto sent =
      ::send(socket.native_handle(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Every connection from one address draws on the same allowance of warnings.
WarningSource sender_warning_source(const asio::ip::address& address, const std::shared_ptr<WarningKind>& kind) {
  return WarningSource{"Herald sender " + unmapped_address(address).to_string(), "line(s) it caused", true, kind};
}

}  // namespace

HttpListener::HttpListener(std::string name, std::string thread_name, HttpRoutes routes,
                           HttpListenerLimits limits)
    : name_(std::move(name)),
      thread_name_(std::move(thread_name)),
      routes_(std::move(routes)),
      limits_(limits),
      out_of_descriptors_(name_ + " refused a connection"),
      accept_strand_(asio::make_strand(context_)),
      acceptor_(accept_strand_),
      accept_pause_(accept_strand_) {}

// The threads and each connection's end callback use this object, so they have to be finished
// before its members go.
HttpListener::~HttpListener() { stop(); }

bool HttpListener::bind(const std::string& host, std::uint16_t port) {
  const std::lock_guard lock(lifecycle_mutex_);
  // An open acceptor counts as success whatever host and port are asked for now; moving to another
  // address takes a stop first.
  if (acceptor_.is_open()) {
    return true;
  }
  auto error = listen_on(acceptor_, host, port);
  if (error) {
    spdlog::error("{} failed to bind {}:{} ({})", name_, log_text(host), port, error.message());
    return false;
  }
  // Read back from the socket, not copied from the argument: with port 0 the system picks the
  // number.
  bound_port_ = acceptor_.local_endpoint(error).port();
  return true;
}

bool HttpListener::start() {
  const std::lock_guard lock(lifecycle_mutex_);
  if (!threads_.empty()) {
    return true;
  }
  if (!acceptor_.is_open()) {
    return false;
  }
  {
    const std::lock_guard table(connections_mutex_);
    stopping_ = false;
  }
  // After an earlier stop the context has run out of work, and run() would return at once without
  // this reset.
  context_.restart();
  // Keeps run() from returning while nothing is pending; stop releases it so that the threads can
  // end.
  work_.emplace(context_.get_executor());
  asio::post(accept_strand_, [this] { accept_next(); });
  const unsigned count = std::max(1U, limits_.threads);
  for (unsigned i = 0; i < count; ++i) {
    threads_.emplace_back([this, i] {
      name_this_thread(fmt::format("{}-{}", thread_name_, i + 1));
      // An exception from a handler leaves run() but does not stop the context, so the thread logs
      // it and goes back in. Only a normal return, with no work left, ends the thread.
      for (;;) {
        try {
          context_.run();
          return;
        } catch (const std::exception& error) {
          spdlog::error("{}: unexpected exception: {}", name_, log_text(error.what()));
        } catch (...) {
          spdlog::error("{}: unexpected exception", name_);
        }
      }
    });
  }
  return true;
}

void HttpListener::stop() {
  const std::lock_guard lock(lifecycle_mutex_);
  // Strong references are gathered under the table lock but closed after it is released, because
  // an ending connection calls forget, which takes the same lock.
  std::vector<std::shared_ptr<HttpConnection>> open;
  {
    const std::lock_guard table(connections_mutex_);
    stopping_ = true;
    for (const auto& [raw, held] : connections_) {
      if (auto connection = held.connection.lock()) {
        open.push_back(std::move(connection));
      }
    }
  }
  // Without threads a posted handler would never run, so the acceptor is closed directly. With
  // threads it may be in use on the accept strand, and the close has to take its turn there.
  if (threads_.empty()) {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  } else {
    asio::post(accept_strand_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      accept_pause_.cancel();
    });
    for (const auto& connection : open) {
      connection->close();
    }
    open.clear();
    work_.reset();
    threads_.clear();  // joins them once every connection has ended
  }
  bound_port_ = 0;
}

std::size_t HttpListener::connection_count() const {
  const std::lock_guard table(connections_mutex_);
  return connections_.size();
}

// The new socket gets a strand of its own, so different connections can be served in parallel,
// while the completion itself runs on the accept strand.
void HttpListener::accept_next() {
  acceptor_.async_accept(asio::make_strand(context_),
                         asio::bind_executor(accept_strand_, [this](boost::system::error_code error,
                                                                    asio::ip::tcp::socket socket) {
                           on_accepted(error, std::move(socket));
                         }));
}

// Unless the listener is stopping, every path must lead to one further accept_next, directly or
// through turn_away_waiting; a path without it would end accepting for good.
void HttpListener::on_accepted(boost::system::error_code error, asio::ip::tcp::socket socket) {
  if (stopping_ || !acceptor_.is_open()) {
    return;
  }
  if (error) {
    if (is_out_of_descriptors(error)) {
      turn_away_waiting();
      return;
    }
    if (error != asio::error::connection_aborted && error != asio::error::would_block &&
        error != asio::error::try_again && error != asio::error::interrupted) {
      spdlog::warn("{} failed to accept a connection: {}", name_, error.message());
    }
    accept_next();
    return;
  }
  if (turned_away_from_saving_reserve(socket, out_of_descriptors_, too_many_open_files_http_answer())) {
    accept_next();
    return;
  }
  // A failure to set up one connection, such as running out of memory, costs that connection only
  // and must not skip the accept_next below.
  try {
    admit(std::move(socket));
  } catch (const std::exception& failure) {
    spdlog::error("{} could not serve a connection: {}", name_, log_text(failure.what()));
  }
  accept_next();
}

void HttpListener::turn_away_waiting() {
  out_of_descriptors_.refused();
  if (spare_descriptor_.turn_away(acceptor_.native_handle(), too_many_open_files_http_answer())) {
    accept_next();
    return;
  }
  // Not even the spare could be had: the connection stays queued, and accepting again at once
  // would only fail again.
  accept_pause_.expires_after(kOutOfDescriptorsPause);
  // Cancelling has no effect on a wait that has already expired and is queued, hence the checks
  // for stopping and a closed acceptor besides the error.
  accept_pause_.async_wait([this](boost::system::error_code error) {
    if (!error && !stopping_ && acceptor_.is_open()) {
      accept_next();
    }
  });
}

void HttpListener::admit(asio::ip::tcp::socket socket) {
  boost::system::error_code error;
  const auto remote = socket.remote_endpoint(error);
  if (error) {
    return;  // gone already
  }
  std::shared_ptr<HttpConnection> connection;
  {
    const std::lock_guard table(connections_mutex_);
    // Checked under the same lock with which stop sets the flag and collects the table: a
    // connection is either in the table for stop to close or turned back here.
    if (stopping_) {
      return;
    }
    if (connections_.size() >= limits_.max_connections && !make_room(socket)) {
      return;
    }
    connection =
        std::make_shared<HttpConnection>(std::move(socket), routes_, limits_.connection,
                                         HttpWarningSource{warning_budgets_, sender_warning_source(remote.address(), warning_kind_)},
                                         [this](HttpConnection& ended) { forget(ended); });
    const auto host = host_of(remote.address());
    connections_.emplace(connection.get(), Held{connection, host});
    ++per_host_[host];
  }
  // Started after the lock is released, since a connection that ends early calls forget, which
  // needs it.
  connection->start();
}

// Called with connections_mutex_ held; true means the newcomer may be added. With host A holding 3
// connections and B holding 1, A's loses its place even if B's has been idle longer; age decides
// only between equal counts. As the chosen one is still in the table, a limit of 100 can briefly
// show 101 entries.
bool HttpListener::make_room(asio::ip::tcp::socket& socket) {
  // Of the connections that may go, one of the host holding the most, and of those the one waiting
  // or busy longest.
  std::shared_ptr<HttpConnection> longest;
  std::size_t longest_host_holds = 0;
  HttpConnection::Clock::time_point since;
  const auto now = HttpConnection::Clock::now();
  for (const auto& [raw, held] : connections_) {
    auto connection = held.connection.lock();
    if (!connection) {
      continue;
    }
    const auto candidate = connection->idle_or_slow_since(now, limits_.connection.slow_request);
    // Neither idle nor slow: a request in normal progress is not sacrificed for a newcomer.
    if (!candidate) {
      continue;
    }
    const auto counted = per_host_.find(held.host);
    const std::size_t host_holds = counted == per_host_.end() ? 0 : counted->second;
    if (!longest || host_holds > longest_host_holds || (host_holds == longest_host_holds && *candidate < since)) {
      longest = std::move(connection);
      longest_host_holds = host_holds;
      since = *candidate;
    }
  }
  if (!longest) {
    answer_busy(socket, limits_.max_connections);
    return false;
  }
  // It leaves the table once it has closed, a moment from now.
  longest->close();
  return true;
}

// A second call for the same connection finds nothing and returns, so its host is counted down
// once. Hosts that reach zero are erased, which keeps per_host_ no larger than the table.
void HttpListener::forget(HttpConnection& connection) {
  const std::lock_guard table(connections_mutex_);
  const auto found = connections_.find(&connection);
  if (found == connections_.end()) {
    return;
  }
  if (const auto host = per_host_.find(found->second.host); host != per_host_.end() && --host->second == 0) {
    per_host_.erase(host);
  }
  connections_.erase(found);
}

}  // namespace veltraxon::gateway
