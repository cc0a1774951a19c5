#include "strelix/websocket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "boost_quiet/beast_ssl.h"
#include "common/backoff.h"
#include "common/thread_name.h"
#include "strelix/duration_text.h"
#include "strelix/websocket_url.h"

namespace strelix {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using Clock = std::chrono::steady_clock;
using PlainStream = ws::stream<beast::tcp_stream>;
using TlsStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

// Larger than any frame the relay protocol carries; a bigger one ends the connection.
constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;
// A message is read in pieces of at most this, so that its size is judged as it comes.
constexpr std::size_t kReadPiece = 64 * 1024;
// Frames waiting for the socket; beyond this, sending fails as while disconnected.
constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;
// How long a closing handshake may take before the connection is cut: short
// enough that a stop ends within 2 s even when the relay answers nothing.
constexpr std::chrono::seconds kCloseGrace{1};

auto Redirect(error_code& error) { return asio::redirect_error(asio::use_awaitable, error); }

// As Redirect, and cancelled by `signal`.
auto Cancellable(asio::cancellation_signal& signal, error_code& error) {
  return asio::bind_cancellation_slot(signal.slot(), Redirect(error));
}

bool IsIpAddress(const std::string& host) {
  error_code error;
  asio::ip::make_address(host, error);
  return !error;
}

}  // namespace

