/*
 * Stands in for the network in client tests: a FakeSocket is the client's end, and the FakeLine it
 * shares with the test is the relay's end. What the client sends or requests is recorded in the
 * line for the test to read, and what the test delivers goes straight to the handler given to
 * Start. One mutex in the line guards the state of both. Nothing happens by itself: a connection
 * opens, closes or times out only when the test delivers that event, and Start must come first for
 * the event to reach the client.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "strelix/relay_socket.h"

namespace strelix::test {

// The far end of a FakeSocket: the test plays the relay. Events are delivered
// on the test's thread, which counts as the socket's receive thread.
class FakeLine {
 public:
  // The flags change before the handler runs, so a handler for kOpen can already send and one for
  // kClose finds sending refused. Without a handler the flags still change but the event is lost.
  void Deliver(SocketEvent event) {
    RelaySocket::EventHandler handler;
    {
      const std::lock_guard lock(mutex_);
      if (event.kind == SocketEvent::Kind::kOpen) open_ = true;
      // A welcome holds for one connection only, so after a reconnection MarkWelcomed is needed
      // again.
      if (event.kind == SocketEvent::Kind::kOpen || event.kind == SocketEvent::Kind::kClose) welcomed_ = false;
      if (event.kind == SocketEvent::Kind::kClose) open_ = false;
      // Copied so that it can be called after the lock is released: the handler may call the
      // socket, whose methods take this same non-recursive mutex.
      handler = handler_;
    }
    if (handler) handler(std::move(event));
  }
  void Open() { Deliver({SocketEvent::Kind::kOpen, {}, {}}); }
  void Text(std::string text) { Deliver({SocketEvent::Kind::kText, std::move(text), {}}); }
  void Binary(noise::Bytes frame) { Deliver({SocketEvent::Kind::kBinary, {}, std::move(frame)}); }
  void Close(std::string reason) { Deliver({SocketEvent::Kind::kClose, std::move(reason), {}}); }
  void Error(std::string text) { Deliver({SocketEvent::Kind::kError, std::move(text), {}}); }
  // The alarm going off (the client reads the time from its own clock).
  void Timer() { Deliver({SocketEvent::Kind::kTimer, {}, {}}); }

  // Waits until the client has started the socket (Connect runs on another thread).
  bool WaitStarted(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Returns false if the limit passes without a Start. If Start came earlier, the predicate is
    // already true and there is no wait.
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [this] { return handler_ != nullptr; });
  }

  std::vector<std::string> texts() const {
    const std::lock_guard lock(mutex_);
    return texts_;
  }
  std::vector<noise::Bytes> binaries() const {
    const std::lock_guard lock(mutex_);
    return binaries_;
  }
  // Frames sent since the last call.
  std::vector<noise::Bytes> TakeBinaries() {
    const std::lock_guard lock(mutex_);
    // With three frames recorded and taken_ at 2, this returns the third alone. The frames stay in
    // binaries_, so binaries() still lists all three.
    std::vector<noise::Bytes> taken(binaries_.begin() + static_cast<std::ptrdiff_t>(taken_), binaries_.end());
    taken_ = binaries_.size();
    return taken;
  }
  SocketSettings settings() const {
    const std::lock_guard lock(mutex_);
    return settings_;
  }
  bool stopped() const {
    const std::lock_guard lock(mutex_);
    return stopped_;
  }
  std::pair<std::uint16_t, std::string> stop_reason() const {
    const std::lock_guard lock(mutex_);
    return {stop_code_, stop_reason_};
  }
  // The time the client last asked to be woken at (max: none).
  std::chrono::steady_clock::time_point wake_at() const {
    const std::lock_guard lock(mutex_);
    return wake_at_;
  }
  // The reasons the client gave for ending connections, in order.
  std::vector<std::string> ended() const {
    const std::lock_guard lock(mutex_);
    return ended_;
  }
  bool welcomed() const {
    const std::lock_guard lock(mutex_);
    return welcomed_;
  }
  // Needed when events are delivered from a thread other than the one that created the line, which
  // is the default.
  void set_receive_thread(std::thread::id id) {
    const std::lock_guard lock(mutex_);
    receive_thread_ = id;
  }

 private:
  friend class FakeSocket;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  SocketSettings settings_;
  RelaySocket::EventHandler handler_;
  std::thread::id receive_thread_ = std::this_thread::get_id();
  bool open_ = false;
  bool welcomed_ = false;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point wake_at_ = std::chrono::steady_clock::time_point::max();
  std::vector<std::string> ended_;
  std::uint16_t stop_code_ = 0;
  std::string stop_reason_;
  std::vector<std::string> texts_;
  std::vector<noise::Bytes> binaries_;
  // Index of the first frame not yet returned by TakeBinaries. It never exceeds the size of
  // binaries_, which only grows.
  std::size_t taken_ = 0;
};

class FakeSocket final : public RelaySocket {
 public:
  // The line must not be null, as its mutex is locked here. Settings are stored before Start, so a
  // test should use WaitStarted before reading them from another thread.
  FakeSocket(std::shared_ptr<FakeLine> line, SocketSettings settings) : line_(std::move(line)) {
    const std::lock_guard lock(line_->mutex_);
    line_->settings_ = std::move(settings);
  }
  // Has no effect on the recorded code and reason if the client has already called Stop.
  ~FakeSocket() override { Stop(1000, "Normal closure"); }

  void Start(EventHandler handler) override {
    {
      const std::lock_guard lock(line_->mutex_);
      line_->handler_ = std::move(handler);
    }
    line_->changed_.notify_all();
  }
  void Stop(std::uint16_t code, const std::string& reason) override {
    const std::lock_guard lock(line_->mutex_);
    // The first call wins: after Stop(1001, "x"), the destructor's 1000 leaves 1001 and "x" in
    // place. No kClose event is delivered to the handler.
    if (line_->stopped_) return;
    line_->stopped_ = true;
    line_->open_ = false;
    line_->stop_code_ = code;
    line_->stop_reason_ = reason;
  }
  bool SendText(std::string text) override {
    const std::lock_guard lock(line_->mutex_);
    // Text sent while the line is not open is dropped, not queued for the next connection.
    if (!line_->open_) return false;
    line_->texts_.push_back(std::move(text));
    return true;
  }
  bool SendBinary(noise::Bytes frame) override {
    const std::lock_guard lock(line_->mutex_);
    if (!line_->open_) return false;
    line_->binaries_.push_back(std::move(frame));
    return true;
  }
  // The frame is built only once it is certain to be accepted, so a refused send never runs the
  // builder. The builder runs under the line's mutex and must not call the socket or the line,
  // which would deadlock. The size argument is ignored.
  bool SendBuiltBinary(std::size_t, const FrameBuilder& build) override {
    const std::lock_guard lock(line_->mutex_);
    if (!line_->open_ || !line_->welcomed_) return false;
    line_->binaries_.push_back(build());
    return true;
  }
  void MarkWelcomed() override {
    const std::lock_guard lock(line_->mutex_);
    // A welcome that arrives after the connection closed is ignored, so it cannot carry over to
    // the next one.
    if (line_->open_) line_->welcomed_ = true;
  }
  // Only records the reason. The line stays open until the test delivers the close itself.
  void EndConnection(const std::string& reason) override {
    const std::lock_guard lock(line_->mutex_);
    line_->ended_.push_back(reason);
  }
  // Each call replaces the previous time; no clock runs here, so the test calls Timer() to make
  // the alarm go off.
  void WakeAt(std::chrono::steady_clock::time_point when) override {
    const std::lock_guard lock(line_->mutex_);
    line_->wake_at_ = when;
  }
  bool OnReceiveThread() const override {
    const std::lock_guard lock(line_->mutex_);
    return std::this_thread::get_id() == line_->receive_thread_;
  }

 private:
  // Shared ownership keeps the records readable after the client has destroyed its socket.
  std::shared_ptr<FakeLine> line_;
};

}  // namespace strelix::test
