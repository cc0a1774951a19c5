#include "http_connection.h"

#include <array>
#include <cctype>
#include <exception>
#include <limits>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "log_text.h"

namespace veltraxon::gateway {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace asio = boost::asio;

// Enough for a request line and headers at the head limit, and for a chunk's framing line.
constexpr std::size_t kReadBufferLimit = 256 * 1024;
constexpr std::size_t kFirstRead = 4096;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// How often a connection in use looks up its address's warning budget again, well inside the time
// after which the budgets table drops an address that caused nothing.
constexpr std::chrono::seconds kBudgetRefresh{1};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The parser takes care of Content-Length (a number of bytes, the same in every copy) and of
// Content-Length beside chunked; this is what it lets through: a coding other than chunked, or
// before or after it, which this server cannot undo and another reader might frame otherwise, and
// chunks in an HTTP/1.0 request, which an HTTP/1.0 hop would not have decoded.
bool transfer_coding_acceptable(const HttpHead& head) {
  std::size_t codings = 0;
  bool chunked = false;
  const auto [first, last] = head.equal_range(http::field::transfer_encoding);
  for (auto field = first; field != last; ++field) {
    std::string_view list = field->value();
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string_view coding = trimmed(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (coding.empty()) {
        continue;  // an empty list element counts for nothing
      }
      ++codings;
      chunked = iequals(coding, "chunked");
    }
  }
  if (first == last) {
    return true;
  }
  return head.version() >= 11 && codings == 1 && chunked;
}

bool expects_continue(const HttpHead& head) {
  return head.version() >= 11 && iequals(trimmed(head[http::field::expect]), "100-continue");
}

// The peer closed or reset the connection, or it was closed here: nothing to answer.
bool connection_gone(beast::error_code error) {
  return error == http::error::end_of_stream || error == asio::error::eof ||
         error == http::error::partial_message || error == asio::error::operation_aborted ||
         error == asio::error::connection_reset;
}

std::string peer_text(const asio::ip::tcp::socket& socket) {
  boost::system::error_code error;
  const auto remote = socket.remote_endpoint(error);
  return error ? std::string("unknown peer") : remote.address().to_string();
}

}  // namespace

HttpConnection::HttpConnection(asio::ip::tcp::socket socket, const HttpRoutes& routes,
                               const HttpConnectionLimits& limits, HttpWarningSource warnings,
                               std::function<void(HttpConnection&)> ended)
    : socket_(std::move(socket)),
      deadline_(socket_.get_executor()),
      routes_(routes),
      limits_(limits),
      warnings_(std::move(warnings)),
      ended_(std::move(ended)),
      peer_(peer_text(socket_)),
      buffer_(kReadBufferLimit) {
  set_waiting(true);
}

HttpConnection::~HttpConnection() = default;

template <typename F>
auto HttpConnection::charged(F&& f) {
  const auto now = Clock::now();
  if (!budget_ || now - budget_taken_at_ >= kBudgetRefresh) {
    budget_ = warnings_.budgets->for_source(warnings_.source, now);
    budget_taken_at_ = now;
  }
  const ClientWarningScope scope(*budget_, warnings_.source);
  return f();
}

void HttpConnection::start() {
  boost::system::error_code ignored;
  // A response leaves in two writes at most; without this the second waits for the peer's delayed
  // acknowledgement of the first.
  socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
  asio::dispatch(socket_.get_executor(), [self = shared_from_this()] { self->await_request(); });
}

void HttpConnection::close() {
  // No longer a candidate for making room, from now on.
  closing_ = true;
  waiting_since_.store(0);
  serving_since_.store(0);
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->end(); });
}

std::optional<HttpConnection::Clock::time_point> HttpConnection::waiting_since() const {
  const auto ticks = waiting_since_.load();
  if (ticks == 0) {
    return std::nullopt;
  }
  return Clock::time_point(Clock::duration(ticks));
}

