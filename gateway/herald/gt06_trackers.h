#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "gt06_connection.h"
#include "herald_ward_manager.h"
#include "host_groups.h"

namespace veltraxon::gateway {

// The GT06 listener's connections, on its one thread. A full listener makes room rather than
// shutting new trackers out, and it does so at the expense of the host that holds the most: a new
// connection takes the place of that host's connection that has waited longest for its login, and
// a new login that of that host's tracker that has gone longest without a position (heartbeats do
// not count). So connections which only keep themselves alive cannot lock real trackers out, and
// one host cannot push another's trackers out while it holds more than they do, however fast it
// logs in again. A host also logs in only so often beyond a burst (Gt06Limits). A device that
// logs in again replaces its older connection.
class Gt06Trackers final : public Gt06Roster {
 public:
  Gt06Trackers(HeraldWardManager& herald, const Gt06Limits& limits);

  // A new connection, not logged in yet.
  void add(const std::shared_ptr<Gt06Connection>& connection);
  void close_all();
  // Open connections; any thread.
  std::size_t size() const { return count_.load(); }

  Login log_in(Gt06Connection& connection, const std::string& imei) override;
  void positioned(Gt06Connection& connection) override;
  void ended(Gt06Connection& connection) override;

 private:
  using Clock = std::chrono::steady_clock;
  // A host's logins: a bucket that holds login_burst and fills at logins_per_second.
  struct LoginAllowance {
    double logins = 0;
    Clock::time_point at;
  };

  bool take_login(const boost::asio::ip::address& host, Clock::time_point now);
  // Drops the allowances of hosts without a connection whose bucket is full again.
  void forget_full_allowances(Clock::time_point now);

  HeraldWardManager& herald_;
  const Gt06Limits& limits_;
  HostGroups<std::shared_ptr<Gt06Connection>> anonymous_;  // not logged in, by connection time
  HostGroups<std::shared_ptr<Gt06Connection>> trackers_;   // logged in, by their last position
  std::unordered_map<std::string, Gt06Connection*> by_imei_;
  std::unordered_map<boost::asio::ip::address, LoginAllowance> logins_;
  Clock::time_point logins_swept_at_{};
  std::atomic<std::size_t> count_{0};
};

}  // namespace veltraxon::gateway
