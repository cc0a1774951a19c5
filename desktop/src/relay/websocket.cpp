/*
 * Opens websocket connections for ws and wss URLs and carries messages over them with Boost.Beast.
 * open_websocket resolves the host, connects, performs the TLS handshake for wss and then the
 * websocket upgrade. Meanwhile two guards, one for the deadline and one for the stop token, can
 * shut the socket, which makes the pending step fail; the failed step then asks them for the real
 * cause. Handlers that can outlive a connection reach it through a small shared state whose
 * pointer is cleared first, which needs no lock because they run on the client's I/O thread.
 */
#include "relay/websocket.h"

#include "boost_quiet/beast_ssl.h"
#include "relay/http_status.h"
#include "relay/lookup.h"
#include "relay/network_error.h"
#include "relay/tls.h"

namespace veltraxon_desktop_lib::strelix {
namespace {

namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Larger than any frame the relay protocol carries.
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// Makes an awaited operation store its error in `error` instead of throwing, so `error` must live
// until the operation has completed.
auto capture(error_code& error) { return asio::redirect_error(asio::use_awaitable, error); }

std::string read_failure(const error_code& error) {
  // The socket ended without the websocket closing handshake.
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
    return "WebSocket protocol error: Connection reset without closing handshake";
  }
  return network_error_text(error);
}

// How long a polite close waits for the relay's answer before the socket is closed anyway.
constexpr std::chrono::seconds kCloseAnswerWait{1};

// The same logic serves plain and TLS streams: only the stream type differs, and get_lowest_layer
// finds the TCP stream beneath either.
template <class Stream>
class Connection final : public WebsocketConnection {
 public:
  template <class... Args>
  explicit Connection(const asio::any_io_executor& executor, Args&&... args)
      : stream_(executor, std::forward<Args>(args)...), close_timer_(executor) {}
  ~Connection() override { life_->self = nullptr; }

  Stream& stream() { return stream_; }

  Task<Incoming> read() override {
    error_code error;
    co_await stream_.async_read(buffer_, capture(error));
    if (error == ws::error::closed) co_return Incoming{Incoming::Kind::kClosed, {}};
    if (error) co_return Incoming{Incoming::Kind::kFailed, read_failure(error)};
    Incoming message{stream_.got_text() ? Incoming::Kind::kText : Incoming::Kind::kBinary,
                     beast::buffers_to_string(buffer_.data())};
    // async_read appends to the buffer, so the message just copied must be dropped or the next one
    // would start with it.
    buffer_.consume(buffer_.size());
    co_return message;
  }

  // `data` is taken by value and lives in the coroutine's frame, so the bytes stay in place until
  // the write completes. The text flag belongs to the stream, not to the message, which is one
  // reason why writes must not overlap.
  Task<std::optional<std::string>> write(bool text, std::string data) override {
    error_code error;
    stream_.text(text);
    co_await stream_.async_write(asio::buffer(data), capture(error));
    if (error) co_return network_error_text(error);
    co_return std::nullopt;
  }

  // Closes the TCP socket beneath the websocket and TLS layers, so neither sends a closing
  // message. Cancelling the timer ends the wait that close() may have started.
  void shut() noexcept override {
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
    close_timer_.cancel();
  }

  // Returns at once, so the connection has to be kept alive for the closing handshake to go on. If
  // the relay answers after 200 ms, the close handler shuts the socket and cancels the timer,
  // whose handler then sees an error and does nothing. Without an answer the timer shuts the
  // socket after one second. Repeated calls are ignored, since a stream allows one close operation
  // at a time.
  void close() noexcept override {
    if (closing_) return;
    closing_ = true;
    // The handlers may outlive the connection: they reach it only while it is there.
    std::weak_ptr<Life> life = life_;
    const auto shut_if_alive = [life](const error_code&) {
      if (const auto alive = life.lock(); alive && alive->self != nullptr) alive->self->shut();
    };
    try {
      stream_.async_close(ws::close_code::normal, shut_if_alive);
      close_timer_.expires_after(kCloseAnswerWait);
      close_timer_.async_wait([shut_if_alive](const error_code& error) {
        if (!error) shut_if_alive(error);
      });
    } catch (...) {
      // Starting either operation can throw, for example when memory runs out, and no exception
      // may leave a noexcept function.
      shut();
    }
  }

 private:
  struct Life {
    Connection* self;
  };

