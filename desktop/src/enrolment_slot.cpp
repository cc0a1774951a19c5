/*
 * A mutex-guarded slot with one holder, whose ticket frees it on destruction. Taking over triggers
 * the holder's stop token and then waits on the condition variable until the slot is released or
 * closed.
 */
#include "enrolment_slot.h"

namespace veltraxon_desktop_lib {

namespace {
constexpr const char* kShuttingDown = "the program is shutting down";
}  // namespace

EnrolmentSlot::Ticket::~Ticket() {
  // A moved-from ticket has a null slot, so only the last one in a chain of moves releases.
  if (slot_ != nullptr) slot_->release();
}

std::stop_token EnrolmentSlot::Ticket::stop_token() const {
  const std::lock_guard lock(slot_->mutex_);
  return slot_->stop_.get_token();
}

void EnrolmentSlot::Ticket::request_stop() {
  const std::lock_guard lock(slot_->mutex_);
  slot_->stop_.request_stop();
}

std::variant<EnrolmentSlot::Ticket, std::string> EnrolmentSlot::claim(std::string holder) {
  const std::lock_guard lock(mutex_);
  if (closed_) return std::string(kShuttingDown);
  if (holder_) return *holder_ + " is already running";
  holder_ = std::move(holder);
  // A stop source stays triggered for good, so each holder needs a fresh one.
  stop_ = std::stop_source();
  return Ticket(this);
}

std::variant<EnrolmentSlot::Ticket, std::string> EnrolmentSlot::take_over(std::string holder,
                                                                          std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (closed_) return std::string(kShuttingDown);
  if (holder_) stop_.request_stop();
  // Waiting gives up the mutex, which release() needs. A free slot is claimed without waiting.
  if (!released_.wait_for(lock, limit, [this] { return !holder_ || closed_; })) {
    // A timeout here means the holder is still set, so reading its name is valid.
    return *holder_ + " did not stop in time; try again";
  }
  if (closed_) return std::string(kShuttingDown);
  holder_ = std::move(holder);
  stop_ = std::stop_source();
  return Ticket(this);
}

void EnrolmentSlot::close() {
  {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    stop_.request_stop();
  }
  released_.notify_all();
}

void EnrolmentSlot::release() {
  {
    const std::lock_guard lock(mutex_);
    holder_.reset();
  }
  released_.notify_all();
}

}  // namespace veltraxon_desktop_lib
