#include "wards/ordered_announcer.h"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_transport.h"
#include "serialize_envelope.h"

namespace veltraxon::gateway {
namespace {

namespace v1 = veltraxon::v1;
using namespace std::chrono_literals;
using Message = OrderedAnnouncer::Message;
using test_rig::FakeTransport;

Transport::Frame event_frame(const std::string& code) {
  v1::Envelope envelope;
  envelope.mutable_event()->set_code(code);
  return serialize_envelope(envelope);
}

Message to_all(const std::string& code) { return {std::nullopt, event_frame(code)}; }

std::vector<std::string> codes(const FakeTransport& transport) {
  std::vector<std::string> out;
  for (const auto& sent : transport.sent()) {
    out.push_back(sent.envelope.event().code() + (sent.broadcast ? "" : "@" + std::to_string(sent.client)));
  }
  return out;
}

// Places told out of turn wait for the ones before them; one given up untold lets the next go.
TEST(OrderedAnnouncer, SendsInTheOrderThePlacesWereTaken) {
  FakeTransport transport;
  OrderedAnnouncer line(transport);
  auto first = line.take_place();
  auto second = line.take_place();
  auto third = line.take_place();
  auto fourth = line.take_place();
  line.tell(std::move(fourth), {to_all("d")});
  line.tell_all(std::move(third), {std::make_shared<const Transport::Frame>(event_frame("c1")),
                                   std::make_shared<const Transport::Frame>(event_frame("c2"))});
  line.tell(std::move(second), {to_all("b1"), {Transport::ClientId{7}, event_frame("b2")}});
  EXPECT_TRUE(transport.sent().empty());
  line.tell(std::move(first), {to_all("a")});
  EXPECT_EQ(codes(transport), (std::vector<std::string>{"a", "b1", "b2@7", "c1", "c2", "d"}));

  {
    const auto untold = line.take_place();
    line.tell(line.take_place(), {to_all("e")});
    EXPECT_EQ(codes(transport).size(), 6U) << "waits for the place before it";
  }
  EXPECT_EQ(codes(transport).back(), "e");
}

// A caller that waits for its turn goes on once everything before its place has left, and not
// before.
TEST(OrderedAnnouncer, AWaitForTurnEndsOnceThePlacesBeforeItHaveLeft) {
  FakeTransport transport;
  OrderedAnnouncer line(transport);
  auto first = line.take_place();
  auto waiting = std::async(std::launch::async, [&line, turn = line.take_place()]() mutable {
    line.wait_for_turn(std::move(turn));
  });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  line.tell(std::move(first), {to_all("a")});
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(codes(transport), (std::vector<std::string>{"a"}));
  line.wait_for_turn(line.take_place());  // nothing before it: at once
}

// A transport whose sends of one code wait until released.
class StallingTransport final : public Transport {
 public:
  void start() override {}
  void stop() override {}
  bool is_running() const override { return true; }
  void send(ClientId, const Frame& frame) override { broadcast(frame); }
  void broadcast(const Frame& frame) override {
    v1::Envelope envelope;
    envelope.ParseFromArray(frame.data(), static_cast<int>(frame.size()));
    if (envelope.event().code() == "stall") {
      entered_.set_value();
      released_.wait();
    }
    const std::lock_guard lock(mutex_);
    codes_.push_back(envelope.event().code());
  }
  void disconnect(ClientId) override {}
  ClientRole role(ClientId) const override { return ClientRole::Operator; }
  void on_receive(ReceiveCallback) override {}
  void on_connect(ConnectCallback) override {}
  void on_disconnect(DisconnectCallback) override {}

  std::future<void>& entered() { return entered_future_; }
  void release() { release_.set_value(); }
  std::vector<std::string> codes() const {
    const std::lock_guard lock(mutex_);
    return codes_;
  }

 private:
  std::promise<void> entered_;
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  mutable std::mutex mutex_;
  std::vector<std::string> codes_;
};

// No lock is held across a send: while one thread is stuck sending, another tells its place and
// goes on at once; what it told leaves after, in order.
TEST(OrderedAnnouncer, ASlowSendHoldsUpNoOtherTeller) {
  StallingTransport transport;
  OrderedAnnouncer line(transport);
  auto first = line.take_place();
  auto second = line.take_place();
  std::thread sender([&] { line.tell(std::move(first), {to_all("stall")}); });
  ASSERT_EQ(transport.entered().wait_for(10s), std::future_status::ready);
  auto told = std::async(std::launch::async, [&] { line.tell(std::move(second), {to_all("after")}); });
  const bool returned = told.wait_for(5s) == std::future_status::ready;
  transport.release();
  sender.join();
  told.wait();
  EXPECT_TRUE(returned) << "a teller waited for another's send";
  EXPECT_EQ(transport.codes(), (std::vector<std::string>{"stall", "after"}));
}

// Many requesters, each taking its place under a lock of theirs (the registry's) and telling it
// whenever they get to it: the clients get everything in the lock's order.
TEST(OrderedAnnouncer, KeepsTheOrderOfConcurrentChanges) {
  FakeTransport transport;
  OrderedAnnouncer line(transport);
  std::mutex registry;
  int changes = 0;
  std::vector<std::thread> requesters;
  for (int t = 0; t < 6; ++t) {
    requesters.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        OrderedAnnouncer::Place place;
        std::string code;
        {
          const std::lock_guard lock(registry);
          code = std::to_string(changes++);
          place = line.take_place();
        }
        if ((i + t) % 3 == 0) std::this_thread::yield();
        line.tell(std::move(place), {to_all(code)});
      }
    });
  }
  for (auto& requester : requesters) requester.join();
  const auto sent = codes(transport);
  ASSERT_EQ(sent.size(), 1200U);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i], std::to_string(i));
  }
}

}  // namespace
}  // namespace veltraxon::gateway
