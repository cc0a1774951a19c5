#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "boost_quiet/asio.h"

#include "gt06_parser.h"
#include "herald_ward_manager.h"

namespace veltraxon::gateway {

// Limits of the GT06 listener. A dead or silent connection must not hold one of the few connection
// slots for ever, hence the login deadline and the idle limit.
struct Gt06Limits {
  std::size_t max_connections = 128;
  std::chrono::milliseconds poll_interval{1000};  // how often a connection re-checks its state
  std::chrono::milliseconds login_deadline{std::chrono::seconds(60)};
  std::chrono::milliseconds idle_limit{std::chrono::minutes(10)};  // without a complete frame
  std::chrono::milliseconds ack_send_limit{std::chrono::seconds(5)};
  std::chrono::milliseconds before_login_warning_interval{std::chrono::seconds(10)};
};

// One tracker's TCP connection: reads its byte stream, answers logins and heartbeats, and hands each
// location of a logged-in tracker to the Herald ward manager. Runs on its own thread until the peer
// closes, a frame is invalid, a limit is hit, or a stop is requested.
class Gt06Connection {
 public:
  Gt06Connection(boost::asio::ip::tcp::socket socket, std::string peer, HeraldWardManager& herald,
                 const Gt06Limits& limits);

  Gt06Connection(const Gt06Connection&) = delete;
  Gt06Connection& operator=(const Gt06Connection&) = delete;

  void run(const std::stop_token& stop);

 private:
  enum class Wait { Ready, TimedOut, Closed };

  Wait wait_readable(std::chrono::milliseconds timeout);
  // False when the connection must end.
  bool read_and_handle();
  bool handle_packet(const Gt06Parser::ParsedPacket& packet);
  void handle_location(const Gt06Parser::Location& fix);
  bool send_all(const std::vector<std::uint8_t>& bytes);

  boost::asio::ip::tcp::socket socket_;
  const std::string peer_;
  HeraldWardManager& herald_;
  const Gt06Limits limits_;
  std::optional<std::string> imei_;
  std::vector<std::uint8_t> unparsed_;
  std::chrono::steady_clock::time_point connected_at_;
  std::chrono::steady_clock::time_point last_frame_at_;
  std::optional<std::chrono::steady_clock::time_point> last_before_login_warning_;
};

}  // namespace veltraxon::gateway
