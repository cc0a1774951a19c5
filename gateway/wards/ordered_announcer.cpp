/*
 * Sends announcements in the order in which their places were taken, not the order in which their
 * contents became ready. take_place() hands out a number, and telling, running in turn or dropping
 * the place settles it. settle() stores the content, and one thread at a time sends whatever is
 * next in line. A number that stays unsettled holds up all behind it, so a Place settles itself
 * with nothing when it is given up.
 */
#include "ordered_announcer.h"

#include <exception>
#include <future>
#include <memory>
#include <utility>

#include <spdlog/spdlog.h>

namespace veltraxon::gateway {

namespace {

// One send that fails is logged; the rest of the line goes on.
template <typename Send>
void guarded(const Send& send) noexcept {
  try {
    send();
  } catch (const std::exception& error) {
    spdlog::error("announcing a change of the ward registry failed: {}", error.what());
  } catch (...) {
    spdlog::error("announcing a change of the ward registry failed");
  }
}

}  // namespace

// The source loses its line, so its destructor does not settle the number that has moved here.
OrderedAnnouncer::Place::Place(Place&& other) noexcept
    : line_(std::exchange(other.line_, nullptr)), number_(other.number_) {}

OrderedAnnouncer::Place& OrderedAnnouncer::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    // The number held so far is settled before it is overwritten; lost, it would stop the line for
    // good.
    give_up();
    line_ = std::exchange(other.line_, nullptr);
    number_ = other.number_;
  }
  return *this;
}

OrderedAnnouncer::Place::~Place() { give_up(); }

void OrderedAnnouncer::Place::give_up() noexcept {
  if (line_ != nullptr) {
    // Empty content sends nothing but lets the line pass this number. line_ is cleared first, so a
    // second call does nothing.
    std::exchange(line_, nullptr)->settle(number_, {});
  }
}

OrderedAnnouncer::OrderedAnnouncer(Transport& transport) : transport_(transport) {}

OrderedAnnouncer::Place OrderedAnnouncer::take_place() {
  const std::lock_guard lock(mutex_);
  return Place(*this, next_place_++);
}

void OrderedAnnouncer::tell(Place place, std::vector<Message> messages) {
  if (!place.held()) {
    return;
  }
  const std::uint64_t number = place.number_;
  // Detached before settling, so that the destructor of place does not settle the same number
  // again.
  place.line_ = nullptr;
  settle(number, {std::move(messages), {}, {}});
}

void OrderedAnnouncer::tell_all(Place place, std::vector<Transport::SharedFrame> frames) {
  if (!place.held()) {
    return;
  }
  const std::uint64_t number = place.number_;
  place.line_ = nullptr;
  settle(number, {{}, std::move(frames), {}});
}

void OrderedAnnouncer::run_in_turn(Place place, std::function<void()> in_turn) {
  if (!place.held()) {
    return;
  }
  const std::uint64_t number = place.number_;
  place.line_ = nullptr;
  settle(number, {{}, {}, std::move(in_turn)});
}

// Blocks until the earlier places are settled and sent. It must not be called from within a send
// or an in_turn function: that thread would wait for a turn that only it can bring about.
void OrderedAnnouncer::wait_for_turn(Place place) {
  if (!place.held()) {
    return;
  }
  const auto reached = std::make_shared<std::promise<void>>();
  std::future<void> turn = reached->get_future();
  run_in_turn(std::move(place), [reached] { reached->set_value(); });
  turn.wait();
}

// With 5 next, a thread settling 6 stores it, finds no 5 and leaves. The thread that settles 5
// then sends 5 and goes on to 6.
void OrderedAnnouncer::settle(std::uint64_t number, Told told) noexcept {
  {
    const std::lock_guard lock(mutex_);
    waiting_.emplace(number, std::move(told));
    if (sending_) {
      return;  // the sending thread takes these too, in their turn
    }
    sending_ = true;
  }
  for (;;) {
    Told next;
    {
      const std::lock_guard lock(mutex_);
      const auto head = waiting_.find(next_to_send_);
      if (head == waiting_.end()) {
        // Cleared under the same lock as the failed look-up. A number settled after that finds
        // sending_ false and sends itself, so none is left lying.
        sending_ = false;
        return;
      }
      next = std::move(head->second);
      waiting_.erase(head);
      ++next_to_send_;
    }
    // Sent without the mutex, so other threads, and the sent functions themselves, can take and
    // settle places meanwhile. sending_ keeps the order.
    send(next);
  }
}

void OrderedAnnouncer::send(const Told& told) noexcept {
  for (const Message& message : told.messages) {
    // Guarded one by one, so a client that cannot be reached does not cost the others their
    // messages.
    guarded([&] {
      if (message.client) {
        transport_.send(*message.client, message.frame);
      } else {
        transport_.broadcast(message.frame);
      }
    });
  }
  if (!told.to_all.empty()) {
    guarded([&] { transport_.broadcast_frames(told.to_all); });
  }
  if (told.in_turn) {
    guarded(told.in_turn);
  }
}

}  // namespace veltraxon::gateway
