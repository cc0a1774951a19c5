#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "gt06_connection.h"
#include "herald_ward_manager.h"

namespace veltraxon::gateway {

// The GT06 listener's connections, on its one thread. A full listener makes room rather than
// shutting new trackers out: a new connection takes the place of the one that has waited longest
// for its login, and a new login that of the tracker that has gone longest without a position
// (heartbeats do not count), so that connections which only keep themselves alive cannot lock real
// trackers out. A device that logs in again replaces its older connection.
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
  using Connections = std::list<std::shared_ptr<Gt06Connection>>;

  HeraldWardManager& herald_;
  const Gt06Limits& limits_;
  Connections anonymous_;  // not logged in, longest connected first
  Connections trackers_;   // logged in, longest without a position first
  std::unordered_map<std::string, Gt06Connection*> by_imei_;
  std::atomic<std::size_t> count_{0};
};

}  // namespace veltraxon::gateway
