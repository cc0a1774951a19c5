/*
 * Keeps track of the listener's connections and decides which one gives way when a limit is
 * reached. add enters a connection as anonymous, log_in moves it to the logged-in list, positioned
 * renews its place there, and ended takes it out. roster_place on the connection records which
 * list it is in and where, so it must change together with the lists. by_imei_ holds plain
 * pointers, which ended removes for the connection they still name.
 */
#include "gt06_trackers.h"

#include <algorithm>
#include <vector>

#include "log_text.h"

namespace veltraxon::gateway {

namespace {

// How often the allowances of hosts that went away are looked at.
constexpr std::chrono::seconds kAllowanceSweep{10};

}  // namespace

Gt06Trackers::Gt06Trackers(HeraldWardManager& herald, const Gt06Limits& limits)
    : herald_(herald), limits_(limits) {}

void Gt06Trackers::add(const std::shared_ptr<Gt06Connection>& connection) {
  if (const auto* first = anonymous_.first_to_go(); first != nullptr && anonymous_.size() >= limits_.max_anonymous) {
    (*first)->close(" had not logged in yet; closing it to make room for a new connection");
  }
  connection->roster_place = {false, anonymous_.add(connection->host(), connection, Clock::now())};
  ++count_;
}

void Gt06Trackers::close_all() {
  // The handles are copied first, because closing a connection can lead to ended, which erases
  // from the lists being walked.
  std::vector<std::shared_ptr<Gt06Connection>> open;
  const auto keep = [&open](const std::shared_ptr<Gt06Connection>& connection) { open.push_back(connection); };
  anonymous_.for_each(keep);
  trackers_.for_each(keep);
  for (const auto& connection : open) {
    connection->close();
  }
}

Gt06Roster::Login Gt06Trackers::log_in(Gt06Connection& connection, const std::string& imei) {
  const auto now = Clock::now();
  // The allowance is charged before the other checks, so a login refused for a full table still
  // uses one up.
  if (!take_login(connection.host(), now)) {
    return Login::RefusedTooOften;
  }
  if (!herald_.can_admit(imei)) {
    return Login::RefusedTableFull;
  }
  // A connection that repeats its own login is not closed.
  if (const auto older = by_imei_.find(imei); older != by_imei_.end() && older->second != &connection) {
    older->second->close(fmt::format(" (IMEI {}): the device logged in again from {}; closing this older "
                                     "connection",
                                     log_text(imei), connection.peer()));
  }
  // The connection now reports another IMEI, so its old entry goes, unless a newer connection has
  // taken that over.
  if (connection.imei() && *connection.imei() != imei) {
    const auto previous = by_imei_.find(*connection.imei());
    if (previous != by_imei_.end() && previous->second == &connection) {
      by_imei_.erase(previous);
    }
  }
  auto& place = connection.roster_place;
  // A repeated login keeps its place: it neither closes another tracker nor counts as a position.
  if (!place.logged_in) {
    if (const auto* first = trackers_.first_to_go(); first != nullptr && trackers_.size() >= limits_.max_trackers) {
      // A copy of the handle, since first points into the list that closing may change.
      const auto longest = *first;
      connection.log(spdlog::level::warn,
                     "GT06 listener full ({} trackers): closing {} (IMEI {}), the longest without a "
                     "position of the address with the most trackers, for {} (IMEI {})",
                     limits_.max_trackers, longest->peer(), log_text(longest->imei().value_or("")),
                     connection.peer(), log_text(imei));
      longest->close();
    }
    // The handle is taken out before the erase, which would otherwise drop it from the list
    // together with its place.
    auto self = anonymous_.item(place.at);  // the roster's own handle, moved to the other list
    anonymous_.erase(place.at);
    place = {true, trackers_.add(connection.host(), std::move(self), now)};
  }
  by_imei_[imei] = &connection;
  return Login::Accepted;
}

void Gt06Trackers::positioned(Gt06Connection& connection) {
  if (connection.roster_place.logged_in) {
    trackers_.renew(connection.roster_place.at, Clock::now());
  }
}

void Gt06Trackers::ended(Gt06Connection& connection) {
  if (connection.imei()) {
    const auto entry = by_imei_.find(*connection.imei());
    // When a device has logged in again, the entry already names its newer connection and must
    // stay.
    if (entry != by_imei_.end() && entry->second == &connection) {
      by_imei_.erase(entry);
    }
  }
  auto& place = connection.roster_place;
  (place.logged_in ? trackers_ : anonymous_).erase(place.at);
  --count_;
}

bool Gt06Trackers::take_login(const boost::asio::ip::address& host, Clock::time_point now) {
  if (now - logins_swept_at_ >= kAllowanceSweep) {
    logins_swept_at_ = now;
    forget_full_allowances(now);
  }
  const auto burst = static_cast<double>(limits_.login_burst);
  // A new host starts with a full bucket; for a known one try_emplace changes nothing. With a
  // burst of 5 and 0.5 logins per second, 0.4 left two seconds ago has grown to 1.4, so this login
  // passes and leaves 0.4.
  auto [found, added] = logins_.try_emplace(host, LoginAllowance{burst, now});
  auto& allowance = found->second;
  const std::chrono::duration<double> elapsed = now - allowance.at;
  allowance.logins = std::min(burst, allowance.logins + elapsed.count() * limits_.logins_per_second);
  allowance.at = now;
  if (allowance.logins < 1) {
    return false;
  }
  allowance.logins -= 1;
  return true;
}

void Gt06Trackers::forget_full_allowances(Clock::time_point now) {
  // Forgetting a full bucket loses nothing, because the host's next login would start with a full
  // one anyway.
  std::erase_if(logins_, [&](const auto& item) {
    const auto& [host, allowance] = item;
    const std::chrono::duration<double> elapsed = now - allowance.at;
    const bool full = allowance.logins + elapsed.count() * limits_.logins_per_second >=
                      static_cast<double>(limits_.login_burst);
    return full && anonymous_.count(host) == 0 && trackers_.count(host) == 0;
  });
}

}  // namespace veltraxon::gateway
