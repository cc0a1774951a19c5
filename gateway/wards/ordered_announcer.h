#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "transport/transport.h"

namespace veltraxon::gateway {

// Sends what the clients are told of the registry's changes (a ward added or removed: its event,
// the acknowledgement) in the order the changes were made, though each is told from the thread of
// the request that made it, once that request's locks are released. A request takes its place in
// line under the lock that orders the changes; what it tells leaves once everything told for the
// places before it has left, so a client never sees a ward added after it saw it removed, when the
// registry did it the other way round.
//
// No lock is held while sending: the thread that finds the head of the line ready sends it and
// every ready place behind it, in order; the others leave their frames and go. A place given up
// untold (a change nobody is told of) lets the places behind it go.
//
// What is said of a ward between its addition and its removal (its link, its vehicle, its states,
// a new client's WardInfo of it) takes a place in the same line, when it is ready to be sent: it
// leaves after the addition was told and, unless its ward was leaving when it took its place,
// before the removal is.
class OrderedAnnouncer {
 public:
  // One frame, to every client or to one.
  struct Message {
    std::optional<Transport::ClientId> client;  // empty: every client
    Transport::Frame frame;
  };

  // A place in line; move-only. Destroying it untold gives it up.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    bool held() const { return line_ != nullptr; }

   private:
    friend class OrderedAnnouncer;
    Place(OrderedAnnouncer& line, std::uint64_t number) : line_(&line), number_(number) {}
    void give_up() noexcept;

    OrderedAnnouncer* line_ = nullptr;
    std::uint64_t number_ = 0;
  };

  explicit OrderedAnnouncer(Transport& transport);

  OrderedAnnouncer(const OrderedAnnouncer&) = delete;
  OrderedAnnouncer& operator=(const OrderedAnnouncer&) = delete;

  // The next place in line. Taken under the lock that orders the changes, the line's order is
  // theirs; the line's own lock is taken inside it.
  Place take_place();
  // Sends messages, in their order, once every place before this one has been told or given up.
  // Never waits for another request: when an earlier place is not ready, this one's messages wait
  // in line and leave with it.
  void tell(Place place, std::vector<Message> messages);
  // The same for frames made once for every client (Transport::broadcast_frames).
  void tell_all(Place place, std::vector<Transport::SharedFrame> frames);
  // Runs `in_turn` (which sends what it likes) in the place's turn, on whichever thread sends the
  // line then; what it throws is logged.
  void run_in_turn(Place place, std::function<void()> in_turn);
  // Returns once everything told for the places before this one has left, so that what the caller
  // sends next goes after it. Places are told soon after they are taken, never after a wait for a
  // client or a vehicle, so this wait is short.
  void wait_for_turn(Place place);

 private:
  // What one place tells, sent in this order.
  struct Told {
    std::vector<Message> messages;
    std::vector<Transport::SharedFrame> to_all;
    std::function<void()> in_turn;  // run once the rest has left
  };

  void settle(std::uint64_t number, Told told) noexcept;
  void send(const Told& told) noexcept;

  Transport& transport_;
  std::mutex mutex_;
  std::uint64_t next_place_ = 0;
  std::uint64_t next_to_send_ = 0;
  // Places settled while an earlier one was not: their messages, by place.
  std::map<std::uint64_t, Told> waiting_;
  bool sending_ = false;  // a thread is sending the head of the line
};

}  // namespace veltraxon::gateway
