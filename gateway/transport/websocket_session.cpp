#include "websocket_session.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <utility>

#include "boost_quiet/beast.h"
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "client_role.h"
#include "common/thread_name.h"
#include "log_text.h"
#include "origin_policy.h"
#include "peer_address.h"

namespace veltraxon::gateway {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;

namespace {

constexpr std::size_t kRequestHeaderLimit = 8 * 1024;
// A read buffer that grew for a large message is given back, so idle clients stay small.
constexpr std::size_t kKeptReadCapacity = 64 * 1024;
// A write of at most this many buffers is one system call (Asio's gather limit on this platform).
constexpr std::size_t kMaxBatchBuffers = 16;
// Beyond its first frame a write takes at most this many payload bytes, so that what a slow client
// is said to have waiting never lags far behind what the socket has taken.
constexpr std::size_t kMaxBatchPayload = 256 * 1024;
// Payloads up to this size are copied next to their headers, so that many small frames make one
// buffer; larger ones are written straight from the shared frame.
constexpr std::size_t kCopiedPayloadLimit = 16 * 1024;
// A write buffer that grew for a large batch is given back.
constexpr std::size_t kKeptStagingCapacity = 64 * 1024;
constexpr std::size_t kMaxFrameHeader = 10;

// The header of one unfragmented, unmasked binary frame (the server never masks); its length.
std::size_t binary_frame_header(std::size_t payload_size,
                                std::array<std::uint8_t, kMaxFrameHeader>& header) {
  header[0] = 0x82;  // FIN, binary
  if (payload_size < 126) {
    header[1] = static_cast<std::uint8_t>(payload_size);
    return 2;
  }
  if (payload_size <= 0xffff) {
    header[1] = 126;
    header[2] = static_cast<std::uint8_t>(payload_size >> 8);
    header[3] = static_cast<std::uint8_t>(payload_size);
    return 4;
  }
  header[1] = 127;
  const auto size = static_cast<std::uint64_t>(payload_size);
  for (std::size_t i = 0; i < 8; ++i) {
    header[2 + i] = static_cast<std::uint8_t>(size >> (56 - 8 * i));
  }
  return 10;
}

// The peer's address, an IPv4 address mapped into IPv6 (a dual-stack listener) as plain IPv4.
asio::ip::address remote_ip_of(const asio::ip::tcp::socket& socket) {
  beast::error_code error;
  const auto address = socket.remote_endpoint(error).address();
  if (error) {
    return {};
  }
  return unmapped_address(address);
}


}  // namespace

WebsocketSession::WebsocketSession(std::shared_ptr<asio::io_context> io, asio::ip::tcp::socket socket,
                                   Listener& listener, std::chrono::seconds idle_timeout,
                                   std::shared_ptr<WarningKind> warning_kind)
    : listener_(listener),
      idle_timeout_(idle_timeout),
      io_(std::move(io)),
      ws_(std::move(socket)),
      close_timer_(ws_.get_executor()),
      remote_ip_(remote_ip_of(beast::get_lowest_layer(ws_).socket())),
      remote_address_(remote_ip_.is_unspecified() ? std::string("unknown")
                                                  : remote_ip_.to_string()),
      warning_kind_(std::move(warning_kind)) {}

WarningSource WebsocketSession::warning_source() const {
  return client_warning_source(client_id(), warning_kind_);
}

WebsocketSession::~WebsocketSession() {
  // The last owner is never the event thread itself; should it be, leave the thread be rather
  // than end the process.
  if (event_thread_.joinable() && event_thread_.get_id() == std::this_thread::get_id()) {
    event_thread_.detach();
  }
}

void WebsocketSession::start() {
  asio::dispatch(ws_.get_executor(), [self = shared_from_this()] { self->read_request(); });
}

// While the client's frame is being handled nothing is read from it, so it cannot be heard either:
// the idle timeout runs only while the session waits for the client.
websocket::stream_base::timeout WebsocketSession::timeouts(bool expect_client) const {
  return websocket::stream_base::timeout{
      kHandshakeTimeout,
      expect_client ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(idle_timeout_)
                    : websocket::stream_base::none(),
      expect_client};
}

bool WebsocketSession::give_up_handshake() {
  Place expected = Place::Handshake;
  if (!place_.compare_exchange_strong(expected, Place::GivenUp)) {
    return false;
  }
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ == Phase::Handshake) {
      self->end_handshake();
    }
  });
  return true;
}

bool WebsocketSession::holds_place() const {
  return place_.load() != Place::GivenUp && !finished_.load();
}

bool WebsocketSession::in_handshake() const {
  return place_.load() == Place::Handshake && !finished_.load();
}