class WebSocket::Core {
 public:
  Core(SocketSettings settings, HostResolver resolve, EventHandler handler)
      : settings_(std::move(settings)),
        resolve_(std::move(resolve)),
        handler_(std::move(handler)),
        backoff_(std::chrono::milliseconds(settings_.min_wait_ms), std::chrono::milliseconds(settings_.max_wait_ms)) {
    tls_.set_default_verify_paths();
    tls_.set_verify_mode(ssl::verify_peer);
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_2_VERSION);
  }

  ~Core() { AbandonLookup(); }

  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // The I/O thread's whole life: connect, serve, reconnect, until stopped.
  void Run() {
    io_thread_ = std::this_thread::get_id();
    asio::co_spawn(io_, ConnectionLoop(), [](const std::exception_ptr&) {});
    io_.run();
  }

  void RequestStop(std::uint16_t code, const std::string& reason) {
    {
      const std::lock_guard lock(queue_mutex_);
      if (stopping_) return;
      close_code_ = code;
      close_reason_ = reason;
      stopping_ = true;  // after the reason: the I/O thread reads it once it sees this
      accepting_ = false;
      queue_.clear();
      queued_bytes_ = 0;
    }
    asio::post(io_, [this] { OnStopRequested(); });
  }

  bool OnIoThread() const { return std::this_thread::get_id() == io_thread_.load(); }

  bool Enqueue(bool text, std::string data) {
    {
      const std::lock_guard lock(queue_mutex_);
      if (!accepting_ || queued_bytes_ + data.size() > kMaxQueuedBytes) return false;
      queued_bytes_ += data.size();
      queue_.push_back(Outgoing{text, std::move(data)});
    }
    asio::post(io_, [this] { wake_.cancel(); });
    return true;
  }

  bool EnqueueBuilt(std::size_t size, const FrameBuilder& build) {
    {
      const std::lock_guard lock(queue_mutex_);
      if (!accepting_ || !welcomed_at_ || queued_bytes_ + size > kMaxQueuedBytes) return false;
      const noise::Bytes frame = build();
      queued_bytes_ += frame.size();
      queue_.push_back(Outgoing{false, std::string(frame.begin(), frame.end())});
    }
    asio::post(io_, [this] { wake_.cancel(); });
    return true;
  }

  void MarkWelcomed() {
    const std::lock_guard lock(queue_mutex_);
    if (accepting_ && !welcomed_at_) welcomed_at_ = std::chrono::steady_clock::now();
  }

  void EndConnection(const std::string& reason) {
    asio::post(io_, [this, reason] {
      if (!session_open_ || stopping_ || ending_) return;
      ending_ = true;
      end_reason_ = reason;
      wake_.cancel();
      force_close_timer_.expires_after(kCloseGrace);
      force_close_timer_.async_wait([this](const error_code& error) {
        if (!error) ForceClose();
      });
    });
  }

  void WakeAt(std::chrono::steady_clock::time_point when) {
    asio::post(io_, [this, when] {
      if (stopping_) return;
      alarm_.expires_at(when);
      if (when == asio::steady_timer::time_point::max()) return;
      alarm_.async_wait([this](const error_code& error) {
        if (!error && !stopping_) Emit({SocketEvent::Kind::kTimer, {}, {}});
      });
    });
  }

 private:
  struct Outgoing {
    bool text = false;
    std::string data;
  };

  asio::awaitable<void> ConnectionLoop() {
    for (;;) {
      if (stopping_) break;
      const std::string failure = co_await Open();
      if (stopping_) {
        CloseSocket();
        ResetStreams();
        break;
      }
      std::chrono::milliseconds wait{};
      if (!failure.empty()) {
        wait = backoff_.next();
        Emit({SocketEvent::Kind::kError, failure, {}});
      } else {
        ending_ = false;
        {
          const std::lock_guard lock(queue_mutex_);
          accepting_ = !stopping_;
        }
        Emit({SocketEvent::Kind::kOpen, {}, {}});
        if (plain_) {
          co_await Serve(*plain_);
        } else {
          co_await Serve(*secure_);
        }
        std::optional<std::chrono::steady_clock::time_point> welcomed_at;
        {
          const std::lock_guard lock(queue_mutex_);
          accepting_ = false;
          welcomed_at = std::exchange(welcomed_at_, std::nullopt);
          queue_.clear();
          queued_bytes_ = 0;
        }
        force_close_timer_.cancel();
        write_deadline_.cancel();
        probe_timer_.cancel();
        wait = WaitAfterConnection(welcomed_at);
        ResetStreams();
        Emit({SocketEvent::Kind::kClose, close_reason_seen_, {}});
      }
      if (stopping_ || !settings_.automatic_reconnection) break;
      error_code ignored;
      retry_timer_.expires_after(wait);
      co_await retry_timer_.async_wait(Redirect(ignored));
    }
    force_close_timer_.cancel();
    alarm_.cancel();
  }

  // A relay that takes connections and drops them before, at or soon after the
  // welcome, or breaks the protocol, is met with ever longer waits (two devices
  // that share credentials and that the relay kicks in turn must not redial
  // every second); a connection that was welcomed and held proves the relay
  // sound again.
  std::chrono::milliseconds WaitAfterConnection(std::optional<std::chrono::steady_clock::time_point> welcomed_at) {
    if (welcomed_at && !protocol_error_ && std::chrono::steady_clock::now() - *welcomed_at >= settings_.held_for) {
      backoff_.reset();
    }
    return backoff_.next();
  }

  // Opens one connection within the handshake limit; an empty text on success,
  // else what went wrong (never the URL's query, which holds the token).
  asio::awaitable<std::string> Open() {
    const std::optional<WebsocketUrl> url = ParseWebsocketUrl(settings_.url);
    if (!url) co_return "unsupported relay URL (expected ws:// or wss:// with a host)";
    where_ = url->host_header;

    const std::uint64_t attempt = ++attempt_;
    opening_timed_out_ = false;
    deadline_.expires_after(settings_.handshake_timeout);
    deadline_.async_wait([this, attempt](const error_code& error) {
      if (error || attempt != attempt_) return;
      opening_timed_out_ = true;
      AbandonLookup();
      CloseSocket();
    });
    std::string failure = co_await OpenSteps(*url);
    deadline_.cancel();
    if (opening_timed_out_) {
      failure = "opening handshake with " + where_ + " timed out after " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings_.handshake_timeout).count()) +
                " s";
    }
    if (!failure.empty()) {
      CloseSocket();
      ResetStreams();
    }
    co_return failure;
  }

  // Each step ends at once when the attempt is stopped or runs out of time:
  // the look-up is abandoned, the socket closed.
  asio::awaitable<std::string> OpenSteps(const WebsocketUrl& url) {
    std::optional<LookupAnswer> answer = co_await LookUp(url);
    if (!answer || stopping_ || opening_timed_out_) co_return "connection attempt abandoned";
    if (!answer->error.empty()) co_return "cannot resolve relay host " + url.host + ": " + answer->error;
    const std::vector<tcp::endpoint>& endpoints = answer->endpoints;

    error_code error;
    if (!url.secure) {
      plain_.emplace(io_);
      co_await beast::get_lowest_layer(*plain_).async_connect(endpoints, Redirect(error));
      if (error) co_return "cannot connect to " + where_ + ": " + error.message();
      co_return co_await UpgradeTo(*plain_, url);
    }

    secure_.emplace(io_, tls_);
    SSL* const connection = secure_->next_layer().native_handle();
    X509_VERIFY_PARAM* const verify = SSL_get0_param(connection);
    if (IsIpAddress(url.host)) {
      X509_VERIFY_PARAM_set1_ip_asc(verify, url.host.c_str());
    } else {
      // SNI, and the certificate must name this host.
      SSL_ctrl(connection, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               static_cast<void*>(const_cast<char*>(url.host.c_str())));
      X509_VERIFY_PARAM_set_hostflags(verify, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(verify, url.host.c_str(), 0);
    }
    co_await beast::get_lowest_layer(*secure_).async_connect(endpoints, Redirect(error));
    if (error) co_return "cannot connect to " + where_ + ": " + error.message();
    co_await secure_->next_layer().async_handshake(ssl::stream_base::client, Redirect(error));
    if (error) {
      std::string text = "TLS handshake with " + where_ + " failed: " + error.message();
      const long verify_result = SSL_get_verify_result(connection);
      if (verify_result != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verify_result) + ")";
      co_return text;
    }
    co_return co_await UpgradeTo(*secure_, url);
  }

  // The host's addresses; nothing when the look-up was abandoned.
  asio::awaitable<std::optional<LookupAnswer>> LookUp(const WebsocketUrl& url) {
    looked_up_.reset();
    const std::uint64_t attempt = attempt_;
    lookup_ = HostLookup::Start(resolve_, url.host, url.port, [this, attempt](LookupAnswer answer) {
      asio::post(io_, [this, attempt, answer = std::move(answer)]() mutable {
        if (attempt != attempt_ || !lookup_) return;  // abandoned meanwhile
        looked_up_ = std::move(answer);
        lookup_done_.cancel();
      });
    });
    while (lookup_ && !looked_up_) {
      error_code ignored;
      lookup_done_.expires_at(asio::steady_timer::time_point::max());
      co_await lookup_done_.async_wait(Redirect(ignored));
    }
    lookup_.reset();
    co_return std::exchange(looked_up_, std::nullopt);
  }

  void AbandonLookup() {
    if (!lookup_) return;
    lookup_->Abandon();
    lookup_.reset();
    lookup_done_.cancel();
  }

  template <class Stream>
  asio::awaitable<std::string> UpgradeTo(Stream& stream, const WebsocketUrl& url) {
    stream.set_option(ws::stream_base::timeout{settings_.handshake_timeout, ws::stream_base::none(), false});
    stream.set_option(ws::stream_base::decorator(
        [](ws::request_type& request) { request.set(beast::http::field::user_agent, "strelix"); }));
    stream.read_message_max(kMaxMessageBytes);
    stream.control_callback([this](ws::frame_type kind, beast::string_view) {
      if (kind != ws::frame_type::close) received_since_ping_ = true;
      if (kind == ws::frame_type::pong) OnPong();
    });
    ws::response_type response;
    error_code error;
    co_await stream.async_handshake(response, url.host_header, url.target, Redirect(error));
    if (error == ws::error::upgrade_declined) {
      co_return "websocket upgrade at " + where_ + " refused with HTTP status " +
                std::to_string(response.result_int());
    }
    if (error) co_return "websocket handshake with " + where_ + " failed: " + error.message();
    co_return std::string();
  }

  // Runs an open connection until it ends; close_reason_seen_ says why.
  template <class Stream>
  asio::awaitable<void> Serve(Stream& stream) {
    session_open_ = true;
    ping_due_ = false;
    received_since_ping_ = false;
    ping_in_flight_ = false;
    unconfirmed_before_ping_.reset();
    unconfirmed_since_ping_.reset();
    write_timed_out_ = false;
    protocol_error_ = false;
    helpers_running_ = 2;
    const auto helper_done = [this](const std::exception_ptr&) {
      if (--helpers_running_ == 0) helpers_done_.cancel();
    };
    asio::co_spawn(io_, WriteLoop(stream), helper_done);
    asio::co_spawn(io_, PingLoop(), helper_done);

    co_await ReadLoop(stream);

    session_open_ = false;
    CloseSocket();
    wake_.cancel();
    ping_timer_.cancel();
    while (helpers_running_ > 0) {
      error_code ignored;
      helpers_done_.expires_at(asio::steady_timer::time_point::max());
      co_await helpers_done_.async_wait(Redirect(ignored));
    }
  }

  template <class Stream>
  asio::awaitable<void> ReadLoop(Stream& stream) {
    beast::flat_buffer buffer;
    for (;;) {
      error_code error;
      // Piece by piece, so that a text frame over the protocol's limit ends the
      // connection before it is held, let alone parsed, whole.
      do {
        co_await stream.async_read_some(buffer, kReadPiece, Cancellable(read_cancel_, error));
        if (error) break;
        received_since_ping_ = true;
        if (stream.got_text() && buffer.size() > kMaxTextFrameBytes) {
          protocol_error_ = true;
          close_reason_seen_ =
              "protocol error: the relay sent a text frame over " + std::to_string(kMaxTextFrameBytes) + " bytes";
          co_return;
        }
      } while (!stream.is_message_done());
      if (error) {
        close_reason_seen_ = CloseReason(stream, error);
        co_return;
      }
      SocketEvent event;
      if (stream.got_text()) {
        event.kind = SocketEvent::Kind::kText;
        event.text = beast::buffers_to_string(buffer.data());
      } else {
        event.kind = SocketEvent::Kind::kBinary;
        const auto data = buffer.data();
        const auto* const begin = static_cast<const std::uint8_t*>(data.data());
        event.binary.assign(begin, begin + data.size());
      }
      buffer.consume(buffer.size());
      Emit(std::move(event));
    }
  }

  // The only writer of the socket: queued frames in order, pings when due, and
  // the closing handshake once stopped.
  template <class Stream>
  asio::awaitable<void> WriteLoop(Stream& stream) {
    while (session_open_) {
      error_code error;
      if (stopping_) {
        const ws::close_reason reason(static_cast<ws::close_code>(close_code_), close_reason_);
        co_await stream.async_close(reason, Cancellable(write_cancel_, error));
        co_return;
      }
      if (ending_) {
        co_await stream.async_close(ws::close_code::normal, Cancellable(write_cancel_, error));
        co_return;
      }
      if (ping_due_) {
        ping_due_ = false;
        // Its pong will show that the relay took everything written before it.
        unconfirmed_before_ping_ = Earliest(unconfirmed_before_ping_, unconfirmed_since_ping_);
        unconfirmed_since_ping_.reset();
        co_await stream.async_ping({}, Cancellable(write_cancel_, error));
        if (error) co_return;
        ping_in_flight_ = true;
        continue;
      }
      std::optional<Outgoing> next = PopQueued();
      if (!next) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(Redirect(error));
        continue;
      }
      NoteWriteStarted();
      stream.text(next->text);
      co_await stream.async_write(asio::buffer(next->data), Cancellable(write_cancel_, error));
      if (error) co_return;
      if (settings_.ping_interval_seconds <= 0) {
        // Without pings nothing ever confirms a write; its completion is all there is to see.
        unconfirmed_since_ping_.reset();
        ArmWriteDeadline();
      }
    }
  }

  // ---- whether the relay takes what is written (SocketSettings::write_limit) ----

  static std::optional<Clock::time_point> Earliest(std::optional<Clock::time_point> a,
                                                   std::optional<Clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
  }

  void NoteWriteStarted() {
    if (unconfirmed_since_ping_) return;
    unconfirmed_since_ping_ = Clock::now();
    ArmWriteDeadline();
    ArmProbe();
  }

  // The relay answered a ping: it has read everything written before it.
  void OnPong() {
    if (!ping_in_flight_) return;
    ping_in_flight_ = false;
    unconfirmed_before_ping_.reset();
    ArmWriteDeadline();
    ArmProbe();
  }

  void ArmWriteDeadline() {
    const std::optional<Clock::time_point> oldest = Earliest(unconfirmed_before_ping_, unconfirmed_since_ping_);
    if (!oldest) {
      write_deadline_.cancel();
      return;
    }
    write_deadline_.expires_at(*oldest + settings_.write_limit);
    write_deadline_.async_wait([this, attempt = attempt_](const error_code& error) {
      if (error || attempt != attempt_ || !session_open_) return;
      const std::optional<Clock::time_point> still = Earliest(unconfirmed_before_ping_, unconfirmed_since_ping_);
      if (!still || Clock::now() < *still + settings_.write_limit) return;
      write_timed_out_ = true;
      ForceClose();
    });
  }

  // Written data not yet confirmed and no ping on its way: one follows within a
  // third of the write limit, well before the limit runs out on a sound relay.
  void ArmProbe() {
    if (settings_.ping_interval_seconds <= 0 || ping_in_flight_ || !unconfirmed_since_ping_) return;
    probe_timer_.expires_at(*unconfirmed_since_ping_ + settings_.write_limit / 3);
    probe_timer_.async_wait([this, attempt = attempt_](const error_code& error) {
      if (error || attempt != attempt_ || !session_open_ || ping_in_flight_ || !unconfirmed_since_ping_) return;
      ping_due_ = true;
      wake_.cancel();
    });
  }

  // A ping every interval; a connection that stayed silent for a whole interval
  // after a ping is taken as dead.
  asio::awaitable<void> PingLoop() {
    if (settings_.ping_interval_seconds <= 0) co_return;
    bool awaiting_answer = false;
    while (session_open_) {
      error_code error;
      ping_timer_.expires_after(std::chrono::seconds(settings_.ping_interval_seconds));
      co_await ping_timer_.async_wait(Redirect(error));
      if (!session_open_ || error) co_return;
      if (awaiting_answer && !received_since_ping_) {
        ping_timed_out_ = true;
        CloseSocket();
        co_return;
      }
      received_since_ping_ = false;
      awaiting_answer = true;
      ping_due_ = true;
      wake_.cancel();
    }
  }

  template <class Stream>
  std::string CloseReason(Stream& stream, const error_code& error) {
    if (stopping_) return close_reason_;
    if (ending_) return end_reason_;
    if (ping_timed_out_) {
      ping_timed_out_ = false;
      return "Ping timeout";
    }
    if (write_timed_out_) {
      return "Write timeout: the relay took nothing written for " + DurationText(settings_.write_limit);
    }
    if (error == ws::error::closed) {
      const ws::close_reason& reason = stream.reason();
      if (!reason.reason.empty()) return std::string(reason.reason.data(), reason.reason.size());
      return "connection closed by the relay (code " + std::to_string(reason.code) + ")";
    }
    return "connection lost: " + error.message();
  }

  void OnStopRequested() {
    retry_timer_.cancel();
    AbandonLookup();
    alarm_.cancel();
    if (session_open_) {
      wake_.cancel();
      force_close_timer_.expires_after(kCloseGrace);
      force_close_timer_.async_wait([this](const error_code& error) {
        if (!error) ForceClose();
      });
    } else {
      CloseSocket();
    }
  }

  std::optional<Outgoing> PopQueued() {
    const std::lock_guard lock(queue_mutex_);
    if (queue_.empty()) return std::nullopt;
    Outgoing next = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= next.data.size();
    return next;
  }

  // Ends a connection whose closing handshake takes too long. Closing the socket
  // ends what waits on it; a websocket operation parked behind another (as when
  // both ends close at once) waits on no socket, so it is cancelled as well.
  void ForceClose() {
    CloseSocket();
    read_cancel_.emit(asio::cancellation_type::terminal);
    write_cancel_.emit(asio::cancellation_type::terminal);
  }

  void CloseSocket() {
    if (plain_) beast::get_lowest_layer(*plain_).close();
    if (secure_) beast::get_lowest_layer(*secure_).close();
  }

  void ResetStreams() {
    plain_.reset();
    secure_.reset();
  }

  void Emit(SocketEvent event) {
    try {
      handler_(std::move(event));
    } catch (...) {
      // The handler's failure is its own; the connection goes on.
    }
  }

  const SocketSettings settings_;
  const HostResolver resolve_;
  const EventHandler handler_;
  asio::io_context io_{1};
  ssl::context tls_{ssl::context::tls_client};
  veltraxon::Backoff<std::chrono::milliseconds> backoff_;

  // I/O thread only.
  std::shared_ptr<HostLookup> lookup_;  // the attempt's look-up, while it runs
  std::optional<LookupAnswer> looked_up_;
  asio::steady_timer lookup_done_{io_};
  asio::steady_timer deadline_{io_};
  asio::steady_timer retry_timer_{io_};
  asio::steady_timer wake_{io_};
  asio::steady_timer ping_timer_{io_};
  asio::steady_timer helpers_done_{io_};
  asio::steady_timer force_close_timer_{io_};
  asio::steady_timer write_deadline_{io_};  // for what the relay has not taken yet
  asio::steady_timer probe_timer_{io_};     // a ping to confirm what was written
  asio::steady_timer alarm_{io_};           // WakeAt
  asio::cancellation_signal read_cancel_;   // the read of the open connection
  asio::cancellation_signal write_cancel_;  // its write, ping or close
  std::optional<PlainStream> plain_;
  std::optional<TlsStream> secure_;
  std::string where_;  // host and port, for error texts
  std::uint64_t attempt_ = 0;
  bool opening_timed_out_ = false;
  bool session_open_ = false;
  bool ping_due_ = false;
  bool received_since_ping_ = false;
  bool ping_timed_out_ = false;
  // Writes the relay has not been seen to take: the start of the oldest one
  // before the ping in flight, and of the oldest one since the last ping.
  std::optional<Clock::time_point> unconfirmed_before_ping_;
  std::optional<Clock::time_point> unconfirmed_since_ping_;
  bool ping_in_flight_ = false;  // written, its pong not yet read
  bool write_timed_out_ = false;
  bool protocol_error_ = false;  // the connection was ended for what the relay sent
  bool ending_ = false;  // EndConnection closes the current connection
  std::string end_reason_;
  int helpers_running_ = 0;
  std::string close_reason_seen_;

  // Shared with the threads that send and stop.
  std::mutex queue_mutex_;
  std::deque<Outgoing> queue_;
  std::size_t queued_bytes_ = 0;
  bool accepting_ = false;
  std::optional<std::chrono::steady_clock::time_point> welcomed_at_;  // of the open connection
  std::atomic<bool> stopping_{false};
  std::uint16_t close_code_ = 1000;  // written before stopping_ is set, read after
  std::string close_reason_;
  std::atomic<std::thread::id> io_thread_{};
};