  Stream stream_;
  beast::flat_buffer buffer_;
  asio::steady_timer close_timer_;
  bool closing_ = false;
  // The only lasting owner of the Life: the handlers hold weak pointers, so once the connection is
  // gone their lock gives nothing.
  std::shared_ptr<Life> life_ = std::make_shared<Life>(Life{this});
};

using PlainConnection = Connection<ws::stream<beast::tcp_stream>>;
using TlsConnection = Connection<ws::stream<beast::ssl_stream<beast::tcp_stream>>>;

// The URL keeps an IPv6 host in brackets, but the lookup is given the bare address: "[::1]"
// becomes "::1". Other hosts pass unchanged.
std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

template <class Stream>
Task<std::optional<std::string>> upgrade(Stream& stream, const Url& url) {
  // The stream's own handshake and idle timeouts and its keep-alive pings are off; OpeningDeadline
  // limits the opening and close() has its own timer.
  stream.set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
  stream.set_option(ws::stream_base::decorator([](ws::request_type& request) {
    request.erase(beast::http::field::user_agent);  // only the headers the handshake needs
  }));
  // A message beyond this size makes the read fail, which read() reports as kFailed.
  stream.read_message_max(kMaxMessageBytes);
  ws::response_type response;
  error_code error;
  co_await stream.async_handshake(response, url.host_and_port(), url.request_target(), capture(error));
  // The relay answered with HTTP but refused the upgrade; the status comes from `response`, which
  // the handshake has filled in.
  if (error == ws::error::upgrade_declined) co_return "HTTP error: " + http_status_text(response.result_int());
  if (error) co_return network_error_text(error);
  co_return std::nullopt;
}

}  // namespace

// A stop requested before construction runs the callback right here, yet it still only posts:
// triggered() turns true once the executor has run the handler, not before.
ShutOnStop::ShutOnStop(const asio::any_io_executor& executor, std::stop_token stop, WebsocketConnection& connection)
    : state_(std::make_shared<State>(State{&connection, false})) {
  // The callback runs on the thread that triggers the stop; the shutting is done on the client's
  // thread, and only while this object still stands there.
  callback_.emplace(std::move(stop), [executor, weak = std::weak_ptr<State>(state_)] {
    asio::post(executor, [weak] {
      const auto state = weak.lock();
      if (!state || state->connection == nullptr) return;
      state->triggered = true;
      state->connection->shut();
    });
  });
}

ShutOnStop::~ShutOnStop() {
  // The order matters: reset() waits for a callback that is running on another thread, so none can
  // post afterwards. A handler already posted then finds the null pointer and leaves the
  // connection alone.
  callback_.reset();
  state_->connection = nullptr;
}

namespace {

// Shuts the connection when the opening's deadline passes first.
class OpeningDeadline {
 public:
  OpeningDeadline(const asio::any_io_executor& executor, std::chrono::steady_clock::time_point deadline,
                  WebsocketConnection& connection)
      : timer_(executor, deadline), state_(std::make_shared<State>(State{&connection, false})) {
    // The handler shares ownership of the state because it also runs after a cancel, possibly when
    // the guard is gone.
    timer_.async_wait([state = state_](const error_code& error) {
      if (error || state->connection == nullptr) return;
      state->expired = true;
      state->connection->shut();
    });
  }
  ~OpeningDeadline() {
    // cancel() can't recall a handler that is already queued without an error, so the pointer is
    // cleared as well.
    state_->connection = nullptr;
    timer_.cancel();
  }
  OpeningDeadline(const OpeningDeadline&) = delete;
  OpeningDeadline& operator=(const OpeningDeadline&) = delete;
  bool expired() const noexcept { return state_->expired; }