void WebsocketSession::read_request() {
  beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
  request_.emplace();
  request_->header_limit(kRequestHeaderLimit);
  http::async_read(ws_.next_layer(), read_buffer_, *request_,
                   [self = shared_from_this()](beast::error_code error, std::size_t) {
                     self->on_request(error);
                   });
}

void WebsocketSession::on_request(beast::error_code error) {
  if (error) {
    spdlog::debug("websocket upgrade request from {} failed: {}", remote_address_,
                  error.message());
    end_handshake();
    return;
  }
  const auto& request = request_->get();
  if (refusal_status_ != 0) {
    refuse(refusal_status_, std::move(refusal_text_), request.version());
    return;
  }
  for (const auto& field : request) {
    if (field.name() == http::field::origin && !is_local_origin(field.value())) {
      refuse_origin(std::string(field.value()), request.version());
      return;
    }
  }
  // The place is the session's from here: a newer connection can no longer take it once the
  // upgrade is answered. One given up already is cut, without an upgrade.
  Place expected = Place::Handshake;
  if (!place_.compare_exchange_strong(expected, Place::Upgraded)) {
    end_handshake();
    return;
  }
  role_ = role_from_target(request.target());

  // The websocket layer keeps its own timers from here.
  beast::get_lowest_layer(ws_).expires_never();
  ws_.set_option(timeouts(false));
  websocket::permessage_deflate no_compression;
  no_compression.server_enable = false;  // a compressed message could expand without bound
  no_compression.client_enable = false;
  ws_.set_option(no_compression);
  // Messages are read piecewise and limited here (read_more), so that an oversized one can be
  // refused with a proper close instead of the websocket layer's abrupt one.
  ws_.read_message_max(0);
  ws_.binary(true);
  ws_.async_accept(request, [self = shared_from_this()](beast::error_code accept_error) {
    self->on_accept(accept_error);
  });
}

void WebsocketSession::start_refused(unsigned status, std::string text) {
  place_.store(Place::GivenUp);
  refusal_status_ = status;
  refusal_text_ = std::move(text);
  start();
}

void WebsocketSession::refuse_origin(const std::string& origin, unsigned http_version) {
  spdlog::warn("refusing a websocket connection from {}: Origin '{}' is not a page on this machine",
               remote_address_, log_text(origin));
  refuse(403, "websocket connections from other sites are refused\n", http_version);
}

void WebsocketSession::refuse(unsigned status, std::string text, unsigned http_version) {
  refusal_ = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(status),
                                                                 http_version);
  refusal_->set(http::field::content_type, "text/plain");
  refusal_->keep_alive(false);
  refusal_->body() = std::move(text);
  refusal_->prepare_payload();
  http::async_write(ws_.next_layer(), *refusal_,
                    [self = shared_from_this()](beast::error_code, std::size_t) {
                      self->end_handshake();
                    });
}

void WebsocketSession::on_accept(beast::error_code error) {
  request_.reset();
  read_buffer_.clear();
  if (error) {
    spdlog::debug("websocket handshake with {} failed: {}", remote_address_, error.message());
    end_handshake();
    return;
  }
  {
    const std::lock_guard lock(events_mutex_);
    if (!events_stopped_) {
      phase_ = Phase::Open;
      events_.push_back(Event{EventKind::Opened, {}});
      event_thread_ = std::jthread([this](const std::stop_token& stop) {
        name_this_thread("ws-client");
        run_events(stop);
      });
    }
  }
  if (phase_ != Phase::Open) {  // the server is shutting down
    end_handshake();
    return;
  }
  ws_.next_layer().attach(*this);
  // Frames are gathered into writes here already; holding a write back until the previous one is
  // acknowledged (Nagle) would only delay it, by up to the peer's delayed acknowledgement.
  beast::error_code ignored;
  beast::get_lowest_layer(ws_).socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  read_next();
}

void WebsocketSession::end_handshake() {
  phase_ = Phase::Ended;
  cut();
  {
    const std::lock_guard lock(out_mutex_);
    out_closed_ = true;
  }
  room_.notify_all();
  finished_.store(true);
}

void WebsocketSession::read_next() {
  if (phase_ != Phase::Open) {
    return;
  }
  ws_.set_option(timeouts(true));
  read_more();
}

void WebsocketSession::read_more() {
  // One byte beyond the limit tells a message over it from one of exactly the limit.
  const std::size_t room = kMaxInboundFrameBytes + 1 - read_buffer_.size();
  ws_.async_read_some(read_buffer_, room,
                      [self = shared_from_this()](beast::error_code error, std::size_t) {
                        self->on_read(error);
                      });
}