WebSocket::WebSocket(SocketSettings settings, HostResolver resolve)
    : settings_(std::move(settings)), resolve_(std::move(resolve)) {}

WebSocket::~WebSocket() {
  Stop(1000, "Normal closure");
  // Dropped from its own thread (a callback destroyed the client): that thread
  // cannot join itself; it ends on its own once the connection is closed, and
  // the core it uses lives until then.
  if (thread_.joinable()) thread_.detach();
}

void WebSocket::Start(EventHandler handler) {
  if (core_) return;
  core_ = std::make_shared<Core>(settings_, resolve_, std::move(handler));
  // The thread waits until thread_ is set, which its own Stop may read.
  std::promise<void> go;
  thread_ = std::jthread([core = core_, ready = go.get_future()] {
    veltraxon::name_this_thread("strelix-relay");
    ready.wait();
    core->Run();
  });
  go.set_value();
}

void WebSocket::Stop(std::uint16_t code, const std::string& reason) {
  if (!core_) return;
  core_->RequestStop(code, reason);
  if (!OnReceiveThread() && thread_.joinable()) thread_.join();
}

bool WebSocket::SendText(std::string text) { return core_ && core_->Enqueue(true, std::move(text)); }

bool WebSocket::SendBinary(noise::Bytes frame) {
  return core_ && core_->Enqueue(false, std::string(frame.begin(), frame.end()));
}

bool WebSocket::SendBuiltBinary(std::size_t size, const FrameBuilder& build) {
  return core_ && core_->EnqueueBuilt(size, build);
}

bool WebSocket::OnReceiveThread() const { return core_ && core_->OnIoThread(); }

void WebSocket::MarkWelcomed() {
  if (core_) core_->MarkWelcomed();
}

void WebSocket::EndConnection(const std::string& reason) {
  if (core_) core_->EndConnection(reason);
}

void WebSocket::WakeAt(std::chrono::steady_clock::time_point when) {
  if (core_) core_->WakeAt(when);
}

}  // namespace strelix
