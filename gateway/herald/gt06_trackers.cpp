#include "gt06_trackers.h"

#include <iterator>
#include <vector>

#include "log_text.h"

namespace veltraxon::gateway {

Gt06Trackers::Gt06Trackers(HeraldWardManager& herald, const Gt06Limits& limits)
    : herald_(herald), limits_(limits) {}

void Gt06Trackers::add(const std::shared_ptr<Gt06Connection>& connection) {
  if (anonymous_.size() >= limits_.max_anonymous && !anonymous_.empty()) {
    anonymous_.front()->close(" had not logged in yet; closing it to make room for a new connection");
  }
  anonymous_.push_back(connection);
  connection->roster_place = {false, std::prev(anonymous_.end())};
  ++count_;
}

void Gt06Trackers::close_all() {
  std::vector<std::shared_ptr<Gt06Connection>> open(anonymous_.begin(), anonymous_.end());
  open.insert(open.end(), trackers_.begin(), trackers_.end());
  for (const auto& connection : open) {
    connection->close();
  }
}

Gt06Roster::Login Gt06Trackers::log_in(Gt06Connection& connection, const std::string& imei) {
  if (!herald_.can_admit(imei)) {
    return Login::RefusedTableFull;
  }
  if (const auto older = by_imei_.find(imei); older != by_imei_.end() && older->second != &connection) {
    older->second->close(fmt::format(" (IMEI {}): the device logged in again from {}; closing this older "
                                     "connection",
                                     log_text(imei), connection.peer()));
  }
  if (connection.imei() && *connection.imei() != imei) {
    const auto previous = by_imei_.find(*connection.imei());
    if (previous != by_imei_.end() && previous->second == &connection) {
      by_imei_.erase(previous);
    }
  }
  auto& place = connection.roster_place;
  if (!place.logged_in) {
    if (trackers_.size() >= limits_.max_trackers && !trackers_.empty()) {
      const auto longest = trackers_.front();
      connection.log(spdlog::level::warn,
                     "GT06 listener full ({} trackers): closing {} (IMEI {}), the longest without a "
                     "position, for {} (IMEI {})",
                     limits_.max_trackers, longest->peer(), log_text(longest->imei().value_or("")),
                     connection.peer(), log_text(imei));
      longest->close();
    }
    trackers_.splice(trackers_.end(), anonymous_, place.at);
    place.logged_in = true;
  }
  by_imei_[imei] = &connection;
  return Login::Accepted;
}

void Gt06Trackers::positioned(Gt06Connection& connection) {
  if (connection.roster_place.logged_in) {
    trackers_.splice(trackers_.end(), trackers_, connection.roster_place.at);
  }
}

void Gt06Trackers::ended(Gt06Connection& connection) {
  if (connection.imei()) {
    const auto entry = by_imei_.find(*connection.imei());
    if (entry != by_imei_.end() && entry->second == &connection) {
      by_imei_.erase(entry);
    }
  }
  auto& place = connection.roster_place;
  (place.logged_in ? trackers_ : anonymous_).erase(place.at);
  --count_;
}

}  // namespace veltraxon::gateway
