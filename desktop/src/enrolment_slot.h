#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

namespace veltraxon_desktop_lib {

// Lets one activation or one disconnect run at a time, and lets a disconnect call off the
// activation that runs: the two change the same files and the same gateway.
class EnrolmentSlot {
 public:
  // The right to run, held by one task; giving it up frees the slot.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept : slot_(std::exchange(other.slot_, nullptr)) {}
    Ticket& operator=(Ticket&&) = delete;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket();

    // Triggered when another task takes the slot over.
    std::stop_token stop_token() const;
    // Asks the holder to stop, as a take-over does (the program's shutdown uses it).
    void request_stop();

   private:
    friend class EnrolmentSlot;
    explicit Ticket(EnrolmentSlot* slot) : slot_(slot) {}
    EnrolmentSlot* slot_;
  };

  // Claims the slot for `holder` (what the user would call it: "an activation"); when it is taken,
  // the failure text naming the holder, e.g. "an activation is already running".
  std::variant<Ticket, std::string> claim(std::string holder);

  // Asks the current holder to stop, waits up to `limit` for it to let go and claims the slot.
  std::variant<Ticket, std::string> take_over(std::string holder, std::chrono::milliseconds limit);

  // The program is ending: asks the current holder to stop, at once, and refuses every later claim
  // and take-over with "the program is shutting down".
  void close();

 private:
  void release();

  std::mutex mutex_;
  std::condition_variable released_;
  std::optional<std::string> holder_;
  std::stop_source stop_;
  bool closed_ = false;
};

}  // namespace veltraxon_desktop_lib
