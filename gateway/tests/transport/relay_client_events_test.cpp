// The relay clients' events: run in order on a thread of their own while the thread that queues
// them goes on, frames bounded while a handler is slow, and a stop that drops what still waits.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "transport/relay_client_events.h"
#include "wait_for.h"

namespace veltraxon::gateway {
namespace {

using Kind = RelayClientEvents::Kind;
using test_rig::LogCapture;
using test_rig::wait_for;

// Notes each event ("connect 1", "frame 1:3" with the frame's size, "disconnect 1"); an event whose
// client is `blocking` holds its thread until released.
class Recorder {
 public:
  void handle(const RelayClientEvents::Event& event) {
    std::unique_lock lock(mutex_);
    const char* name = event.kind == Kind::Connect ? "connect " : event.kind == Kind::Frame ? "frame " : "disconnect ";
    std::string text = name + std::to_string(event.client);
    if (event.kind == Kind::Frame) {
      text += ":" + std::to_string(event.frame.size());
    }
    seen_.push_back(text);
    threads_.push_back(std::this_thread::get_id());
    changed_.notify_all();
    changed_.wait(lock, [&] { return event.client != blocking_; });
  }
  void block(Transport::ClientId client) {
    const std::lock_guard lock(mutex_);
    blocking_ = client;
  }
  void release() {
    const std::lock_guard lock(mutex_);
    blocking_ = 0;
    changed_.notify_all();
  }
  std::vector<std::string> seen() const {
    const std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::thread::id> threads() const {
    const std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
  std::vector<std::thread::id> threads_;
  Transport::ClientId blocking_ = 0;
};

RelayClientEvents::Event frame(Transport::ClientId client, std::size_t size) {
  return {Kind::Frame, client, Transport::Frame(size, 0x2a)};
}

TEST(RelayClientEvents, RunInOrderOnTheirOwnThreadAndBoundTheFramesWhileOneIsSlow) {
  Recorder recorder;
  RelayClientEvents events([&](const RelayClientEvents::Event& event) { recorder.handle(event); });
  // Queued before the start: it waits for it.
  ASSERT_TRUE(events.push({Kind::Connect, 1, {}}));
  events.start();
  ASSERT_TRUE(wait_for([&] { return recorder.seen().size() == 1; }));
  recorder.block(1);
  ASSERT_TRUE(events.push(frame(1, 3)));
  ASSERT_TRUE(wait_for([&] { return recorder.seen().size() == 2; }));  // held in the frame's handler

  // Past the number of frames that may wait, a frame is refused at once; a departure still goes in.
  for (std::size_t i = 0; i < RelayClientEvents::kMaxWaitingFrames; ++i) {
    ASSERT_TRUE(events.push(frame(1, 1))) << i;
  }
  EXPECT_FALSE(events.push(frame(1, 1)));
  EXPECT_TRUE(events.push({Kind::Disconnect, 1, {}}));
  recorder.release();
  ASSERT_TRUE(wait_for([&] { return recorder.seen().size() == 3 + RelayClientEvents::kMaxWaitingFrames; }));
  const auto seen = recorder.seen();
  EXPECT_EQ(seen.front(), "connect 1");
  EXPECT_EQ(seen[1], "frame 1:3");
  EXPECT_EQ(seen[2], "frame 1:1");
  EXPECT_EQ(seen.back(), "disconnect 1");
  for (const auto thread : recorder.threads()) {
    EXPECT_NE(thread, std::this_thread::get_id());
    EXPECT_EQ(thread, recorder.threads().front());
  }

  // The bytes that may wait are bounded too: two frames of half the bound do not both fit behind a
  // slow one.
  recorder.block(2);
  ASSERT_TRUE(events.push(frame(2, 1)));
  ASSERT_TRUE(wait_for([&] { return recorder.seen().back() == "frame 2:1"; }));
  EXPECT_TRUE(events.push(frame(2, RelayClientEvents::kMaxWaitingBytes / 2)));
  EXPECT_FALSE(events.push(frame(2, RelayClientEvents::kMaxWaitingBytes / 2 + 1)));
  EXPECT_TRUE(events.push(frame(2, RelayClientEvents::kMaxWaitingBytes / 2)));
  recorder.release();
  events.stop();
}

TEST(RelayClientEvents, StopLetsTheRunningEventFinishAndDropsTheRest) {
  LogCapture log;
  Recorder recorder;
  std::atomic<bool> released{false};
  RelayClientEvents events([&](const RelayClientEvents::Event& event) {
    if (event.kind == Kind::Disconnect) {
      throw std::runtime_error("handler failed");
    }
    recorder.handle(event);
  });
  // Dropped by a stop before anything ran them.
  ASSERT_TRUE(events.push({Kind::Connect, 1, {}}));
  ASSERT_TRUE(events.push(frame(1, 5)));
  events.stop();
  events.start();
  // A handler that throws is logged; the next event runs.
  ASSERT_TRUE(events.push({Kind::Disconnect, 9, {}}));
  recorder.block(2);
  ASSERT_TRUE(events.push({Kind::Connect, 2, {}}));
  ASSERT_TRUE(wait_for([&] { return recorder.seen().size() == 1; }));
  EXPECT_TRUE(log.contains("error relay client event failed: handler failed"));
  EXPECT_EQ(recorder.seen(), (std::vector<std::string>{"connect 2"}));

  // The stop waits for the handler that runs.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released = true;
    recorder.release();
  });
  events.stop();
  EXPECT_TRUE(released.load());
  releaser.join();
}

}  // namespace
}  // namespace veltraxon::gateway