void WebsocketSession::on_read(beast::error_code error) {
  if (error) {
    if (error == beast::error::timeout && phase_ == Phase::Open) {
      const ClientWarningScope scope(warnings_, warning_source());
      spdlog::warn("client {} did not answer a ping within {} s; closing its connection",
                   client_id(), (idle_timeout_ / 2).count());
    }
    end_connection();
    return;
  }
  if (draining_) {
    read_buffer_.clear();
    read_more();
    return;
  }
  if (read_buffer_.size() > kMaxInboundFrameBytes) {
    refuse_oversized();
    return;
  }
  if (!ws_.is_message_done()) {
    read_more();
    return;
  }
  ws_.set_option(timeouts(false));
  if (ws_.got_text()) {
    read_buffer_.clear();
    const ClientWarningScope scope(warnings_, warning_source());
    spdlog::warn("ignoring non-binary frame from a client");
    read_next();
    return;
  }
  const auto data = read_buffer_.data();
  const auto* bytes = static_cast<const std::uint8_t*>(data.data());
  Transport::Frame frame(bytes, bytes + data.size());
  read_buffer_.clear();
  if (read_buffer_.capacity() > kKeptReadCapacity) {
    read_buffer_.shrink_to_fit();
  }
  push_event(Event{EventKind::Frame, std::move(frame)});
}

void WebsocketSession::refuse_oversized() {
  // The rest of the frame being read, when the message is not over yet; for a message in several
  // frames the total is at least this.
  const std::size_t size =
      read_buffer_.size() + (ws_.is_message_done() ? 0 : ws_.read_size_hint(1));
  {
    const ClientWarningScope scope(warnings_, warning_source());
    log_oversized_frame(client_id(), size);
  }
  draining_ = true;
  read_buffer_.clear();
  read_buffer_.shrink_to_fit();
  close_with(websocket::close_code::too_big);
  // Reading on takes in the rest of the message, and the client's close, without keeping them.
  read_more();
}

bool WebsocketSession::queue(std::shared_ptr<const Transport::Frame> frame) {
  std::size_t over_limit = 0;
  bool start_writing = false;
  {
    const std::lock_guard lock(out_mutex_);
    if (close_requested_ || out_closed_) {
      return false;
    }
    buffered_ += frame->size();
    if (buffered_ > kBufferedLimit) {
      // A client this far behind will not read what waits for it: it goes now, but for the write
      // in flight, and the close follows that.
      over_limit = buffered_;
      out_.clear();
      buffered_ = in_flight_;
      request_close_locked(websocket::close_code::normal);
    } else {
      out_.push_back(std::move(frame));
      start_writing = !std::exchange(writing_, true);
    }
  }
  if (over_limit > 0) {
    {
      const UnchargedLines uncharged;  // what the client sent may have spent its own allowance
      spdlog::warn("disconnecting a client with {} bytes buffered (limit {})", over_limit, kBufferedLimit);
    }
    room_.notify_all();
    begin_close();
    return false;
  }
  if (start_writing) {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->write_next(); });
  }
  return true;
}

bool WebsocketSession::wait_for_room() {
  {
    std::unique_lock lock(out_mutex_);
    auto progress = writes_done_;
    auto stalled_at = std::chrono::steady_clock::now() + idle_timeout_;
    for (;;) {
      if (close_requested_ || out_closed_) {
        return false;
      }
      if (buffered_ <= kPacedWindow) {
        return true;
      }
      const bool timed_out = room_.wait_until(lock, stalled_at) == std::cv_status::timeout;
      if (writes_done_ != progress) {
        progress = writes_done_;
        stalled_at = std::chrono::steady_clock::now() + idle_timeout_;
      } else if (timed_out) {
        lock.unlock();
        {
          const ClientWarningScope scope(warnings_, warning_source());
          spdlog::warn("client {} took nothing of the {} bytes waiting for it within {} s; closing its connection",
                       client_id(), buffered(), idle_timeout_.count());
        }
        close();
        return false;
      }
    }
  }
}

std::size_t WebsocketSession::buffered() const {
  const std::lock_guard lock(out_mutex_);
  return buffered_;
}

void WebsocketSession::write_control(std::vector<std::uint8_t> bytes,
                                     WebsocketByteStream::WriteHandler handler) {
  control_.push_back(ControlWrite{std::move(bytes), std::move(handler)});
  bool start_writing = false;
  {
    const std::lock_guard lock(out_mutex_);
    start_writing = !std::exchange(writing_, true);
  }
  if (start_writing) {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->write_next(); });
  }
}

