#include "gt06_connection.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <exception>
#include <utility>

#include <poll.h>

#include "boost_quiet/asio.h"
#include <spdlog/spdlog.h>

#include "log_text.h"

namespace veltraxon::gateway {
namespace {

constexpr std::size_t kReceiveSize = 1024;

int poll_timeout_ms(std::chrono::milliseconds timeout) {
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, timeout.count()));
}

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

}  // namespace

Gt06Connection::Gt06Connection(boost::asio::ip::tcp::socket socket, std::string peer,
                               HeraldWardManager& herald, const Gt06Limits& limits)
    : socket_(std::move(socket)), peer_(std::move(peer)), herald_(herald), limits_(limits) {}

void Gt06Connection::run(const std::stop_token& stop) {
  spdlog::info("GT06 device connected from {}", peer_);
  try {
    boost::system::error_code ignored;
    socket_.set_option(boost::asio::socket_base::keep_alive(true), ignored);
    socket_.non_blocking(true, ignored);
    connected_at_ = std::chrono::steady_clock::now();
    last_frame_at_ = connected_at_;

    while (!stop.stop_requested()) {
      const Wait wait = wait_readable(limits_.poll_interval);
      if (wait == Wait::Closed) {
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (!imei_ && now - connected_at_ >= limits_.login_deadline) {
        spdlog::warn("GT06 device {} did not log in within {} s, disconnecting", peer_,
                     std::chrono::duration_cast<std::chrono::seconds>(limits_.login_deadline).count());
        break;
      }
      if (now - last_frame_at_ >= limits_.idle_limit) {
        spdlog::warn("GT06 device {} sent no complete frame for {} s, disconnecting", peer_,
                     std::chrono::duration_cast<std::chrono::seconds>(limits_.idle_limit).count());
        break;
      }
      if (wait == Wait::Ready && !read_and_handle()) {
        break;
      }
    }
  } catch (const std::exception& error) {
    spdlog::error("GT06 device {}: connection failed: {}", peer_, log_text(error.what()));
  }
  spdlog::info("GT06 device {} disconnected", peer_);
  boost::system::error_code ignored;
  socket_.shutdown(boost::asio::socket_base::shutdown_both, ignored);
  socket_.close(ignored);
}

Gt06Connection::Wait Gt06Connection::wait_readable(std::chrono::milliseconds timeout) {
  pollfd entry{socket_.native_handle(), POLLIN, 0};
  const int ready = ::poll(&entry, 1, poll_timeout_ms(timeout));
  if (ready == 0 || (ready < 0 && errno == EINTR)) {
    return Wait::TimedOut;
  }
  if (ready < 0 || (entry.revents & (POLLERR | POLLNVAL)) != 0) {
    return Wait::Closed;
  }
  // POLLHUP with data still in hand: read it; the read after it gives 0 and ends the connection.
  return Wait::Ready;
}

bool Gt06Connection::read_and_handle() {
  std::array<std::uint8_t, kReceiveSize> received{};
  boost::system::error_code error;
  const std::size_t count = socket_.read_some(boost::asio::buffer(received), error);
  if (error == boost::asio::error::would_block || error == boost::asio::error::try_again ||
      error == boost::asio::error::interrupted) {
    return true;
  }
  if (error || count == 0) {
    return false;
  }
  unparsed_.insert(unparsed_.end(), received.begin(), received.begin() + static_cast<std::ptrdiff_t>(count));

  std::size_t offset = 0;
  bool keep = true;
  while (keep) {
    const auto result =
        Gt06Parser::parse_frame(std::span<const std::uint8_t>(unparsed_).subspan(offset));
    if (result.status == Gt06Parser::Status::NeedMore) {
      break;
    }
    if (result.status == Gt06Parser::Status::Invalid) {
      spdlog::warn("GT06 device {} sent an unparseable frame, disconnecting", peer_);
      return false;
    }
    last_frame_at_ = std::chrono::steady_clock::now();
    keep = handle_packet(result.packet);
    offset += result.consumed;
  }
  unparsed_.erase(unparsed_.begin(), unparsed_.begin() + static_cast<std::ptrdiff_t>(offset));
  return keep;
}

bool Gt06Connection::handle_packet(const Gt06Parser::ParsedPacket& packet) {
  switch (packet.type) {
    case Gt06Parser::PacketType::Login:
      imei_ = packet.imei;
      spdlog::info("GT06 device {} identified as IMEI {}", peer_, log_text(imei_.value_or("")));
      break;
    case Gt06Parser::PacketType::Location:
      if (packet.location) {
        handle_location(*packet.location);
      }
      break;
    case Gt06Parser::PacketType::Heartbeat:
    case Gt06Parser::PacketType::Unknown: break;
  }
  const auto ack = Gt06Parser::build_ack(packet.type, packet.serial);
  return ack.empty() || send_all(ack);
}

void Gt06Connection::handle_location(const Gt06Parser::Location& fix) {
  if (!imei_) {
    // One tracker stuck before its login must not flood the log.
    const auto now = std::chrono::steady_clock::now();
    if (!last_before_login_warning_ ||
        now - *last_before_login_warning_ >= limits_.before_login_warning_interval) {
      last_before_login_warning_ = now;
      spdlog::warn(
          "GT06 device {} sent a location before logging in, dropping (no IMEI known yet for this "
          "connection)",
          peer_);
    }
    return;
  }
  // The wire format can carry up to about 2386 degrees; such a fix is garbage, not a position.
  if (std::fabs(fix.latitude_deg) > 90.0 || std::fabs(fix.longitude_deg) > 180.0) {
    spdlog::warn("GT06 device {} (IMEI {}) sent a position outside the valid range, dropping this fix",
                 peer_, log_text(*imei_));
    return;
  }
  if (herald_.ingest(make_report(*imei_, fix)) == IngestResult::RejectedMavlinkCollision) {
    spdlog::error(
        "GT06 device {} (IMEI {}): entity_id collides with an existing MAVLink ward_id, dropping this "
        "fix",
        peer_, log_text(*imei_));
  }
}

bool Gt06Connection::send_all(const std::vector<std::uint8_t>& bytes) {
  // An acknowledgement is tiny; a peer that leaves even that unread for long is gone or hostile,
  // and must not hold this thread in a blocking write.
  const auto deadline = std::chrono::steady_clock::now() + limits_.ack_send_limit;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    boost::system::error_code error;
    sent += socket_.write_some(boost::asio::buffer(bytes.data() + sent, bytes.size() - sent), error);
    if (!error) {
      continue;
    }
    if (error != boost::asio::error::would_block && error != boost::asio::error::try_again &&
        error != boost::asio::error::interrupted) {
      return false;  // the next read sees the broken connection too
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{socket_.native_handle(), POLLOUT, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, poll_timeout_ms(left)) == 0) {
      spdlog::warn("GT06 device {} does not read its acknowledgements, disconnecting", peer_);
      return false;
    }
  }
  return true;
}

}  // namespace veltraxon::gateway