std::optional<HttpConnection::Clock::time_point> HttpConnection::idle_or_slow_since(Clock::time_point now,
                                                                                   Clock::duration slow) const {
  if (auto waiting = waiting_since()) {
    return waiting;
  }
  const auto ticks = serving_since_.load();
  if (ticks == 0) {
    return std::nullopt;
  }
  const Clock::time_point since{Clock::duration(ticks)};
  return now - since >= slow ? std::optional(since) : std::nullopt;
}

void HttpConnection::set_waiting(bool waiting) {
  // A steady clock's tick count is never 0 once the machine has run for a moment; 1 stands in if so.
  const auto now = std::max<Clock::rep>(Clock::now().time_since_epoch().count(), 1);
  waiting_since_.store(waiting ? now : 0);
  serving_since_.store(waiting ? 0 : now);
  // A close() from the accept side between the stores and here must not be undone: either it
  // cleared the marks after them, or its flag is seen now.
  if (closing_) {
    waiting_since_.store(0);
    serving_since_.store(0);
  }
}

void HttpConnection::await_request() {
  if (!socket_.is_open()) {
    end();
    return;
  }
  if (served_ >= limits_.max_requests_per_connection) {
    end();
    return;
  }
  set_waiting(true);
  if (buffer_.size() > 0) {
    read_head();  // the next request is here already
    return;
  }
  // Nothing is buffered for an idle connection: its buffer is handed back, and taken again once
  // bytes have come.
  buffer_.shrink_to_fit();
  arm_deadline(limits_.keep_alive_idle);
  socket_.async_wait(asio::ip::tcp::socket::wait_read, [self = shared_from_this()](beast::error_code error) {
    if (error) {
      self->end();  // idle for too long: closed without an answer
      return;
    }
    self->read_head();  // a peer that closed is seen there
  });
}

void HttpConnection::read_head() {
  set_waiting(false);
  arm_deadline(limits_.request_deadline);
  parser_.emplace();
  parser_->header_limit(limits_.max_head_bytes);
  // The body's limit is checked once the head has passed the route's own checks (an Origin refusal
  // comes before a length refusal).
  parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
  http::async_read_header(socket_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code error, std::size_t) {
                            self->on_head(error);
                          });
}

void HttpConnection::on_head(beast::error_code error) {
  if (error == asio::error::operation_aborted && timed_out_) {
    refuse(408);
    return;
  }
  if (connection_gone(error)) {
    end();
    return;
  }
  if (error == http::error::header_limit || error == http::error::buffer_overflow) {
    refuse(431);
    return;
  }
  if (error) {
    refuse(400);  // not HTTP, or framing that could be read in two ways
    return;
  }
  if (past_deadline()) {
    refuse(408);
    return;
  }
  const HttpHead& head = parser_->get().base();
  if (!transfer_coding_acceptable(head)) {
    refuse(400);
    return;
  }
  std::optional<HttpAnswer> refusal;
  try {
    refusal = charged([&] { return routes_.check_head(head, peer_); });
  } catch (const std::exception& failure) {
    spdlog::error("HTTP request from {} failed: {}", peer_, log_text(failure.what()));
    refusal = HttpAnswer{400};
  }
  if (refusal) {
    refusal->close = true;
    respond(std::move(*refusal));
    return;
  }
  const auto declared = parser_->content_length();
  if (declared && *declared > limits_.max_body_bytes) {
    refuse(413);
    return;
  }
  if (!declared && !parser_->chunked() && head.method() == http::verb::post) {
    // Without either the body would count as empty and its bytes as the next request.
    refuse(411);
    return;
  }
  parser_->body_limit(limits_.max_body_bytes);
  if (expects_continue(head) && !parser_->is_done()) {
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code failed, std::size_t) {
                        if (failed) {
                          self->end();
                          return;
                        }
                        self->read_body();
                      });
    return;
  }
  read_body();
}

