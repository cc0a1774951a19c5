#include "ordered_announcer.h"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

namespace veltraxon::gateway {

OrderedAnnouncer::Place::Place(Place&& other) noexcept
    : line_(std::exchange(other.line_, nullptr)), number_(other.number_) {}

OrderedAnnouncer::Place& OrderedAnnouncer::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    give_up();
    line_ = std::exchange(other.line_, nullptr);
    number_ = other.number_;
  }
  return *this;
}

OrderedAnnouncer::Place::~Place() { give_up(); }

void OrderedAnnouncer::Place::give_up() noexcept {
  if (line_ != nullptr) {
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
  place.line_ = nullptr;
  settle(number, std::move(messages));
}

void OrderedAnnouncer::settle(std::uint64_t number, std::vector<Message> messages) noexcept {
  {
    const std::lock_guard lock(mutex_);
    waiting_.emplace(number, std::move(messages));
    if (sending_) {
      return;  // the sending thread takes these too, in their turn
    }
    sending_ = true;
  }
  for (;;) {
    std::vector<Message> next;
    {
      const std::lock_guard lock(mutex_);
      const auto head = waiting_.find(next_to_send_);
      if (head == waiting_.end()) {
        sending_ = false;
        return;
      }
      next = std::move(head->second);
      waiting_.erase(head);
      ++next_to_send_;
    }
    for (const Message& message : next) {
      send(message);
    }
  }
}

void OrderedAnnouncer::send(const Message& message) noexcept {
  try {
    if (message.client) {
      transport_.send(*message.client, message.frame);
    } else {
      transport_.broadcast(message.frame);
    }
  } catch (const std::exception& error) {
    spdlog::error("announcing a change of the ward registry failed: {}", error.what());
  } catch (...) {
    spdlog::error("announcing a change of the ward registry failed");
  }
}

}  // namespace veltraxon::gateway
