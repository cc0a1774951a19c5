#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "boost_quiet/asio.h"

#include "gt06_parser.h"
#include "herald_ward_manager.h"
#include "host_groups.h"
#include "transport/client_warning_limit.h"

namespace veltraxon::gateway {

// Limits of the GT06 listener. A dead or silent connection must not hold a slot for ever, hence the
// login deadline and the idle limit; a full listener makes room instead of refusing (Gt06Roster).
struct Gt06Limits {
  // Logged-in trackers at once: as many as the ward table holds.
  std::size_t max_trackers = HeraldWardLimits{}.max_wards;
  // Connections that have not logged in yet.
  std::size_t max_anonymous = 1024;
  // Logins of one host (host_of): a burst of this many, then this many a second. The burst lets
  // a whole table of trackers behind one address (a carrier NAT, a forwarding proxy) log in again
  // at once after a restart; the rate, those trackers' reconnections many times over.
  std::size_t login_burst = HeraldWardLimits{}.max_wards;
  double logins_per_second = 100;
  std::chrono::milliseconds login_deadline{std::chrono::seconds(60)};
  std::chrono::milliseconds idle_limit{std::chrono::minutes(10)};  // without a complete frame
  // An acknowledgement not taken by the peer within this time ends the connection.
  std::chrono::milliseconds ack_send_limit{std::chrono::seconds(5)};
};

class Gt06Connection;

// The allowance of log lines of every connection from one address, shared by those connections,
// and the address as its lines name it (with the kind of every GT06 address).
struct Gt06AddressBudget {
  std::shared_ptr<ClientWarningBudget> budget;
  WarningSource source;
};

// What the listener keeps of its connections, on the listener's one thread: who is logged in as
// which device, and in which order trackers last sent a position, so that a full listener knows
// which connection makes room.
class Gt06Roster {
 public:
  enum class Login { Accepted, RefusedTableFull, RefusedTooOften };
  virtual ~Gt06Roster() = default;
  // A login of imei on connection: closes the device's older connection, or makes room when full.
  virtual Login log_in(Gt06Connection& connection, const std::string& imei) = 0;
  // The connection sent a position.
  virtual void positioned(Gt06Connection& connection) = 0;
  // The connection has closed; called once.
  virtual void ended(Gt06Connection& connection) = 0;
};

// One tracker's TCP connection, on the listener's thread: waits for bytes without a thread or a
// buffer of its own, answers logins and heartbeats, and hands each location of a logged-in tracker
// to the Herald ward manager. Ends when the peer closes, a frame is invalid, a limit is hit, the
// roster closes it, or the listener stops. Every line it logs counts against its own allowance and
// that of its address (5 a window each, ClientWarningBudget), then against that of every GT06
// address together (WarningKind), the lines held back being counted.
class Gt06Connection final : public std::enable_shared_from_this<Gt06Connection> {
 public:
  using Clock = std::chrono::steady_clock;

  Gt06Connection(boost::asio::ip::tcp::socket socket, Gt06Roster& roster, HeraldWardManager& herald,
                 const Gt06Limits& limits, Gt06AddressBudget address_budget);
  ~Gt06Connection();

  Gt06Connection(const Gt06Connection&) = delete;
  Gt06Connection& operator=(const Gt06Connection&) = delete;

  void start();
  // Ends the connection at once, with a line saying why when there is one.
  void close(const std::string& why = {});

  // Whom the lines of every connection from this address are charged to together.
  static WarningSource address_warning_source(const boost::asio::ip::address& address,
                                              std::shared_ptr<WarningKind> kind);

  const std::string& peer() const { return peer_; }
  // The host it comes from (host_of), as the roster shares places out.
  const boost::asio::ip::address& host() const { return host_; }
  const std::optional<std::string>& imei() const { return imei_; }
  bool is_open() const { return !closed_; }

  // A log line charged to this connection and its address (when the logger would write it).
  template <typename... Args>
  void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args&&... args) {
    if (spdlog::should_log(level) && admit()) {
      spdlog::log(level, format, std::forward<Args>(args)...);
    }
  }

  // The roster's bookkeeping: where the connection stands in its lists.
  struct RosterPlace {
    bool logged_in = false;
    HostGroups<std::shared_ptr<Gt06Connection>>::Place at;
  };
  RosterPlace roster_place;

 private:
  void await_bytes();
  void read_available();
  // False when the connection must end.
  bool handle(std::span<const std::uint8_t> received);
  bool handle_packet(const Gt06Parser::ParsedPacket& packet);
  void handle_location(const Gt06Parser::Location& fix);
  void send(const std::vector<std::uint8_t>& bytes);
  void write_pending();
  // Arms the timer for the earliest of the connection's deadlines, unless it is armed earlier.
  void arm_deadline();
  void on_deadline();
  Clock::time_point next_deadline() const;
  bool admit();
  // `lines`: what the line stands for, for the count of the kind when it holds it back.
  bool address_admits(Clock::time_point now, std::uint64_t lines = 1);
  // Tells how many of its lines were held back.
  void report_held(const HeldLines& held, Clock::time_point now);

  boost::asio::ip::tcp::socket socket_;
  Gt06Roster& roster_;
  HeraldWardManager& herald_;
  const Gt06Limits& limits_;
  const std::optional<boost::asio::ip::tcp::endpoint> remote_;
  const std::string peer_;  // address and port, in every line
  const boost::asio::ip::address host_;
  std::optional<std::string> imei_;
  std::vector<std::uint8_t> unparsed_;
  std::vector<std::uint8_t> writing_;  // being written now
  std::vector<std::uint8_t> waiting_;  // to be written after it
  Clock::time_point connected_at_;
  Clock::time_point last_frame_at_;
  std::optional<Clock::time_point> writing_since_;
  boost::asio::steady_timer deadline_;
  std::optional<Clock::time_point> deadline_armed_for_;
  ClientWarningBudget own_budget_;
  const WarningSource own_source_;
  const Gt06AddressBudget address_;
  bool closed_ = false;
};

}  // namespace veltraxon::gateway