void HttpConnection::read_body() {
  if (past_deadline()) {
    refuse(408);
    return;
  }
  http::async_read(socket_, buffer_, *parser_,
                   [self = shared_from_this()](beast::error_code error, std::size_t) {
                     self->on_body(error);
                   });
}

void HttpConnection::on_body(beast::error_code error) {
  if (error == asio::error::operation_aborted && timed_out_) {
    refuse(408);
    return;
  }
  if (error == http::error::body_limit) {
    refuse(413);
    return;
  }
  if (connection_gone(error)) {
    end();
    return;
  }
  if (error) {
    refuse(400);  // broken chunk framing
    return;
  }
  HttpAnswer answer;
  try {
    const HttpRequest& request = parser_->get();
    answer = charged([&] { return routes_.handle(request, peer_); });
  } catch (const std::exception& failure) {
    spdlog::error("HTTP request from {} failed: {}", peer_, log_text(failure.what()));
    answer = HttpAnswer{400, {}, true};
  }
  respond(std::move(answer));
}

void HttpConnection::respond(HttpAnswer answer) {
  const bool asked_to_keep = parser_ && parser_->is_header_done() && parser_->get().keep_alive();
  const bool keep_alive =
      !answer.close && asked_to_keep && served_ + 1 < limits_.max_requests_per_connection;
  response_.emplace(static_cast<http::status>(answer.status), 11);
  if (!answer.text.empty()) {
    response_->set(http::field::content_type, "text/plain");
    response_->body() = std::move(answer.text);
  }
  response_->keep_alive(keep_alive);
  response_->prepare_payload();
  arm_deadline(limits_.write_timeout);
  http::async_write(socket_, *response_,
                    [self = shared_from_this(), keep_alive](beast::error_code error, std::size_t) {
                      self->on_written(error, keep_alive);
                    });
}

void HttpConnection::on_written(beast::error_code error, bool keep_alive) {
  response_.reset();
  if (error) {
    end();
    return;
  }
  ++served_;
  if (keep_alive) {
    parser_.reset();
    await_request();
    return;
  }
  // Closing at once would reset a connection whose peer is still sending (a body that was never
  // read, a next request), and the reset could take the answer with it.
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  parser_.reset();
  buffer_.clear();
  arm_deadline(limits_.linger);
  discard_until_closed();
}

void HttpConnection::refuse(unsigned status) { respond(HttpAnswer{status, {}, true}); }

void HttpConnection::discard_until_closed() {
  socket_.async_read_some(buffer_.prepare(kFirstRead),
                          [self = shared_from_this()](beast::error_code error, std::size_t) {
                            self->buffer_.clear();
                            if (error) {
                              self->end();  // the peer closed, or the linger time is over
                              return;
                            }
                            self->discard_until_closed();
                          });
}

void HttpConnection::arm_deadline(std::chrono::milliseconds limit) {
  timed_out_ = false;
  const std::uint64_t generation = ++deadline_generation_;
  deadline_.expires_after(limit);
  deadline_.async_wait([self = shared_from_this(), generation](beast::error_code error) {
    // A wait that had fired before a later arming replaced it must not cut the later operation.
    if (!error && generation == self->deadline_generation_) {
      self->timed_out_ = true;
      boost::system::error_code ignored;
      self->socket_.cancel(ignored);  // the pending operation ends with operation_aborted
    }
  });
}

bool HttpConnection::past_deadline() const {
  // The request's deadline may have fired between two steps (after the head was read and before it
  // was looked at, or while the route looked at it): its cancel then hit no operation, and the
  // next one would wait without a deadline. A request whole by then is served all the same.
  return timed_out_ && !parser_->is_done();
}

void HttpConnection::end() {
  boost::system::error_code ignored;
  ++deadline_generation_;
  deadline_.cancel();
  socket_.close(ignored);
  if (!ended_called_) {
    ended_called_ = true;
    if (ended_) {
      ended_(*this);
    }
  }
}

}  // namespace veltraxon::gateway
