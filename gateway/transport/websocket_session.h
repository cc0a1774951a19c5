#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "boost_quiet/beast.h"

#include "client_warning_limit.h"
#include "transport.h"
#include "websocket_byte_stream.h"

namespace veltraxon::gateway {

// One websocket client connection: the upgrade (with its Origin check), reading frames, a queue of
// frames to write, and a thread of its own on which the client's events reach the transport.
//
// All network work runs on the session's strand of the server's I/O threads. The events run on the
// session's event thread, one after another: opened once, then one per binary frame, then closed
// once. The next frame is read only after the previous one was handled, so a handler that blocks
// holds up its own client and no other.
//
// A frame over kMaxInboundFrameBytes is never buffered whole: past the limit the session logs it,
// closes with 1009 and reads on only to drain what the client still sends until its close. A quiet
// client is pinged every half idle timeout and closed when nothing at all has arrived from it
// within half an idle timeout of a ping, so a peer that has gone away does not keep its place.
// While one of the client's frames is being handled, nothing is read from it and it is not
// expected to answer.
//
// Outbound frames are framed here and written in batches: the frames waiting when the previous
// write completes go out together in one system call, which on a busy connection saves a write and
// a wake-up of the reader per frame. The websocket layer keeps the protocol (reading, ping answers,
// the closing handshake); its own frames join the same ordered stream of writes.
class WebsocketSession final : public std::enable_shared_from_this<WebsocketSession>,
                               private WebsocketByteStream::Writer {
 public:
  // Time allowed for the upgrade request and the websocket handshake.
  static constexpr std::chrono::seconds kHandshakeTimeout{3};
  // Time a close may take (queued frames, the close handshake) before the socket is cut.
  static constexpr std::chrono::seconds kCloseWait{3};
  // Bytes that may wait for one client, whatever queued them: a frame that takes it past this
  // closes the connection, and what waits for it is dropped at once.
  static constexpr std::size_t kBufferedLimit = 4'194'304;
  // wait_for_room waits while more than this waits for the client.
  static constexpr std::size_t kPacedWindow = 256 * 1024;

  // Receives a session's events, on the session's event thread.
  class Listener {
   public:
    virtual void session_opened(const std::shared_ptr<WebsocketSession>& session) = 0;
    virtual void session_frame(WebsocketSession& session, const Transport::Frame& frame) = 0;
    virtual void session_closed(WebsocketSession& session) = 0;

   protected:
    Listener() = default;
    Listener(const Listener&) = default;
    Listener& operator=(const Listener&) = default;
    ~Listener() = default;
  };

  // `socket` runs on a strand of its own of `io`, which the session keeps alive: a session may be
  // released after its server. `listener` must outlive the session's event thread.
  // `idle_timeout`: twice the time between pings to a quiet client, and the time it has to answer.
  // `warning_kind`: the budget of every client's warnings together.
  WebsocketSession(std::shared_ptr<boost::asio::io_context> io, boost::asio::ip::tcp::socket socket,
                   Listener& listener, std::chrono::seconds idle_timeout,
                   std::shared_ptr<WarningKind> warning_kind);
  ~WebsocketSession();
  WebsocketSession(const WebsocketSession&) = delete;
  WebsocketSession& operator=(const WebsocketSession&) = delete;

  // Begins the upgrade: reads the request, refuses it with 403 when its Origin names another site,
  // otherwise accepts it and reports the session opened.
  void start();
  // For a connection the server has no place for: reads the request and answers it with `status`
  // and `text` instead of the upgrade, then ends. It holds no place meanwhile.
  void start_refused(unsigned status, std::string text);
  // The connection is being refused and not over yet.
  bool refusing() const { return refusal_status_ != 0 && !finished_.load(); }

  // The server takes the connection's place back for a newer one: true, and the connection is cut,
  // when its upgrade has not completed yet; false once it has (or the connection is over).
  bool give_up_handshake();
  // The connection counts against the server's limits: it is neither over nor given up.
  bool holds_place() const;
  // The connection holds its place and its upgrade has not completed yet.
  bool in_handshake() const;

  // Queues one binary frame and returns at once: true, unless the connection is closing (nothing is
  // queued then). Past kBufferedLimit the connection is closed with a warning.
  bool queue(std::shared_ptr<const Transport::Frame> frame);
  // Waits while more than kPacedWindow waits for the client, so that a long series (a snapshot) is
  // made as the client reads it. Only on the event thread, which the wait holds. A client that
  // takes nothing of what waits for it for the idle timeout is closed; false then, and when the
  // connection is closing.
  bool wait_for_room();
  // Bytes waiting for this client: frames queued and not yet fully written.
  std::size_t buffered() const;

  // Closes with status 1000 after the frames queued so far; the socket is cut when that has not
  // completed within kCloseWait. Before the upgrade has completed the socket is simply cut.
  void close();

  // Shutting down: no further events are delivered (one already running completes).
  void stop_events();
  // Waits for the event thread; never call it from that thread.
  void join_events();
  // The connection is over and no event will run any more; join_events() then returns at once.
  bool finished() const { return finished_.load(); }
  bool on_event_thread() const;

  // Set by the listener when the session opens, on the event thread.
  void set_client_id(Transport::ClientId id) { client_id_.store(id); }
  Transport::ClientId client_id() const { return client_id_.load(); }
  Transport::ClientRole role() const { return role_; }
  const std::string& remote_address() const { return remote_address_; }
  // The peer's address; unspecified when the socket could not tell it.
  const boost::asio::ip::address& remote_ip() const { return remote_ip_; }

 private:
  enum class EventKind { Opened, Frame, Closed };
  struct Event {
    EventKind kind;
    Transport::Frame frame;
  };
  enum class Phase { Handshake, Open, Ended };
  // Who owns the connection's place while the upgrade runs: the session, once the upgrade has
  // completed, or the server, which may take it back until then.
  enum class Place { Handshake, Upgraded, GivenUp };

  // On the strand.
  boost::beast::websocket::stream_base::timeout timeouts(bool expect_client) const;
  void read_request();
  void on_request(boost::beast::error_code error);
  void refuse_origin(const std::string& origin, unsigned http_version);
  void refuse(unsigned status, std::string text, unsigned http_version);
  void on_accept(boost::beast::error_code error);
  void end_handshake();
  void read_next();
  void read_more();
  void on_read(boost::beast::error_code error);
  void refuse_oversized();
  void close_with(boost::beast::websocket::close_code code);
  // Under out_mutex_: marks the connection closing; false when it is already.
  bool request_close_locked(boost::beast::websocket::close_code code);
  // After request_close_locked: the close goes out once what is queued has.
  void begin_close();
  void write_control(std::vector<std::uint8_t> bytes,
                     WebsocketByteStream::WriteHandler handler) override;
  void write_next();
  // Into the empty batch_: the websocket layer's frames, then the queued ones up to the batch's
  // limits. True when nothing is left to write and the close frame is to go now.
  bool take_batch();
  void send_close_frame();
  // batch_'s frame headers and small payloads copied in one piece, large payloads as buffers of
  // their own.
  void stage_batch();
  void on_write(boost::beast::error_code error);
  void fail_control_writes();
  void arm_close_timer();
  void cut();
  void end_connection();

  WarningSource warning_source() const;

  // On the event thread.
  void push_event(Event event);
  void run_events(const std::stop_token& stop);

  Listener& listener_;
  const std::chrono::seconds idle_timeout_;
  const std::shared_ptr<boost::asio::io_context> io_;  // before the socket: outlives it
  boost::beast::websocket::stream<WebsocketByteStream> ws_;
  boost::asio::steady_timer close_timer_;
  boost::beast::flat_buffer read_buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::empty_body>> request_;
  std::shared_ptr<boost::beast::http::response<boost::beast::http::string_body>> refusal_;
  // Set before start_refused starts the session, not changed after.
  unsigned refusal_status_ = 0;
  std::string refusal_text_;
  boost::asio::ip::address remote_ip_;
  std::string remote_address_;
  std::atomic<Place> place_{Place::Handshake};
  Transport::ClientRole role_ = Transport::ClientRole::Operator;  // fixed before the event thread starts
  std::atomic<Transport::ClientId> client_id_{0};
  Phase phase_ = Phase::Handshake;  // strand only
  bool draining_ = false;           // strand only: an oversized frame was refused; reads are dropped
  // What this client's frames make the gateway warn about; held back past a few a window, and
  // the count reported when the client is gone.
  ClientWarningBudget warnings_;
  const std::shared_ptr<WarningKind> warning_kind_;

  // Outbound queue, shared by the senders' threads and the strand.
  mutable std::mutex out_mutex_;
  std::condition_variable room_;  // a write completed, or the connection is closing
  std::deque<std::shared_ptr<const Transport::Frame>> out_;
  std::size_t buffered_ = 0;      // payload bytes queued or in the write in flight
  std::size_t in_flight_ = 0;     // of which in the write in flight
  std::uint64_t writes_done_ = 0;
  bool writing_ = false;          // a write is scheduled or in flight
  bool close_requested_ = false;
  boost::beast::websocket::close_code close_code_ = boost::beast::websocket::close_code::normal;
  bool out_closed_ = false;       // the connection is over; nothing more is written

  // The websocket layer's own frames waiting to be written, and the write in flight (strand only).
  struct ControlWrite {
    std::vector<std::uint8_t> bytes;
    WebsocketByteStream::WriteHandler handler;
  };
  struct WriteBatch {
    std::vector<ControlWrite> control;
    // Held until written; large payloads are written straight from them.
    std::vector<std::shared_ptr<const Transport::Frame>> frames;
    std::vector<std::uint8_t> staged;  // control frames, frame headers and small payloads, in order
    std::vector<boost::asio::const_buffer> buffers;
    std::size_t payload = 0;
  };
  std::deque<ControlWrite> control_;
  WriteBatch batch_;
  bool close_started_ = false;

  mutable std::mutex events_mutex_;
  std::condition_variable_any events_ready_;
  std::deque<Event> events_;
  bool events_stopped_ = false;
  std::atomic<bool> finished_{false};
  std::jthread event_thread_;  // last: joined before anything it uses goes away
};

}  // namespace veltraxon::gateway
