#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "herald/v0/herald.pb.h"
#include "transport.h"
#include "veltraxon/v1/envelope.pb.h"
#include "ward_dispatcher.h"

namespace veltraxon::gateway {

enum class IngestResult : std::uint32_t {
  Accepted = 0,
  RejectedMavlinkCollision = 1,  // the entity id is a MAVLink ward id
  RejectedInvalidEntityId = 2,   // empty, or longer than kMaxEntityIdBytes
  RejectedTableFull = 3,         // a new entity id while kMaxHeraldWards wards are known
};

// Turns position reports of non-MAVLink sources (Herald HTTP, mapped JSON, GT06) into wards: the first
// accepted report of an entity id announces a WardInfo, every accepted report publishes a WardState.
// Herald wards live until the process ends; they are not persisted.
class HeraldWardManager {
 public:
  // Bounds on what outside senders can make the gateway keep: every known ward stays in memory and in
  // every client snapshot for the life of the process.
  static constexpr std::size_t kMaxEntityIdBytes = 128;
  static constexpr std::size_t kMaxHeraldWards = 10'000;

  HeraldWardManager(Transport& transport, const WardDispatcher& wards);

  HeraldWardManager(const HeraldWardManager&) = delete;
  HeraldWardManager& operator=(const HeraldWardManager&) = delete;

  // Thread-safe; called from the HTTP workers and the GT06 connection threads at once.
  IngestResult ingest(const herald::v0::Herald& report);

  // Sends the WardInfo of every known Herald ward, in byte order of the ids, to one client.
  void send_known_wards(Transport::ClientId client) const;

  static veltraxon::v1::WardClass ward_class_of(int entity_class);

 private:
  Transport& transport_;
  const WardDispatcher& wards_;
  mutable std::mutex mutex_;
  std::map<std::string, veltraxon::v1::WardInfo> known_;  // guarded by mutex_
};

}  // namespace veltraxon::gateway
