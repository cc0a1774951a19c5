/*
 * Passes events from the threads that call push to one worker thread, through a queue guarded by
 * mutex_. run takes one event at a time and calls the handler with the mutex released, so push
 * need not wait for a slow handler. The two counters cover only frames still in the queue, not the
 * one being handled.
 */
#include "relay_client_events.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/thread_name.h"
#include "log_text.h"

namespace veltraxon::gateway {

RelayClientEvents::RelayClientEvents(Handler handler) : handler_(std::move(handler)) {}

RelayClientEvents::~RelayClientEvents() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

void RelayClientEvents::start() {
  const std::lock_guard lock(mutex_);
  if (thread_.joinable()) {
    return;
  }
  thread_ = std::jthread([this](const std::stop_token& stop) {
    name_this_thread("relay-clients");
    run(stop);
  });
}

void RelayClientEvents::stop() {
  std::jthread thread;
  {
    const std::lock_guard lock(mutex_);
    if (thread_.joinable() && thread_.get_id() == std::this_thread::get_id()) {
      throw std::logic_error("the relay clients' events cannot be stopped from their own thread");
    }
    // Taken out under the lock but joined after its release: run needs mutex_ to leave its wait,
    // so a join under the lock would deadlock.
    thread = std::move(thread_);
    waiting_.clear();
    waiting_frames_ = 0;
    waiting_bytes_ = 0;
  }
  if (thread.joinable()) {
    thread.request_stop();
    thread.join();
  }
}

bool RelayClientEvents::push(Event event) {
  {
    const std::lock_guard lock(mutex_);
    if (event.kind == Kind::Frame) {
      // With 8388600 bytes waiting, a frame of 8 bytes still fits, while one of 9 is refused.
      if (waiting_frames_ >= kMaxWaitingFrames || waiting_bytes_ + event.frame.size() > kMaxWaitingBytes) {
        return false;
      }
      ++waiting_frames_;
      waiting_bytes_ += event.frame.size();
    }
    waiting_.push_back(std::move(event));
  }
  ready_.notify_one();
  return true;
}

bool RelayClientEvents::on_thread() const {
  const std::lock_guard lock(mutex_);
  return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

void RelayClientEvents::run(const std::stop_token& stop) {
  for (;;) {
    Event event;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, stop, [this] { return !waiting_.empty(); });
      // A stop also ends the wait, perhaps with an empty queue, so this check must come before
      // front().
      if (stop.stop_requested()) {
        return;
      }
      event = std::move(waiting_.front());
      waiting_.pop_front();
      if (event.kind == Kind::Frame) {
        --waiting_frames_;
        waiting_bytes_ -= event.frame.size();
      }
    }
    try {
      handler_(event);
    } catch (const std::exception& error) {
      spdlog::error("relay client event failed: {}", log_text(error.what()));
    } catch (...) {
      spdlog::error("relay client event failed");
    }
  }
}

}  // namespace veltraxon::gateway
