#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "boost_quiet/beast.h"

#include "transport/client_warning_limit.h"

namespace veltraxon::gateway {

// How long and how much one HTTP connection may take from the listener: the whole request has a
// deadline from its first byte, so a peer that trickles a byte at a time cannot hold it, and a
// connection that asks for nothing is closed.
struct HttpConnectionLimits {
  // From the first byte of a request to the last byte of its body.
  std::chrono::milliseconds request_deadline{std::chrono::seconds(10)};
  // Before the first request and between two on a kept-alive connection.
  std::chrono::milliseconds keep_alive_idle{std::chrono::seconds(5)};
  // For writing one response.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(5)};
  // A request still not done after this is slow: a full listener may close its connection to make
  // room (HttpListenerLimits).
  std::chrono::milliseconds slow_request{std::chrono::seconds(1)};
  std::size_t max_requests_per_connection = 100'000;
  // The request line and headers; a longer head is answered with 431.
  std::uint32_t max_head_bytes = 64 * 1024;
  // A larger body, however it is framed, is answered with 413.
  std::uint64_t max_body_bytes = 1024 * 1024;
  // How long a connection closed after a refusal still takes (and drops) what its peer sends, so
  // that the peer reads the answer instead of a reset.
  std::chrono::milliseconds linger{std::chrono::seconds(2)};
};

using HttpHead = boost::beast::http::request_header<>;
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct HttpAnswer {
  HttpAnswer() = default;
  explicit HttpAnswer(unsigned status_code, std::string answer_text = {}, bool then_close = false)
      : status(status_code), text(std::move(answer_text)), close(then_close) {}

  unsigned status = 200;
  std::string text;    // sent as text/plain when not empty
  bool close = false;  // the connection ends after this answer
};

// What a listener serves. check_head sees each request before its body is read: an answer there
// refuses the request, its body is never read and the connection is closed. handle answers a request
// whose body has arrived whole. Both are called on the connection's strand with the peer's address,
// and warnings they log are charged to that address (ClientWarningScope).
struct HttpRoutes {
  std::function<std::optional<HttpAnswer>(const HttpHead& head, const std::string& peer)> check_head;
  std::function<HttpAnswer(const HttpRequest& request, const std::string& peer)> handle;
};

// Where a connection's warnings go: the budget of its peer's address, looked up afresh now and then
// so that the budgets table can drop the addresses that went quiet.
struct HttpWarningSource {
  std::shared_ptr<ClientWarningBudgets> budgets;
  WarningSource source;  // the peer's address
};

// One HTTP/1.1 connection, served on its own strand: no thread waits for it. Between requests it
// costs only its socket and a small buffer. The framing of every request is checked before its body
// is read: a request whose length could be read in two ways (Content-Length beside
// Transfer-Encoding, Content-Length values that differ or are not a number of bytes, any transfer
// coding but plain chunked) is answered 400 and the connection closed, so that nothing after it is
// taken for a request of its own.
class HttpConnection final : public std::enable_shared_from_this<HttpConnection> {
 public:
  using Clock = std::chrono::steady_clock;

  // The socket must have a strand as its executor. ended is called once, on the strand, when the
  // connection has closed.
  HttpConnection(boost::asio::ip::tcp::socket socket, const HttpRoutes& routes,
                 const HttpConnectionLimits& limits, HttpWarningSource warnings,
                 std::function<void(HttpConnection&)> ended);
  ~HttpConnection();

  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  void start();
  // From any thread: the connection closes at once, whatever it is doing.
  void close();
  // Since when it has been waiting for a request (its first or a next one); empty while it is
  // serving one. Any thread.
  std::optional<Clock::time_point> waiting_since() const;
  // Since when it has been waiting for a request, or serving one that has taken `slow` by `now`
  // already; empty while it serves a request that has not, and once it is closing. Any thread.
  std::optional<Clock::time_point> idle_or_slow_since(Clock::time_point now, Clock::duration slow) const;

 private:
  void await_request();
  void read_head();
  void on_head(boost::beast::error_code error);
  void read_body();
  void on_body(boost::beast::error_code error);
  // Answers, then reads the next request or closes.
  void respond(HttpAnswer answer);
  void on_written(boost::beast::error_code error, bool keep_alive);
  // Answers a request that cannot be served (without a parsed head, too) and closes the connection.
  void refuse(unsigned status);
  // After the answer of a closing connection: drops what the peer still sends until it closes or
  // the linger time ends.
  void discard_until_closed();
  void arm_deadline(std::chrono::milliseconds limit);
  // The request's deadline has fired and the request is not whole: it is answered 408.
  bool past_deadline() const;
  void end();
  void set_waiting(bool waiting);
  // Runs f with the peer's warning budget charged for whatever it logs.
  template <typename F>
  auto charged(F&& f);

  boost::asio::ip::tcp::socket socket_;
  // The one deadline of whatever the connection waits for now: cancels the pending operation.
  boost::asio::steady_timer deadline_;
  std::uint64_t deadline_generation_ = 0;
  bool timed_out_ = false;
  const HttpRoutes& routes_;
  const HttpConnectionLimits& limits_;
  HttpWarningSource warnings_;
  std::shared_ptr<ClientWarningBudget> budget_;
  Clock::time_point budget_taken_at_{};
  std::function<void(HttpConnection&)> ended_;
  std::string peer_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  std::optional<boost::beast::http::response<boost::beast::http::string_body>> response_;
  std::size_t served_ = 0;
  bool ended_called_ = false;
  // Clock ticks since when it waits for a request; 0 while it serves one.
  std::atomic<Clock::rep> waiting_since_{0};
  // Clock ticks since when it serves a request; 0 while it waits for one.
  std::atomic<Clock::rep> serving_since_{0};
  std::atomic<bool> closing_{false};
};

}  // namespace veltraxon::gateway
