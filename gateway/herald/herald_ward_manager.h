#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <queue>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "herald/v0/herald.pb.h"
#include "transport/transport.h"
#include "veltraxon/v1/envelope.pb.h"
#include "wards/ward_dispatcher.h"

namespace veltraxon::gateway {

enum class IngestResult : std::uint32_t {
  Accepted = 0,
  RejectedMavlinkCollision = 1,  // the entity id is a MAVLink ward id
  RejectedInvalidEntityId = 2,   // empty, or longer than kMaxEntityIdBytes
  RejectedTableFull = 3,         // a new entity id while the table is full of recently heard wards
  RejectedInvalidPosition = 4,   // a coordinate out of range or not finite
};

// Bounds on what outside senders can make the gateway keep and send.
struct HeraldWardLimits {
  // Known wards stay in memory and in every client snapshot.
  std::size_t max_wards = 10'000;
  // A full table forgets the ward heard from least recently once it has been silent this long.
  std::chrono::milliseconds forget_after{std::chrono::minutes(10)};
  // At most one WardState per ward in this interval; faster reports are coalesced, the latest
  // winning, and none waits longer than the interval. Zero publishes every report at once.
  std::chrono::milliseconds min_state_interval{100};
};

// Turns position reports of non-MAVLink sources (Herald HTTP, mapped JSON, GT06) into wards: the first
// accepted report of an entity id announces a WardInfo, accepted reports publish WardStates. Herald
// wards are not persisted; a ward forgotten to make room is announced again when it reports later.
class HeraldWardManager {
 public:
  static constexpr std::size_t kMaxEntityIdBytes = 128;
  static constexpr std::size_t kMaxHeraldWards = HeraldWardLimits{}.max_wards;

  HeraldWardManager(Transport& transport, const WardDispatcher& wards, HeraldWardLimits limits = {});
  ~HeraldWardManager();

  HeraldWardManager(const HeraldWardManager&) = delete;
  HeraldWardManager& operator=(const HeraldWardManager&) = delete;

  // Whether a refusal is logged here, or left to a caller that logs it under its own limits.
  enum class Refusals { Logged, Unlogged };

  // Thread-safe; called from the HTTP and GT06 listeners' threads at once.
  IngestResult ingest(const herald::v0::Herald& report, Refusals refusals = Refusals::Logged);

  // Whether a report of this id would find a place in the table now: it is known, there is room,
  // or a silent ward can be forgotten. Nothing is reserved.
  bool can_admit(const std::string& entity_id) const;

  // Sends the WardInfo of every known Herald ward, in byte order of the ids, to one client, a few
  // at a time as the client takes them (Transport::wait_for_room); false when the client went.
  bool send_known_wards(Transport::ClientId client) const;

  static veltraxon::v1::WardClass ward_class_of(int entity_class);
  // Why the report's entity id cannot name a ward, or nothing when it can.
  static std::optional<std::string> entity_id_problem(const herald::v0::Herald& report);
  // Why the report's position cannot be a place on Earth, or nothing when it can.
  static std::optional<std::string> position_problem(const herald::v0::Herald& report);

 private:
  using Clock = std::chrono::steady_clock;

  struct KnownWard {
    veltraxon::v1::WardInfo info;
    std::list<std::string>::iterator recency;  // its place in by_recency_
    Clock::time_point last_heard;
    Clock::time_point last_published;
    std::optional<veltraxon::v1::Envelope> held;  // the latest state, waiting for its turn
  };
  struct Due {
    Clock::time_point at;
    std::string ward_id;
    bool operator>(const Due& other) const { return at > other.at; }
  };

  // What the table did with an accepted report.
  struct Recorded {
    std::optional<veltraxon::v1::WardInfo> announce;  // a new ward
    bool publish_now = false;  // its state goes out now, not held for its turn
    bool table_full = false;
    bool new_due = false;  // the held-state publisher is to wake sooner
  };

  // A refusal of a report that no ward may take: an empty, too long or MAVLink ward's id, or a
  // position out of range.
  std::optional<IngestResult> refusal_of(const herald::v0::Herald& report, bool logged) const;
  // The caller holds mutex_: the report's ward known, heard and its state published or held.
  Recorded record_locked(const herald::v0::Herald& report, veltraxon::v1::Envelope& state);
  // Makes room for one more ward; false when every known ward was heard from too recently.
  bool forget_one_silent_ward(Clock::time_point now);
  void publish_held_states(const std::stop_token& stop);

  Transport& transport_;
  const WardDispatcher& wards_;
  const HeraldWardLimits limits_;
  mutable std::mutex mutex_;
  std::condition_variable_any held_state_due_;
  std::map<std::string, KnownWard> known_;  // guarded by mutex_
  std::list<std::string> by_recency_;       // least recently heard first; guarded by mutex_
  std::priority_queue<Due, std::vector<Due>, std::greater<>> due_;  // guarded by mutex_
  // When the publisher next looks at due_ by itself; guarded by mutex_.
  Clock::time_point publisher_wakes_at_ = Clock::time_point::max();
  std::jthread publisher_;  // declared last: stopped before the rest goes
};

}  // namespace veltraxon::gateway
