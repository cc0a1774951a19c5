/*
 * Serves one tracker's TCP connection with asynchronous waits on the listener's thread. Readable
 * bytes go from read_available to handle, which cuts them into frames; handle_packet acts on each
 * frame, passing logins to the roster and fixes through handle_location to the ward manager, and
 * then queues the acknowledgement. One timer covers the login, idle and send limits. Endings go
 * through close, which sets closed_, and the asynchronous handlers check that flag before they go
 * on. Pending handlers hold a shared pointer to the connection, so a shared_ptr must own it before
 * start is called.
 */
#include "gt06_connection.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <utility>

#include "log_text.h"
#include "peer_address.h"

namespace veltraxon::gateway {
namespace {

namespace asio = boost::asio;

// Every connection reads into this one area: they all run on the listener's thread, and what a read
// leaves unparsed (less than a frame) is kept by the connection itself.
constexpr std::size_t kReceiveSize = 4096;
// Reads per wake-up, so that a tracker sending without pause cannot keep the others waiting.
constexpr int kReadsPerWake = 4;
// Acknowledgements a peer may leave unread before it counts as not reading them.
constexpr std::size_t kMaxUnsentBytes = 4096;

// health_ok says only whether the tracker had a GPS fix, and hdop is a constant 0, not a
// measurement.
herald::v0::Herald make_report(const std::string& imei, const Gt06Parser::Location& fix) {
  herald::v0::Herald report;
  report.set_entity_id(imei);
  report.set_entity_class(herald::v0::ENTITY_CLASS_GENERIC_TRACKER);
  report.set_timestamp_ms(fix.timestamp_ms);
  report.mutable_position()->set_latitude_deg(fix.latitude_deg);
  report.mutable_position()->set_longitude_deg(fix.longitude_deg);
  report.mutable_gps()->set_num_satellites(fix.satellites);
  report.mutable_gps()->set_hdop(0.0F);
  report.set_health_ok(fix.gps_fixed);
  report.set_source("gt06");
  return report;
}

std::string peer_text(const std::optional<asio::ip::tcp::endpoint>& remote) {
  return remote ? fmt::format("{}:{}", remote->address().to_string(), remote->port())
                : std::string("unknown peer");
}

// Asking a socket for its peer fails once the peer has gone, so the error becomes nullopt; the
// lines then say "unknown peer" and host_ is a default address.
std::optional<asio::ip::tcp::endpoint> remote_of(const asio::ip::tcp::socket& socket) {
  boost::system::error_code error;
  auto remote = socket.remote_endpoint(error);
  return error ? std::nullopt : std::optional(remote);
}


// Rounds towards zero: a limit of 1500 ms is logged as 1 s.
long long whole_seconds(std::chrono::milliseconds duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

}  // namespace

// remote_ is read from socket_ because the argument has been moved from by then, and peer_, host_
// and own_source_ build on earlier fields, so the order of declaration in the class matters. The
// roster, ward manager and limits are held by reference and must outlive the connection.
Gt06Connection::Gt06Connection(asio::ip::tcp::socket socket, Gt06Roster& roster, HeraldWardManager& herald,
                               const Gt06Limits& limits, Gt06AddressBudget address_budget)
    : socket_(std::move(socket)),
      roster_(roster),
      herald_(herald),
      limits_(limits),
      remote_(remote_of(socket_)),
      peer_(peer_text(remote_)),
      host_(remote_ ? host_of(remote_->address()) : boost::asio::ip::address()),
      deadline_(socket_.get_executor()),
      own_source_{"GT06 device " + peer_, "line(s) it caused"},
      address_(std::move(address_budget)) {}

WarningSource Gt06Connection::address_warning_source(const asio::ip::address& address,
                                                     std::shared_ptr<WarningKind> kind) {
  // Names the address without a port, since the line stands for many connections.
  return WarningSource{"GT06 devices at " + unmapped_address(address).to_string(), "line(s) their connections caused",
                       false, std::move(kind)};
}

Gt06Connection::~Gt06Connection() = default;

// The connection's own allowance is asked first, and a line it refuses draws nothing from the
// address. A summary of lines held back earlier goes out before the new line, so the log keeps
// their order.
bool Gt06Connection::admit() {
  const auto now = Clock::now();
  const auto own = own_budget_.admit(now);
  if (own.held_before.count > 0) {
    report_held(own.held_before, now);
  }
  return own.log && address_admits(now);
}

// Two gates in turn: the address's budget, then that of the kind. A summary of the address's held
// lines must pass the kind as well, and is put to it with the full count, so that 12 held lines
// are not counted as one if the summary is held back too.
bool Gt06Connection::address_admits(Clock::time_point now, std::uint64_t lines) {
  const auto address = address_.budget->admit(now);
  if (address.held_before.count > 0 &&
      kind_admits(address_.source, address_.budget.get(), address.held_before.count)) {
    spdlog::warn("{}", suppressed_warnings_text(address_.source, address.held_before));
  }
  return address.log && kind_admits(address_.source, address_.budget.get(), lines);
}

void Gt06Connection::report_held(const HeldLines& held, Clock::time_point now) {
  // A line of its address like any other, so that many connections cannot flood the log with these.
  if (address_admits(now, held.count)) {
    spdlog::warn("{}", suppressed_warnings_text(own_source_, held));
  }
}

void Gt06Connection::start() {
  connected_at_ = Clock::now();
  // The idle limit counts from the connection until the first complete frame arrives.
  last_frame_at_ = connected_at_;
  boost::system::error_code ignored;
  socket_.set_option(asio::socket_base::keep_alive(true), ignored);
  // read_available reads until the socket has nothing left; a blocking read there would stall
  // every connection on this thread.
  socket_.non_blocking(true, ignored);
  log(spdlog::level::info, "GT06 device connected from {}", peer_);
  arm_deadline();
  await_bytes();
}

void Gt06Connection::close(const std::string& why) {
  if (closed_) {
    return;
  }
  // Set before anything else, so that a nested or repeated call returns at once and the roster
  // hears of the end only once.
  closed_ = true;
  const auto self = shared_from_this();  // the roster lets go of it below
  if (!why.empty()) {
    log(spdlog::level::warn, "GT06 device {}{}", peer_, why);
  }
  log(spdlog::level::info, "GT06 device {} disconnected", peer_);
  const auto now = Clock::now();
  // Taken after the closing lines above, so that those are counted too if they were held back.
  if (const auto held = own_budget_.take_suppressed(now); held.count > 0) {
    report_held(held, now);
  }
  boost::system::error_code ignored;
  deadline_.cancel();
  socket_.shutdown(asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
  roster_.ended(*this);
}

void Gt06Connection::await_bytes() {
  socket_.async_wait(asio::ip::tcp::socket::wait_read,
                     [self = shared_from_this()](boost::system::error_code error) {
                       // The wait may finish after close() has run, since the handler keeps the
                       // object alive until then.
                       if (self->closed_) {
                         return;
                       }
                       if (error) {
                         self->close();
                         return;
                       }
                       self->read_available();
                     });
}

void Gt06Connection::read_available() {
  thread_local std::array<std::uint8_t, kReceiveSize> received;
  try {
    for (int reads = 0; reads < kReadsPerWake && !closed_; ++reads) {
      boost::system::error_code error;
      const std::size_t count = socket_.read_some(asio::buffer(received), error);
      if (error == asio::error::would_block || error == asio::error::try_again) {
        break;
      }
      if (error == asio::error::interrupted) {
        continue;
      }
      if (error || count == 0) {
        close();  // the tracker went away
        return;
      }
      if (!handle(std::span<const std::uint8_t>(received.data(), count))) {
        close();
        return;
      }
    }
  } catch (const std::exception& failure) {
    close(fmt::format(": connection failed: {}", log_text(failure.what())));
    return;
  }
  // After four reads there may be bytes left; the new wait then completes at once, but other
  // connections' handlers get a turn in between.
  if (!closed_) {
    await_bytes();
  }
}

bool Gt06Connection::handle(std::span<const std::uint8_t> received) {
  // Frames that arrive whole are parsed where they were read; only a frame cut by the read waits in
  // unparsed_, which holds less than a frame between reads.
  std::span<const std::uint8_t> input = received;
  if (!unparsed_.empty()) {
    unparsed_.insert(unparsed_.end(), received.begin(), received.end());
    input = unparsed_;
  }
  std::size_t offset = 0;
  bool keep = true;
  while (keep && !closed_) {
    // Input used up exactly is passed on as an empty span, and the loop relies on NeedMore coming
    // back for it.
    const auto result = Gt06Parser::parse_frame(input.subspan(offset));
    if (result.status == Gt06Parser::Status::NeedMore) {
      break;
    }
    if (result.status == Gt06Parser::Status::Invalid) {
      close(" sent an unparseable frame, disconnecting");
      return false;
    }
    // Only complete frames count as activity, so a peer sending a byte now and then still reaches
    // the idle limit.
    last_frame_at_ = Clock::now();
    keep = handle_packet(result.packet);
    offset += result.consumed;
  }
  if (closed_) {
    return false;
  }
  // Copied into a new vector before the swap because input may point into unparsed_ itself. If 10
  // bytes of an 18-byte frame arrive, those 10 stay here and the next read is appended to them.
  std::vector<std::uint8_t> rest(input.begin() + static_cast<std::ptrdiff_t>(offset), input.end());
  unparsed_.swap(rest);
  return keep;
}

bool Gt06Connection::handle_packet(const Gt06Parser::ParsedPacket& packet) {
  switch (packet.type) {
    case Gt06Parser::PacketType::Login: {
      const std::string& imei = packet.imei.value_or("");
      // The roster decides before imei_ is set, so a refused connection never counts as logged in.
      // A login packet without an IMEI is passed on as the empty string.
      const auto login = roster_.log_in(*this, imei);
      // No acknowledgement of a refused login: the tracker tries again later.
      if (login == Gt06Roster::Login::RefusedTableFull) {
        close(fmt::format(" (IMEI {}) refused: already {} Herald wards known, none silent long enough to "
                          "be forgotten",
                          log_text(imei), HeraldWardManager::kMaxHeraldWards));
        return false;
      }
      if (login == Gt06Roster::Login::RefusedTooOften) {
        close(fmt::format(" (IMEI {}) refused: its address logs in too often (at most {} logins a second "
                          "beyond {} at once)",
                          log_text(imei), limits_.logins_per_second, limits_.login_burst));
        return false;
      }
      imei_ = imei;
      log(spdlog::level::info, "GT06 device {} identified as IMEI {}", peer_, log_text(imei));
      break;
    }
    case Gt06Parser::PacketType::Location:
      if (packet.location) {
        handle_location(*packet.location);
      }
      break;
    case Gt06Parser::PacketType::Heartbeat:
    case Gt06Parser::PacketType::Unknown: break;
  }
  if (closed_) {
    return false;
  }
  // Reached for dropped fixes as well: a location sent before login or out of range is still
  // acknowledged if build_ack gives bytes for its type.
  const auto ack = Gt06Parser::build_ack(packet.type, packet.serial);
  if (!ack.empty()) {
    send(ack);
  }
  // send() closes the connection when too much is waiting.
  return !closed_;
}

void Gt06Connection::handle_location(const Gt06Parser::Location& fix) {
  if (!imei_) {
    log(spdlog::level::warn,
        "GT06 device {} sent a location before logging in, dropping (no IMEI known yet for this "
        "connection)",
        peer_);
    return;
  }
  // The wire format can carry up to about 2386 degrees; such a fix is garbage, not a position.
  if (std::fabs(fix.latitude_deg) > 90.0 || std::fabs(fix.longitude_deg) > 180.0) {
    log(spdlog::level::warn,
        "GT06 device {} (IMEI {}) sent a position outside the valid range, dropping this fix", peer_,
        log_text(*imei_));
    return;
  }
  // Comes before the ingest, so a fix that the ward manager refuses still counts as a position for
  // the roster's order.
  roster_.positioned(*this);
  switch (herald_.ingest(make_report(*imei_, fix), HeraldWardManager::Refusals::Unlogged)) {
    case IngestResult::RejectedMavlinkCollision:
      log(spdlog::level::err,
          "GT06 device {} (IMEI {}): entity_id collides with an existing MAVLink ward_id, dropping "
          "this fix",
          peer_, log_text(*imei_));
      break;
    case IngestResult::RejectedTableFull:
      log(spdlog::level::warn,
          "GT06 device {} (IMEI {}): already {} Herald wards known, dropping this fix", peer_,
          log_text(*imei_), HeraldWardManager::kMaxHeraldWards);
      break;
    default: break;
  }
}

void Gt06Connection::send(const std::vector<std::uint8_t>& bytes) {
  // writing_since_ doubles as the sign that a write is running. writing_ must not change until
  // that write completes, so further bytes collect in waiting_; with 4090 there, 10 more would
  // make 4100 and end the connection.
  if (writing_since_) {
    if (waiting_.size() + bytes.size() > kMaxUnsentBytes) {
      close(" does not read its acknowledgements, disconnecting");
      return;
    }
    waiting_.insert(waiting_.end(), bytes.begin(), bytes.end());
    return;
  }
  writing_ = bytes;
  write_pending();
}

void Gt06Connection::write_pending() {
  writing_since_ = Clock::now();
  // Needed after setting writing_since_, as the send limit usually falls due before the time the
  // timer is armed for.
  arm_deadline();
  asio::async_write(socket_, asio::buffer(writing_),
                    [self = shared_from_this()](boost::system::error_code error, std::size_t) {
                      if (self->closed_) {
                        return;
                      }
                      if (error) {
                        self->close();
                        return;
                      }
                      // Everything that collected meanwhile goes out as one write, with a fresh
                      // send limit of its own. The swap hands the old buffer to waiting_ for
                      // reuse.
                      self->writing_since_.reset();
                      if (!self->waiting_.empty()) {
                        self->writing_.swap(self->waiting_);
                        self->waiting_.clear();
                        self->write_pending();
                      }
                    });
}

// The earliest limit that applies now. With the default limits, a silent connection opened at 0 s
// is due at 60 s for the login rather than at 600 s for idling; an acknowledgement begun at 10 s
// brings that down to 15 s.
Gt06Connection::Clock::time_point Gt06Connection::next_deadline() const {
  auto due = last_frame_at_ + limits_.idle_limit;
  if (!imei_) {
    due = std::min(due, connected_at_ + limits_.login_deadline);
  }
  if (writing_since_) {
    due = std::min(due, *writing_since_ + limits_.ack_send_limit);
  }
  return due;
}

void Gt06Connection::arm_deadline() {
  const auto due = next_deadline();
  // Frames only push the idle deadline later, so they need no new timer.
  if (deadline_armed_for_ && *deadline_armed_for_ <= due) {
    return;  // it wakes earlier and looks again then
  }
  deadline_armed_for_ = due;
  // Moving the expiry cancels the earlier wait, whose handler then gets an error and does nothing.
  deadline_.expires_at(due);
  deadline_.async_wait([self = shared_from_this()](boost::system::error_code error) {
    if (!error && !self->closed_) {
      self->on_deadline();
    }
  });
}

void Gt06Connection::on_deadline() {
  // Cleared first, or arm_deadline() would take the spent timer for one still running. Each limit
  // is checked afresh because the timer may have been set for a deadline that no longer applies:
  // after a login at 5 s and a last frame at 50 s, it wakes at 60 s, finds nothing due and is
  // armed for 650 s.
  deadline_armed_for_.reset();
  const auto now = Clock::now();
  if (!imei_ && now - connected_at_ >= limits_.login_deadline) {
    close(fmt::format(" did not log in within {} s, disconnecting", whole_seconds(limits_.login_deadline)));
    return;
  }
  if (now - last_frame_at_ >= limits_.idle_limit) {
    close(fmt::format(" sent no complete frame for {} s, disconnecting", whole_seconds(limits_.idle_limit)));
    return;
  }
  if (writing_since_ && now - *writing_since_ >= limits_.ack_send_limit) {
    close(" does not read its acknowledgements, disconnecting");
    return;
  }
  arm_deadline();
}

}  // namespace veltraxon::gateway
