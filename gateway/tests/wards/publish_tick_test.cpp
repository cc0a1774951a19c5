#include "wards/publish_tick.h"

#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "fake_transport.h"
#include "log_capture.h"
#include "wards/command_ack.h"

namespace veltraxon::gateway {
namespace {

namespace v1 = veltraxon::v1;
using test_rig::FakeTransport;
using test_rig::LogCapture;
using spdlog::level::warn;

constexpr const char* kRtlDeferred = "mission finished pending return-to-launch";
constexpr const char* kStartDeferred = "fleet mission assignment uploaded";

// A ward that never connects, with a command executor acknowledging to the fake transport.
class PublishTickTest : public ::testing::Test {
 protected:
  PublishTickTest()
      : ward_(std::make_shared<ManagedWard>(
            WardConfig{"w", "udp://:1", 0, {}, ""}, WardConnection::create_shared_core(),
            host_lookups_, pool_.make_strand(), [](const ManagedWard&) { return LinkKeeper::Announcer{}; })) {
    ward_->executor = std::make_unique<CommandExecutor>(ward_->connection, ward_->actions,
                                                        ward_->telemetry, ward_->mission, ward_->strand,
                                                        make_ack_callback(transport_, {}));
  }

  PublishTick::ClaimedCommands claim() {
    PublishTick::ClaimedCommands claimed;
    const std::lock_guard lock(ward_->mutex);
    PublishTick::claim_owed_commands_locked(ward_, claimed);
    return claimed;
  }

  void owe(bool rtl, bool start) {
    const std::lock_guard lock(ward_->mutex);
    if (rtl) ward_->owed_return_to_launch = {true, false};
    if (start) ward_->owed_fleet_mission_start = {true, false};
    ward_->has_owed_commands = true;
  }

  void set_busy(bool busy) {
    const std::lock_guard lock(ward_->mutex);
    ward_->busy = busy;
  }

  FakeTransport transport_;
  OrderedAnnouncer announcer_{transport_};
  WardPool pool_{1};
  HostLookupPool host_lookups_;
  std::shared_ptr<ManagedWard> ward_;
};

TEST_F(PublishTickTest, AFreeWardIsClaimedForItsReturnToLaunch) {
  owe(true, false);
  const auto claimed = claim();
  EXPECT_EQ(claimed.returns_to_launch.size(), 1U);
  EXPECT_TRUE(claimed.fleet_mission_starts.empty());
  EXPECT_TRUE(ward_->busy);
  EXPECT_FALSE(ward_->owed_return_to_launch.owed);
  EXPECT_FALSE(ward_->has_owed_commands);
}

// A command the gateway owes is never dropped because the ward was busy for a moment: it waits,
// logged once, and goes out at the first tick that finds the ward free.
TEST_F(PublishTickTest, ABusyWardKeepsWhatItIsOwedUntilItIsFree) {
  owe(true, true);
  set_busy(true);
  LogCapture log;
  for (int tick = 0; tick < 3; ++tick) {
    const auto claimed = claim();
    EXPECT_TRUE(claimed.returns_to_launch.empty());
    EXPECT_TRUE(claimed.fleet_mission_starts.empty());
  }
  EXPECT_EQ(log.count(warn, kRtlDeferred), 1U);
  EXPECT_EQ(log.count(warn, kStartDeferred), 1U);
  EXPECT_TRUE(ward_->has_owed_commands);

  // Free again: the return-to-launch takes the ward; the start waits one more tick behind it.
  set_busy(false);
  auto claimed = claim();
  EXPECT_EQ(claimed.returns_to_launch.size(), 1U);
  EXPECT_TRUE(claimed.fleet_mission_starts.empty());
  EXPECT_TRUE(ward_->owed_fleet_mission_start.owed);
  set_busy(false);
  claimed = claim();
  EXPECT_EQ(claimed.fleet_mission_starts.size(), 1U);
  EXPECT_FALSE(ward_->has_owed_commands);
}

TEST_F(PublishTickTest, AStoppedWardIsOwedNothingButAWardInTransitionIs) {
  owe(true, false);
  auto executor = std::move(ward_->executor);
  set_busy(true);  // being stopped: no executor, busy
  EXPECT_TRUE(claim().returns_to_launch.empty());
  EXPECT_TRUE(ward_->owed_return_to_launch.owed);

  set_busy(false);  // stopped
  EXPECT_TRUE(claim().returns_to_launch.empty());
  EXPECT_FALSE(ward_->owed_return_to_launch.owed);
  EXPECT_FALSE(ward_->has_owed_commands);
  ward_->executor = std::move(executor);
}

// The ward never connected, so its executor refuses the command unsent; what matters here is
// that the command came after the states and the ward was freed.
TEST_F(PublishTickTest, OwedCommandsAreQueuedAfterTheStatesAndFreeTheWard) {
  owe(true, false);
  const MissionUploadOutcomeObserver no_observer;
  PublishTick(transport_, announcer_, no_observer).run({ward_});

  const auto sent = transport_.sent();
  ASSERT_GE(sent.size(), 2U);
  EXPECT_TRUE(sent[0].envelope.has_ward_state());
  const auto& ack = sent[1].envelope.command_ack();
  EXPECT_TRUE(std::regex_match(ack.command_id(), std::regex("gateway-mission-rtl-w-[0-9]+")))
      << ack.command_id();
  EXPECT_EQ(ack.status(), v1::COMMAND_STATUS_REJECTED);
  EXPECT_EQ(ack.message(), CommandExecutor::kLinkDown);
  const std::lock_guard lock(ward_->mutex);
  EXPECT_FALSE(ward_->busy);
}

// Without a client no state is read or sent, but the tick still does what the wards are owed; a
// client that connects has the states from the next tick on.
TEST_F(PublishTickTest, WithoutClientsOnlyWhatTheWardsAreOwedIsDone) {
  owe(true, false);
  const MissionUploadOutcomeObserver no_observer;
  PublishTick tick(transport_, announcer_, no_observer);
  transport_.set_has_clients(false);
  tick.run({ward_});
  auto sent = transport_.take_sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent[0].envelope.has_command_ack()) << "the return-to-launch was not sent";
  for (const auto& frame : sent) EXPECT_FALSE(frame.envelope.has_ward_state());
  {
    const std::lock_guard lock(ward_->mutex);
    EXPECT_FALSE(ward_->busy);
  }

  transport_.set_has_clients(true);
  tick.run({ward_});
  sent = transport_.take_sent();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].envelope.ward_state().ward_id(), "w");
  EXPECT_FALSE(sent[0].envelope.ward_state().connected());
}

}  // namespace
}  // namespace veltraxon::gateway
