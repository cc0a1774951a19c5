/*
 * Sends one JSON POST and waits for the answer on the calling thread, behind a blocking interface.
 * The URL is parsed and its host looked up first; a coroutine then connects, adds TLS for https,
 * and runs an exchange shared by both kinds of stream. One deadline and one stop token bound the
 * lookup and the event loop alike.
 */
#include "activation/http_post.h"

#include <future>

#include "boost_quiet/beast_ssl.h"
#include "relay/asio.h"
#include "relay/lookup.h"
#include "relay/tls.h"
#include "relay/url.h"

namespace veltraxon_desktop_lib::activation {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;
using strelix::Task;
using tcp = asio::ip::tcp;

// Larger than any answer the registration endpoint gives.
constexpr std::uint64_t kMaxBodyBytes = 16 * 1024 * 1024;

// Makes an awaited operation store its error in the variable instead of throwing, so the callers
// test it after each await. The variable is held by reference and must outlive the operation.
auto capture(error_code& error) { return asio::redirect_error(asio::use_awaitable, error); }

// Strips the brackets of an IPv6 literal for the lookup: "[::1]" becomes "::1", while
// "example.org" stays as it is.
std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// The request's exchange once the stream is connected: nothing when it failed before the status.
template <class Stream>
Task<std::optional<HttpReply>> exchange(Stream& stream, const strelix::Url& url, const std::string& body) {
  http::request<http::string_body> request(http::verb::post, url.request_target(), 11);
  request.set(http::field::host, url.host_and_port());
  request.set(http::field::content_type, "application/json");
  request.set(http::field::accept, "*/*");
  request.body() = body;
  // Derives Content-Length from the body, so it has to follow the body's assignment.
  request.prepare_payload();

  error_code error;
  co_await http::async_write(stream, request, capture(error));
  if (error) co_return std::nullopt;

  // Both reads share this buffer, because reading the header may already pull in the first bytes
  // of the body.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxBodyBytes);
  // The header is read apart from the body so that the status survives when the body breaks off;
  // the reply then carries body_error and an empty body.
  co_await http::async_read_header(stream, buffer, parser, capture(error));
  if (error) co_return std::nullopt;

  HttpReply reply;
  reply.status = parser.get().result_int();
  co_await http::async_read(stream, buffer, parser, capture(error));
  if (error) {
    reply.body_error = "error reading a body from connection";
  } else {
    reply.body = std::move(parser.get().body());
  }
  co_return reply;
}

// The URL is held by reference across suspensions, so the caller's copy must outlive the event
// loop; endpoints and body are owned by the coroutine.
Task<std::optional<HttpReply>> post(const strelix::Url& url, strelix::Endpoints endpoints, std::string body) {
  const auto executor = co_await asio::this_coro::executor;
  error_code error;
  if (url.scheme() == "http") {
    beast::tcp_stream stream(executor);
    co_await stream.async_connect(endpoints, capture(error));
    if (error) co_return std::nullopt;
    co_return co_await exchange(stream, url, body);
  }
  asio::ssl::context context = strelix::tls::client_context();
  beast::ssl_stream<beast::tcp_stream> stream(executor, context);
  // Comes before the handshake, since that is when the server name is sent and the certificate
  // presented.
  strelix::tls::expect_host(stream.native_handle(), url.host());
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, capture(error));
  if (error) co_return std::nullopt;
  co_await stream.async_handshake(asio::ssl::stream_base::client, capture(error));
  if (error) co_return std::nullopt;
  co_return co_await exchange(stream, url, body);
}

}  // namespace

std::variant<HttpReply, HttpFailure> http_post_json(const std::string& url, const std::string& body,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    std::stop_token stop) {
  using Result = std::variant<HttpReply, HttpFailure>;
  using Kind = HttpFailure::Kind;
  auto parsed = strelix::Url::parse(url);
  if (std::holds_alternative<std::string>(parsed)) return HttpFailure{Kind::kBuilder, "builder error"};
  const strelix::Url& target = std::get<strelix::Url>(parsed);
  if (target.scheme() != "http" && target.scheme() != "https") return HttpFailure{Kind::kBuilder, "builder error"};
  const std::string sending_failed = "error sending request for url (" + target.serialize() + ")";
  // Tells the two early ends apart. The stop is tested first, so it wins when the deadline has
  // passed as well.
  const auto given_up = [&]() -> Result {
    if (stop.stop_requested()) return HttpFailure{Kind::kStopped, "stopped"};
    return HttpFailure{Kind::kTimedOut, "no complete answer from " + target.serialize()};
  };

  auto found = strelix::lookup(bare_host(target.host()), target.port_or_default(), deadline, stop);
  if (auto* failure = std::get_if<strelix::LookupFailure>(&found)) {
    if (failure->kind != strelix::LookupFailure::Kind::kFailed) return given_up();
    return HttpFailure{Kind::kSending, sending_failed};
  }
  auto& endpoints = std::get<strelix::Endpoints>(found);
  if (endpoints.empty()) return HttpFailure{Kind::kSending, sending_failed};

  // The exchange runs here, on this thread, until it is done, the deadline passes or `stop` stops
  // the loop; whatever is left of it (the socket included) goes with the io_context.
  asio::io_context io(1);
  // Only queues the coroutine; it makes progress while run_until below runs the loop.
  auto reply = asio::co_spawn(io, post(target, std::move(endpoints), body), asio::use_future);
  {
    // If the stop was already requested, the callback runs right here and run_until returns at
    // once. The block's end unregisters it while the io_context still exists.
    const std::stop_callback stop_loop(stop, [&io] { io.stop(); });
    io.run_until(deadline);
  }
  // A zero wait merely polls: with the loop ended, nothing would complete the future any more. An
  // answer that is ready is returned even if a stop arrived meanwhile.
  if (reply.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return given_up();
  // get() rethrows whatever escaped the coroutine, which is reported like a failed send, as is an
  // empty answer.
  try {
    std::optional<HttpReply> answer = reply.get();
    if (!answer) return HttpFailure{Kind::kSending, sending_failed};
    return Result(std::in_place_index<0>, std::move(*answer));
  } catch (const std::exception&) {
    return HttpFailure{Kind::kSending, sending_failed};
  }
}

}  // namespace veltraxon_desktop_lib::activation