void WebsocketSession::write_next() {
  if (phase_ != Phase::Open) {
    {
      const std::lock_guard lock(out_mutex_);
      writing_ = false;
    }
    fail_control_writes();
    return;
  }
  const bool start_close = take_batch();
  if (batch_.control.empty() && batch_.frames.empty()) {
    // Everything queued before the close is out: now the close frame, unless the websocket layer
    // is already closing by itself.
    if (start_close && ws_.is_open()) {
      send_close_frame();
    }
    return;
  }
  stage_batch();
  asio::async_write(beast::get_lowest_layer(ws_), batch_.buffers,
                    [self = shared_from_this()](beast::error_code error, std::size_t) {
                      self->on_write(error);
                    });
}

bool WebsocketSession::take_batch() {
  WriteBatch& batch = batch_;  // empty: the previous write's completion cleared it
  // The websocket layer's frames first (its reading waits for them); they are small and copied.
  while (!control_.empty()) {
    batch.control.push_back(std::move(control_.front()));
    control_.pop_front();
  }
  const bool frames_allowed = ws_.is_open();  // no frame may follow a close frame
  const std::lock_guard lock(out_mutex_);
  if (frames_allowed) {
    // A large payload is a buffer of its own, and the copied bytes after it another one.
    std::size_t buffers = 1;
    while (!out_.empty() &&
           (batch.frames.empty() || batch.payload + out_.front()->size() <= kMaxBatchPayload)) {
      const bool copied = out_.front()->size() <= kCopiedPayloadLimit;
      if (!copied && buffers + 2 > kMaxBatchBuffers) {
        break;
      }
      buffers += copied ? 0 : 2;
      batch.payload += out_.front()->size();
      batch.frames.push_back(std::move(out_.front()));
      out_.pop_front();
    }
  }
  in_flight_ = batch.payload;
  if (batch.control.empty() && batch.frames.empty()) {
    writing_ = false;
    return close_requested_ && !std::exchange(close_started_, true);
  }
  return false;
}

void WebsocketSession::send_close_frame() {
  websocket::close_code code = websocket::close_code::normal;
  {
    const std::lock_guard lock(out_mutex_);
    code = close_code_;
  }
  ws_.async_close(code, [self = shared_from_this()](beast::error_code error) {
    if (error) {
      self->cut();
    }
  });
}

void WebsocketSession::stage_batch() {
  WriteBatch& batch = batch_;
  // Sized first: the buffers point into it while it is filled.
  std::size_t staged_size = 0;
  for (const auto& control : batch.control) {
    staged_size += control.bytes.size();
  }
  for (const auto& frame : batch.frames) {
    staged_size += kMaxFrameHeader + (frame->size() <= kCopiedPayloadLimit ? frame->size() : 0);
  }
  auto& staged = batch.staged;
  staged.reserve(staged_size);
  std::size_t segment_start = 0;
  const auto end_segment = [&] {
    if (staged.size() > segment_start) {
      batch.buffers.push_back(
          asio::buffer(staged.data() + segment_start, staged.size() - segment_start));
      segment_start = staged.size();
    }
  };
  for (const auto& control : batch.control) {
    staged.insert(staged.end(), control.bytes.begin(), control.bytes.end());
  }
  std::array<std::uint8_t, kMaxFrameHeader> header{};
  for (const auto& frame : batch.frames) {
    const std::size_t header_size = binary_frame_header(frame->size(), header);
    staged.insert(staged.end(), header.begin(),
                  header.begin() + static_cast<std::ptrdiff_t>(header_size));
    if (frame->size() <= kCopiedPayloadLimit) {
      staged.insert(staged.end(), frame->begin(), frame->end());
    } else {
      end_segment();
      batch.buffers.push_back(asio::buffer(*frame));
    }
  }
  end_segment();
}

void WebsocketSession::on_write(beast::error_code error) {
  {
    const std::lock_guard lock(out_mutex_);
    if (!out_closed_) {
      buffered_ -= batch_.payload;
    }
    in_flight_ = 0;
    ++writes_done_;
    if (error) {
      writing_ = false;
    }
  }
  room_.notify_all();
  for (auto& control : batch_.control) {
    const std::size_t written = error ? 0 : control.bytes.size();
    asio::post(ws_.get_executor(),
               [handler = std::move(control.handler), error, written]() mutable {
                 std::move(handler)(error, written);
               });
  }
  batch_.control.clear();
  batch_.frames.clear();
  batch_.buffers.clear();
  batch_.staged.clear();
  if (batch_.staged.capacity() > kKeptStagingCapacity) {
    batch_.staged.shrink_to_fit();
  }
  batch_.payload = 0;
  if (error) {
    cut();  // the pending read fails next and ends the connection
    fail_control_writes();
    return;
  }
  write_next();
}