 private:
  struct State {
    WebsocketConnection* connection;
    bool expired;
  };
  asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

using Opened = Result<std::unique_ptr<WebsocketConnection>, errors::Error>;

errors::Error timed_out() { return errors::Error::connection("timed out connecting to the relay"); }

// The outcome of a failed step: the deadline or the stop, when one of them caused it.
errors::Error step_failure(const OpeningDeadline& deadline, const ShutOnStop& stopped, errors::Error error) {
  // The stop is asked first, so it wins when both have happened. The step's own error, which may
  // be no more than the effect of the shut socket, counts only if neither did.
  if (stopped.triggered()) return errors::Error::closed();
  if (deadline.expired()) return timed_out();
  return error;
}

}  // namespace

Task<Opened> open_websocket(const Url& url, OpeningLimit limit) {
  const bool secure = url.scheme() == "wss";
  // http and https parse as a Url too but are refused here, before any lookup.
  if (!secure && url.scheme() != "ws") {
    co_return Opened(errors::Error::connection("URL error: URL scheme not supported"));
  }
  const auto executor = co_await asio::this_coro::executor;

  // The lookup blocks this thread for at most the opening's own time limit: nothing else runs on it
  // while the client has no connection.
  auto found = lookup(bare_host(url.host()), url.port_or_default(), limit.deadline, limit.stop);
  if (auto* failure = std::get_if<LookupFailure>(&found)) {
    switch (failure->kind) {
      case LookupFailure::Kind::kStopped:
        co_return Opened(errors::Error::closed());
      case LookupFailure::Kind::kTimedOut:
        co_return Opened(timed_out());
      case LookupFailure::Kind::kFailed:
        break;
    }
    co_return Opened(errors::Error::connection(network_error_text(failure->error)));
  }
  const Endpoints& endpoints = std::get<Endpoints>(found);
  if (endpoints.empty()) co_return Opened(errors::Error::connection("IO error: could not resolve to any address"));

  error_code error;
  if (!secure) {
    auto connection = std::make_unique<PlainConnection>(executor);
    // Declared after the connection, both guards are destroyed first and drop their pointers while
    // it still exists.
    const OpeningDeadline deadline(executor, limit.deadline, *connection);
    const ShutOnStop stopped(executor, limit.stop, *connection);
    co_await beast::get_lowest_layer(connection->stream()).async_connect(endpoints, capture(error));
    if (error) co_return Opened(step_failure(deadline, stopped, errors::Error::connection(network_error_text(error))));
    if (auto failure = co_await upgrade(connection->stream(), url)) {
      co_return Opened(step_failure(deadline, stopped, errors::Error::connection(std::move(*failure))));
    }
    // The last step can succeed and a guard still shut the socket before this coroutine resumes,
    // so the guards are asked again; otherwise a closed connection would be handed out as open.
    if (deadline.expired() || stopped.triggered()) co_return Opened(step_failure(deadline, stopped, timed_out()));
    co_return Opened(std::unique_ptr<WebsocketConnection>(std::move(connection)));
  }

  // The stream keeps a reference to its TLS context: the context lives beside it.
  struct SecureConnection final : public WebsocketConnection {
    explicit SecureConnection(const asio::any_io_executor& executor)
        : context(tls::client_context()), connection(executor, context) {}
    Task<Incoming> read() override { return connection.read(); }
    Task<std::optional<std::string>> write(bool text, std::string data) override {
      return connection.write(text, std::move(data));
    }
    void shut() noexcept override { connection.shut(); }
    void close() noexcept override { connection.close(); }
    // Declared before `connection`, so it is built first and destroyed last.
    asio::ssl::context context;
    TlsConnection connection;
  };
  auto secure_connection = std::make_unique<SecureConnection>(executor);
  const OpeningDeadline deadline(executor, limit.deadline, *secure_connection);
  const ShutOnStop stopped(executor, limit.stop, *secure_connection);
  auto& stream = secure_connection->connection.stream();
  SSL* const ssl = stream.next_layer().native_handle();
  // The host has to be set before the TLS handshake starts, because that is where the name is sent
  // and the certificate is checked.
  tls::expect_host(ssl, url.host());
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, capture(error));
  if (error) co_return Opened(step_failure(deadline, stopped, errors::Error::connection(network_error_text(error))));
  co_await stream.next_layer().async_handshake(asio::ssl::stream_base::client, capture(error));
  if (error) {
    co_return Opened(step_failure(deadline, stopped,
                                  errors::Error::connection("TLS error: " + tls::handshake_failure(error, ssl))));
  }
  if (auto failure = co_await upgrade(stream, url)) {
    co_return Opened(step_failure(deadline, stopped, errors::Error::connection(std::move(*failure))));
  }
  if (deadline.expired() || stopped.triggered()) co_return Opened(step_failure(deadline, stopped, timed_out()));
  co_return Opened(std::unique_ptr<WebsocketConnection>(std::move(secure_connection)));
}

}  // namespace veltraxon_desktop_lib::strelix
