#include "relay/websocket.h"

#include "relay/http_status.h"
#include "relay/network_error.h"
#include "relay/tls.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#pragma GCC diagnostic pop

namespace veltraxon_desktop_lib::strelix {
namespace {

namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// Larger than any frame the relay protocol carries.
constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

auto capture(error_code& error) { return asio::redirect_error(asio::use_awaitable, error); }

std::string read_failure(const error_code& error) {
  // The socket ended without the websocket closing handshake.
  if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
    return "WebSocket protocol error: Connection reset without closing handshake";
  }
  return network_error_text(error);
}

template <class Stream>
class Connection final : public WebsocketConnection {
 public:
  template <class... Args>
  explicit Connection(Args&&... args) : stream_(std::forward<Args>(args)...) {}

  Stream& stream() { return stream_; }

  Task<Incoming> read() override {
    error_code error;
    co_await stream_.async_read(buffer_, capture(error));
    if (error == ws::error::closed) co_return Incoming{Incoming::Kind::kClosed, {}};
    if (error) co_return Incoming{Incoming::Kind::kFailed, read_failure(error)};
    Incoming message{stream_.got_text() ? Incoming::Kind::kText : Incoming::Kind::kBinary,
                     beast::buffers_to_string(buffer_.data())};
    buffer_.consume(buffer_.size());
    co_return message;
  }

  Task<std::optional<std::string>> write(bool text, std::string data) override {
    error_code error;
    stream_.text(text);
    co_await stream_.async_write(asio::buffer(data), capture(error));
    if (error) co_return network_error_text(error);
    co_return std::nullopt;
  }

  void shut() noexcept override {
    error_code ignored;
    beast::get_lowest_layer(stream_).socket().close(ignored);
  }

 private:
  Stream stream_;
  beast::flat_buffer buffer_;
};

using PlainConnection = Connection<ws::stream<beast::tcp_stream>>;
using TlsConnection = Connection<ws::stream<beast::ssl_stream<beast::tcp_stream>>>;

std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

template <class Stream>
Task<std::optional<std::string>> upgrade(Stream& stream, const Url& url) {
  stream.set_option(ws::stream_base::timeout{ws::stream_base::none(), ws::stream_base::none(), false});
  stream.set_option(ws::stream_base::decorator([](ws::request_type& request) {
    request.erase(beast::http::field::user_agent);  // only the headers the handshake needs
  }));
  stream.read_message_max(kMaxMessageBytes);
  ws::response_type response;
  error_code error;
  co_await stream.async_handshake(response, url.host_and_port(), url.request_target(), capture(error));
  if (error == ws::error::upgrade_declined) co_return "HTTP error: " + http_status_text(response.result_int());
  if (error) co_return network_error_text(error);
  co_return std::nullopt;
}

}  // namespace

Task<errors::Outcome<std::unique_ptr<WebsocketConnection>>> open_websocket(const Url& url) {
  using Result = errors::Outcome<std::unique_ptr<WebsocketConnection>>;
  const bool secure = url.scheme() == "wss";
  if (!secure && url.scheme() != "ws") co_return Result(errors::Error::connection("URL error: URL scheme not supported"));
  const auto executor = co_await asio::this_coro::executor;

  error_code error;
  tcp::resolver resolver(executor);
  const auto endpoints =
      co_await resolver.async_resolve(bare_host(url.host()), std::to_string(url.port_or_default()), capture(error));
  if (error) co_return Result(errors::Error::connection(network_error_text(error)));
  if (endpoints.empty()) co_return Result(errors::Error::connection("IO error: could not resolve to any address"));

  if (!secure) {
    auto connection = std::make_unique<PlainConnection>(executor);
    co_await beast::get_lowest_layer(connection->stream()).async_connect(endpoints, capture(error));
    if (error) co_return Result(errors::Error::connection(network_error_text(error)));
    if (auto failure = co_await upgrade(connection->stream(), url)) {
      co_return Result(errors::Error::connection(std::move(*failure)));
    }
    co_return Result(std::unique_ptr<WebsocketConnection>(std::move(connection)));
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
    asio::ssl::context context;
    TlsConnection connection;
  };
  auto secure_connection = std::make_unique<SecureConnection>(executor);
  auto& stream = secure_connection->connection.stream();
  SSL* const ssl = stream.next_layer().native_handle();
  tls::expect_host(ssl, url.host());
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, capture(error));
  if (error) co_return Result(errors::Error::connection(network_error_text(error)));
  co_await stream.next_layer().async_handshake(asio::ssl::stream_base::client, capture(error));
  if (error) co_return Result(errors::Error::connection("TLS error: " + tls::handshake_failure(error, ssl)));
  if (auto failure = co_await upgrade(stream, url)) co_return Result(errors::Error::connection(std::move(*failure)));
  co_return Result(std::unique_ptr<WebsocketConnection>(std::move(secure_connection)));
}

}  // namespace veltraxon_desktop_lib::strelix