// The websocket layer's writes that can no longer be made: it learns so and winds up its work.
void WebsocketSession::fail_control_writes() {
  for (auto& control : control_) {
    asio::post(ws_.get_executor(), [handler = std::move(control.handler)]() mutable {
      std::move(handler)(asio::error::operation_aborted, 0);
    });
  }
  control_.clear();
}

void WebsocketSession::close() { close_with(websocket::close_code::normal); }

void WebsocketSession::close_with(websocket::close_code code) {
  {
    const std::lock_guard lock(out_mutex_);
    if (!request_close_locked(code)) {
      return;
    }
  }
  room_.notify_all();
  begin_close();
}

bool WebsocketSession::request_close_locked(websocket::close_code code) {
  if (close_requested_ || out_closed_) {
    return false;
  }
  close_requested_ = true;
  close_code_ = code;
  return true;
}

void WebsocketSession::begin_close() {
  asio::post(ws_.get_executor(), [self = shared_from_this()] {
    if (self->phase_ == Phase::Handshake) {
      self->cut();
      return;
    }
    if (self->phase_ == Phase::Ended) {
      return;
    }
    self->arm_close_timer();
    bool start_writing = false;
    {
      const std::lock_guard lock(self->out_mutex_);
      start_writing = !std::exchange(self->writing_, true);
    }
    if (start_writing) {
      self->write_next();
    }
  });
}

void WebsocketSession::arm_close_timer() {
  close_timer_.expires_after(kCloseWait);
  close_timer_.async_wait([self = shared_from_this()](beast::error_code error) {
    if (!error) {
      self->cut();
    }
  });
}

void WebsocketSession::cut() {
  // The websocket layer's timer would otherwise keep the I/O threads busy until it expires.
  ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(),
                                                 websocket::stream_base::none(), false});
  beast::error_code ignored;
  auto& stream = beast::get_lowest_layer(ws_);
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  stream.close();
}

void WebsocketSession::end_connection() {
  if (phase_ != Phase::Open) {
    return;
  }
  phase_ = Phase::Ended;
  close_timer_.cancel();
  cut();
  {
    const std::lock_guard lock(out_mutex_);
    out_closed_ = true;
    out_.clear();
    buffered_ = 0;
  }
  room_.notify_all();
  push_event(Event{EventKind::Closed, {}});
}

void WebsocketSession::push_event(Event event) {
  {
    const std::lock_guard lock(events_mutex_);
    events_.push_back(std::move(event));
  }
  events_ready_.notify_one();
}

void WebsocketSession::run_events(const std::stop_token& stop) {
  for (;;) {
    Event event;
    {
      std::unique_lock lock(events_mutex_);
      events_ready_.wait(lock, stop, [this] { return !events_.empty(); });
      if (stop.stop_requested() || events_.empty()) {
        break;
      }
      event = std::move(events_.front());
      events_.pop_front();
    }
    try {
      switch (event.kind) {
        case EventKind::Opened:
          listener_.session_opened(shared_from_this());
          name_this_thread(fmt::format("ws-client-{}", client_id()));
          break;
        case EventKind::Frame: {
          const ClientWarningScope scope(warnings_, warning_source());
          listener_.session_frame(*this, event.frame);
          break;
        }
        case EventKind::Closed:
          listener_.session_closed(*this);
          log_suppressed_warnings(warning_source(), warnings_.take_suppressed(), &warnings_);
          finished_.store(true);
          return;
      }
    } catch (const std::exception& error) {
      spdlog::error("client {}: event handling failed: {}", client_id(), error.what());
    }
    if (event.kind == EventKind::Frame && !stop.stop_requested()) {
      asio::post(ws_.get_executor(), [self = shared_from_this()] { self->read_next(); });
    }
  }
  finished_.store(true);
}

void WebsocketSession::stop_events() {
  const std::lock_guard lock(events_mutex_);
  events_stopped_ = true;
  if (event_thread_.joinable()) {
    event_thread_.request_stop();
  }
}

void WebsocketSession::join_events() {
  std::jthread thread;
  {
    const std::lock_guard lock(events_mutex_);
    thread = std::move(event_thread_);
  }
  if (thread.joinable()) {
    thread.join();
  }
}

bool WebsocketSession::on_event_thread() const {
  const std::lock_guard lock(events_mutex_);
  return event_thread_.joinable() && event_thread_.get_id() == std::this_thread::get_id();
}

}  // namespace veltraxon::gateway
