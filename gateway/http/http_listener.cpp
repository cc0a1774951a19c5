/*
 * Accepts HTTP connections on one io_context and keeps a table of the open ones, with a count per
 * host. The acceptor hands each socket to admit, which enters an HttpConnection in the table and
 * starts it; when that connection ends, its callback reaches forget, which takes it out. start
 * needs a successful bind first, and stop undoes both. lifecycle_mutex_ serialises those three and
 * connections_mutex_ guards the table; where both are held, lifecycle_mutex_ is taken first.
 */
#include "http_listener.h"

#include <utility>

#include <sys/socket.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "peer_address.h"

namespace veltraxon::gateway {
namespace {

namespace asio = boost::asio;

// Sent to a connection that finds every slot busy with a request, best effort and without waiting.
void answer_busy(asio::ip::tcp::socket& socket, std::size_t slots) {
  const std::string body = fmt::format("all {} connections are busy with a request; try again\n", slots);
  const std::string answer = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      body.size(), body);
  // The caller holds connections_mutex_, so this must not block; MSG_NOSIGNAL keeps a peer that
  // has already gone from raising SIGPIPE.
  [[maybe_unused]] const auto sent =
      ::send(socket.native_handle(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Every connection from one address draws on the same allowance of warnings.
WarningSource sender_warning_source(const std::string& sender, const asio::ip::address& address,
                                    const std::shared_ptr<WarningKind>& kind) {
  return WarningSource{sender + " " + unmapped_address(address).to_string(), "line(s) it caused", true, kind};
}

}  // namespace

// The first initializer moves from names, so the later ones read names_. Each socket gets its own
// strand because HttpConnection requires one as its executor.
HttpListener::HttpListener(HttpListenerNames names, HttpRoutes routes, HttpListenerLimits limits)
    : names_(std::move(names)),
      routes_(std::move(routes)),
      limits_(limits),
      warning_kind_(WarningKind::create(names_.senders, "address(es)")),
      acceptor_(context_,
                {names_.listener, too_many_open_files_http_answer(), ConnectionAcceptor::SocketExecutor::kOwnStrand},
                [this](asio::ip::tcp::socket socket) { admit(std::move(socket)); }) {}

HttpListener::~HttpListener() { stop(); }

bool HttpListener::bind(const std::string& host, std::uint16_t port) {
  const std::lock_guard lock(lifecycle_mutex_);
  if (acceptor_.is_open()) {
    return true;
  }
  if (!acceptor_.listen(host, port)) {
    return false;
  }
  bound_port_ = acceptor_.port();
  return true;
}

bool HttpListener::start() {
  const std::lock_guard lock(lifecycle_mutex_);
  if (threads_.running()) {
    return true;
  }
  if (!acceptor_.is_open()) {
    return false;
  }
  {
    const std::lock_guard table(connections_mutex_);
    stopping_ = false;
  }
  // After an earlier stop the context stays stopped until restart, and run would return at once.
  // The work guard then keeps the threads in run while no handler is pending.
  context_.restart();
  work_.emplace(context_.get_executor());
  acceptor_.start();
  threads_.start(context_, limits_.threads, names_.threads, names_.listener);
  return true;
}

void HttpListener::stop() {
  const std::lock_guard lock(lifecycle_mutex_);
  std::vector<std::shared_ptr<HttpConnection>> open;
  {
    const std::lock_guard table(connections_mutex_);
    // admit reads this under the same mutex, so a socket accepted meanwhile is either in the table
    // before the loop below or dropped.
    stopping_ = true;
    for (const auto& [raw, held] : connections_) {
      if (auto connection = held.connection.lock()) {
        open.push_back(std::move(connection));
      }
    }
  }
  if (!threads_.running()) {
    acceptor_.close();
  } else {
    acceptor_.stop();
    for (const auto& connection : open) {
      connection->close();
    }
    open.clear();
    // While the guard stands, run does not return for want of work, and the join below would not
    // end.
    work_.reset();
    threads_.join();  // once every connection has ended
  }
  bound_port_ = 0;
}

std::size_t HttpListener::connection_count() const {
  const std::lock_guard table(connections_mutex_);
  return connections_.size();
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
    if (stopping_) {
      return;
    }
    // make_room may answer on the socket, so it is moved from only afterwards. A connection told
    // to close keeps its entry until forget gets this mutex, so the table can briefly exceed the
    // limit: 4097 entries with the default 4096.
    if (connections_.size() >= limits_.max_connections && !make_room(socket)) {
      return;
    }
    connection =
        std::make_shared<HttpConnection>(std::move(socket), routes_, limits_.connection,
                                         HttpWarningSource{warning_budgets_, sender_warning_source(names_.sender, remote.address(), warning_kind_)},
                                         [this](HttpConnection& ended) { forget(ended); });
    const auto host = host_of(remote.address());
    connections_.emplace(connection.get(), Held{connection, host});
    ++per_host_[host];
  }
  connection->start();
}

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
    if (!candidate) {
      continue;
    }
    // The count covers all of the host's connections, not just those that may go. If one host
    // holds 3 and another 1, the first loses a connection even when the other's has waited longer;
    // at 2 each, the earlier time decides.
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

void HttpListener::forget(HttpConnection& connection) {
  const std::lock_guard table(connections_mutex_);
  const auto found = connections_.find(&connection);
  if (found == connections_.end()) {
    return;
  }
  // A count falling from 2 to 1 stays; from 1 to 0 the host is erased, so per_host_ does not grow
  // with hosts that have left.
  if (const auto host = per_host_.find(found->second.host); host != per_host_.end() && --host->second == 0) {
    per_host_.erase(host);
  }
  connections_.erase(found);
}

}  // namespace veltraxon::gateway
