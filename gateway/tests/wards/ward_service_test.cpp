#include "wards/ward_service.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <latch>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "log_capture.h"
#include "support/free_port.h"
#include "support/sim_vehicle.h"
#include "veltraxon/mav/telemetry.h"
#include "wait_for.h"
#include "ward_service_rig.h"

namespace veltraxon::gateway {
namespace {

namespace v1 = veltraxon::v1;
using test_rig::LogCapture;
using test_rig::WardServiceRig;
using test_rig::free_udp_url;
using test_support::read_text;
using test_rig::wait_for;
using spdlog::level::info;
using spdlog::level::warn;

v1::AddWard add_request(const std::string& ward_id, const std::string& url,
                        std::uint32_t system_id, const std::string& request_id = "r1") {
  v1::AddWard request;
  request.set_request_id(request_id);
  request.set_ward_id(ward_id);
  request.set_connection_url(url);
  request.set_mavlink_system_id(system_id);
  request.set_ward_class(v1::WARD_CLASS_MULTIROTOR);
  return request;
}

v1::Command arm_command(const std::string& command_id, const std::string& ward_id) {
  v1::Command command;
  command.set_command_id(command_id);
  command.set_ward_id(ward_id);
  command.mutable_arm();
  return command;
}

class WardServiceTest : public ::testing::Test {
 protected:
  WardServiceRig rig_;
  WardService& wards_ = *rig_.wards;
};

// The registry writes its ward file only once it has read it; these tests start from an empty one.
class StartedWardServiceTest : public WardServiceTest {
 protected:
  void SetUp() override { ASSERT_EQ(wards_.registry.restore_and_start(), 0U); }
};

TEST_F(StartedWardServiceTest, AdditionsAreRefusedInTheDocumentedOrder) {
  ASSERT_TRUE(wards_.registry.add_ward({"sitl-1", free_udp_url(), 1, v1::WARD_CLASS_MULTIROTOR, ""}));
  const std::string file_before = read_text(rig_.ward_file());
  rig_.transport.take_sent();

  struct Case {
    v1::AddWard request;
    std::string message;
  };
  const std::vector<Case> cases{
      {add_request("", "", 0), "ward_id is empty"},
      // The URL is checked before the registry.
      {add_request("sitl-1", "", 0), "connection URL cannot be empty"},
      // So is its form: one the library cannot parse could never connect.
      {add_request("sitl-1", "tcp://127.0.0.1:5760", 0),
       "invalid connection URL 'tcp://127.0.0.1:5760': Connection Url Invalid"},
      {add_request("other", "udp://:40003junk", 0),
       "invalid connection URL 'udp://:40003junk': Connection Url Invalid"},
      {add_request("other", "serial:///dev/ttyUSB0:12345", 0),
       "invalid connection URL 'serial:///dev/ttyUSB0:12345': Baudrate Unknown"},
      {add_request("sitl-1", "udp://:1", 0), "ward_id 'sitl-1' already registered"},
      {add_request("other", "udp://:1", 1), "system_id 1 already bound to ward_id 'sitl-1'"},
      // No vehicle could ever match it.
      {add_request("other", "udp://:1", 256), "system_id 256 is out of range (1 to 255, or 0 for any)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture log;
    const auto ack = wards_.requests.handle_add_ward(c.request);
    EXPECT_EQ(ack.request_id(), "r1");
    EXPECT_EQ(ack.ward_id(), c.request.ward_id());
    EXPECT_EQ(ack.status(), v1::WARD_CONFIG_STATUS_REJECTED);
    EXPECT_EQ(ack.message(), c.message);
    EXPECT_TRUE(log.has(warn, "add_ward request 'r1' rejected: " + c.message));
  }
  EXPECT_TRUE(rig_.transport.sent().empty());  // no WARD_ADDED event
  EXPECT_EQ(read_text(rig_.ward_file()), file_before);
  EXPECT_EQ(wards_.registry.list_ward_ids(), std::vector<std::string>{"sitl-1"});
}

TEST_F(StartedWardServiceTest, WardsWithoutASystemIdMayShareIt) {
  EXPECT_TRUE(wards_.registry.add_ward({"a", "udp://:1", 0, {}, ""}));
  EXPECT_TRUE(wards_.registry.add_ward({"b", "udp://:2", 0, {}, ""}));
}

TEST_F(StartedWardServiceTest, AcceptedAdditionIsPersistedStartedAndAnnounced) {
  const std::string url = free_udp_url();
  v1::AddWard request = add_request("survey-2", url, 7);
  request.set_name("Survey 2");
  request.set_ward_class(v1::WARD_CLASS_FIXED_WING);
  const auto ack = wards_.requests.handle_add_ward(request);
  EXPECT_EQ(ack.status(), v1::WARD_CONFIG_STATUS_ACCEPTED);
  EXPECT_EQ(ack.message(), "connection attempt underway");
  EXPECT_TRUE(wards_.registry.is_started("survey-2"));
  EXPECT_FALSE(wards_.registry.is_connected("survey-2"));

  const auto events = rig_.broadcasts(v1::Envelope::kEvent);
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].event().ward_id(), "survey-2");
  EXPECT_EQ(events[0].event().code(), "WARD_ADDED");
  EXPECT_EQ(events[0].event().message(), "ward added to fleet");
  EXPECT_EQ(events[0].event().severity(), v1::SEVERITY_INFO);

  EXPECT_EQ(read_text(rig_.ward_file()), "wards:\n"
                                         "  - ward_id: survey-2\n"
                                         "    connection_url: " + url + "\n"
                                         "    mavlink_system_id: 7\n"
                                         "    name: Survey 2\n"
                                         "    ward_class: WARD_CLASS_FIXED_WING\n");
}

TEST_F(StartedWardServiceTest, RemovalOfAWardThatNeverConnected) {
  ASSERT_EQ(wards_.requests.handle_add_ward(add_request("a", free_udp_url(), 0)).status(),
            v1::WARD_CONFIG_STATUS_ACCEPTED);
  ASSERT_EQ(wards_.requests.handle_add_ward(add_request("b", free_udp_url(), 0)).status(),
            v1::WARD_CONFIG_STATUS_ACCEPTED);
  rig_.transport.take_sent();

  v1::RemoveWard unknown;
  unknown.set_request_id("r9");
  unknown.set_ward_id("nope");
  const auto refused = wards_.requests.handle_remove_ward(unknown);
  EXPECT_EQ(refused.status(), v1::WARD_CONFIG_STATUS_REJECTED);
  EXPECT_EQ(refused.message(), "unknown ward_id: nope");

  LogCapture log;
  for (const std::string ward_id : {"a", "b"}) {
    v1::RemoveWard request;
    request.set_request_id("r-" + ward_id);
    request.set_ward_id(ward_id);
    const auto ack = wards_.requests.handle_remove_ward(request);
    EXPECT_EQ(ack.request_id(), "r-" + ward_id);
    EXPECT_EQ(ack.status(), v1::WARD_CONFIG_STATUS_ACCEPTED);
    EXPECT_EQ(ack.message(), "ward removed");
  }
  EXPECT_FALSE(log.has(info, "disarmed"));  // nothing to disarm without a vehicle
  EXPECT_TRUE(log.has(info, "ward_id 'b' removed (total=0)"));
  const auto events = rig_.broadcasts(v1::Envelope::kEvent);
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[1].event().code(), "WARD_REMOVED");
  EXPECT_EQ(events[1].event().message(), "ward removed from fleet");
  EXPECT_EQ(read_text(rig_.ward_file()), "wards:\n  []\n");
  EXPECT_FALSE(wards_.registry.has_ward("a"));
}

v1::RemoveWard remove_request(const std::string& ward_id, const std::string& request_id) {
  v1::RemoveWard request;
  request.set_request_id(request_id);
  request.set_ward_id(ward_id);
  return request;
}

// Six clients add and remove one ward id at once, round after round. However their requests
// interleave, what every client is told agrees with the registry: the ward's events and the
// acceptances alternate between added and removed (each acceptance right after its event), an
// accepted ward stays until a removal is accepted, and the last thing told is the state of the
// registry and of the ward file. A request that meets another's transition gets a documented
// refusal, to its requester alone.
TEST_F(StartedWardServiceTest, RacingAdditionsAndRemovalsAreToldInTheRegistrysOrder) {
  const std::string url = free_udp_url();
  const std::set<std::string> documented{"ward_id 'ro' already registered", "unknown ward_id: ro",
                                         "ward is mid-transition"};
  bool present = false;
  std::mt19937 jitter(37);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<int> delays_us;
    for (int i = 0; i < 6; ++i) delays_us.push_back(static_cast<int>(jitter() % 3000));
    std::latch ready(6);
    std::vector<std::thread> clients;
    for (int i = 0; i < 6; ++i) {
      clients.emplace_back([&, i] {
        ready.arrive_and_wait();
        std::this_thread::sleep_for(std::chrono::microseconds(delays_us[static_cast<std::size_t>(i)]));
        const auto client = static_cast<Transport::ClientId>(i + 1);
        const std::string id = "q" + std::to_string(round) + "-" + std::to_string(i);
        if (i % 2 == 0) {
          wards_.requests.handle_add_ward(add_request("ro", url, 0, id), client);
        } else {
          wards_.requests.handle_remove_ward(remove_request("ro", id), client);
        }
      });
    }
    for (auto& client : clients) client.join();

    std::string last_event;
    for (const auto& sent : rig_.transport.take_sent()) {
      const auto& envelope = sent.envelope;
      if (envelope.has_event()) {
        ASSERT_TRUE(sent.broadcast);
        const bool added = envelope.event().code() == "WARD_ADDED";
        ASSERT_EQ(added, !present) << envelope.event().code() << " told out of the registry's order";
        present = added;
        last_event = envelope.event().code();
        continue;
      }
      ASSERT_TRUE(envelope.has_ward_config_ack());
      const auto& ack = envelope.ward_config_ack();
      if (ack.status() == v1::WARD_CONFIG_STATUS_REJECTED) {
        EXPECT_FALSE(sent.broadcast);
        EXPECT_TRUE(documented.contains(ack.message())) << ack.message();
        continue;
      }
      ASSERT_TRUE(sent.broadcast);
      // The acceptance follows its own event.
      EXPECT_EQ(ack.message(), present ? "connection attempt underway" : "ward removed");
      EXPECT_EQ(std::exchange(last_event, ""), present ? "WARD_ADDED" : "WARD_REMOVED");
    }
    ASSERT_EQ(wards_.registry.has_ward("ro"), present) << "the registry changed without a word to the clients";
    ASSERT_EQ(read_text(rig_.ward_file()).find("ward_id: ro") != std::string::npos, present);
  }
}

// A vehicle already talking on the port of a ward being added: its link comes up at once, and a
// client that connects meanwhile asks for its snapshot. While the addition's WARD_ADDED waits in
// line behind a change not told yet, so does everything said of the ward: its LINK_CONNECTED, the
// new client's WardInfo of it, the publishing loop's states. Once its removal is told, a tick over
// the wards as they were before says nothing of it.
TEST_F(StartedWardServiceTest, NothingOfAWardIsToldBeforeItsAdditionOrAfterItsRemoval) {
  const int port = test_support::free_udp_port();
  test_support::SimVehicle sim(port);
  const MissionUploadOutcomeObserver no_observer;
  PublishTick tick(rig_.transport, wards_.announcer, no_observer);
  WardRegistry::Copy before;
  constexpr Transport::ClientId kNewcomer = 9;

  auto earlier_change = wards_.announcer.take_place();
  ASSERT_EQ(wards_.requests.handle_add_ward(add_request("w", "udp://:" + std::to_string(port), 1)).status(),
            v1::WARD_CONFIG_STATUS_ACCEPTED);
  const auto ward = wards_.registry.find("w");
  ASSERT_TRUE(wait_for([&] { return ward->connection.announced_link().has_value(); }));
  wards_.registry.refresh(before);
  tick.run(before.wards);
  // The snapshot goes on (fleets, zones) only once its WardInfo has left.
  auto snapshot = std::async(std::launch::async, [&] { return wards_.registry.send_ward_info(kNewcomer); });
  EXPECT_EQ(snapshot.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  EXPECT_TRUE(rig_.transport.sent().empty()) << "told before the ward's WARD_ADDED";

  earlier_change = {};
  EXPECT_TRUE(snapshot.get());
  std::multiset<std::string> told;
  const auto sent = rig_.transport.take_sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front().envelope.event().code(), "WARD_ADDED");
  for (const auto& frame : sent) {
    const auto& e = frame.envelope;
    told.insert(e.has_event() ? e.event().code() : e.has_ward_info() ? "info@" + std::to_string(frame.client)
                                                 : e.has_ward_state() ? "state" : "other");
  }
  EXPECT_EQ(told, (std::multiset<std::string>{"WARD_ADDED", "LINK_CONNECTED", "info@9", "state"}));

  ASSERT_EQ(wards_.requests.handle_remove_ward(remove_request("w", "bye")).status(),
            v1::WARD_CONFIG_STATUS_ACCEPTED);
  tick.run(before.wards);
  const auto after_removal = rig_.transport.take_sent();
  ASSERT_FALSE(after_removal.empty());
  EXPECT_EQ(after_removal.front().envelope.event().code(), "WARD_REMOVED");
  for (const auto& frame : after_removal) {
    EXPECT_FALSE(frame.envelope.has_ward_state()) << "a state after the ward's WARD_REMOVED";
  }
}

// Clients that remove one ward at once: one removal is accepted and told, the others are refused,
// also the one that looked the ward up before it went and came to it after.
TEST_F(StartedWardServiceTest, AWardRemovedByManyClientsAtOnceIsRemovedOnce) {
  const std::string url = free_udp_url();
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_EQ(wards_.requests.handle_add_ward(add_request("ro", url, 0)).status(), v1::WARD_CONFIG_STATUS_ACCEPTED);
    rig_.transport.take_sent();
    constexpr int kRemovers = 8;
    std::latch ready(kRemovers);
    std::vector<std::thread> removers;
    for (int i = 0; i < kRemovers; ++i) {
      removers.emplace_back([&, i] {
        ready.arrive_and_wait();
        wards_.requests.handle_remove_ward(remove_request("ro", "r" + std::to_string(i)),
                                  static_cast<Transport::ClientId>(i + 1));
      });
    }
    for (auto& remover : removers) remover.join();
    int removed_events = 0;
    int accepted = 0;
    for (const auto& sent : rig_.transport.take_sent()) {
      if (sent.envelope.has_event()) {
        removed_events += sent.envelope.event().code() == "WARD_REMOVED";
      } else if (sent.envelope.ward_config_ack().status() == v1::WARD_CONFIG_STATUS_ACCEPTED) {
        ++accepted;
      } else {
        const std::string& message = sent.envelope.ward_config_ack().message();
        EXPECT_TRUE(message == "unknown ward_id: ro" || message == "ward is mid-transition") << message;
      }
    }
    ASSERT_EQ(removed_events, 1);
    ASSERT_EQ(accepted, 1);
  }
}

// A ward that is stopped or removed answers everything it still had, each with the reason: the
// command under way and the queued one, the transfer under way (cancelled on the link, so that the
// vehicle is not left mid-transfer) and the queued one. A removal tells its transfers before
// WARD_REMOVED, though the publishing loop no longer sees the ward.
TEST_F(StartedWardServiceTest, AWardThatGoesAnswersItsCommandsAndTransfers) {
  using namespace std::chrono_literals;
  wards_.publisher.start(50ms);
  for (const std::string reason : {"ward stopped", "ward removed"}) {
    SCOPED_TRACE(reason);
    const int port = test_support::free_udp_port();
    // Arming holds the command queue; the vehicle never asks for mission items.
    test_support::SimVehicle sim(port, {"--fault", "no-ack:400", "--fault", "mission-silent"});
    const std::string ward_id = reason == "ward stopped" ? "stopped" : "removed";
    ASSERT_EQ(wards_.requests.handle_add_ward(add_request(ward_id, "udp://127.0.0.1:" + std::to_string(port), 0), 7)
                  .status(),
              v1::WARD_CONFIG_STATUS_ACCEPTED);
    const auto link_up = [&] {
      for (const auto& event : rig_.broadcasts(v1::Envelope::kEvent)) {
        if (event.event().ward_id() == ward_id && event.event().code() == "LINK_CONNECTED") return true;
      }
      return false;
    };
    ASSERT_TRUE(wait_for(link_up, 10s));
    const auto from = sim.event_count();
    v1::Command hold = arm_command("hold-" + ward_id, ward_id);
    hold.mutable_pause_mission();
    wards_.requests.handle_client_command(7, arm_command("arm-" + ward_id, ward_id));
    wards_.requests.handle_client_command(7, hold);
    v1::Mission mission;
    mission.set_mission_id("m-" + ward_id);
    mission.set_ward_id(ward_id);
    auto& item = *mission.add_items();
    item.mutable_position()->set_latitude_deg(47.4);
    item.mutable_position()->set_longitude_deg(8.5);
    wards_.requests.handle_mission_upload(7, mission);
    v1::MissionDownloadRequest download;
    download.set_ward_id(ward_id);
    wards_.requests.handle_mission_download_request(7, download);
    ASSERT_TRUE(sim.wait_for_command(400, 10s, from));
    ASSERT_TRUE(sim.wait_for_rx("MISSION_COUNT", [](const auto&) { return true; }, 10s));

    if (reason == "ward stopped") {
      ASSERT_TRUE(wards_.registry.stop(ward_id));
    } else {
      ASSERT_EQ(wards_.requests.handle_remove_ward(remove_request(ward_id, "r"), 7).status(),
                v1::WARD_CONFIG_STATUS_ACCEPTED);
    }
    for (const auto& id : {"arm-" + ward_id, "hold-" + ward_id}) {
      const auto observed = rig_.observed();
      const auto last = std::find_if(observed.rbegin(), observed.rend(),
                                     [&](const v1::CommandAck& ack) { return ack.command_id() == id; });
      ASSERT_NE(last, observed.rend()) << id;
      EXPECT_EQ(last->status(), v1::COMMAND_STATUS_REJECTED) << id;
      EXPECT_EQ(last->message(), reason) << id;
    }
    const auto cancel = sim.wait_for_rx("MISSION_ACK", [](const auto& fields) { return fields.value("type", 0) == 15; });
    EXPECT_TRUE(cancel) << "the vehicle was left mid-transfer";

    // Every client is told of both transfers; a removal before the ward's own event.
    const auto told = [&](const std::string& code) {
      const auto sent = rig_.transport.sent();
      for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto& event = sent[i].envelope.event();
        if (sent[i].broadcast && event.ward_id() == ward_id && event.code() == code && event.message() == reason) {
          return std::optional<std::size_t>(i);
        }
      }
      return std::optional<std::size_t>();
    };
    ASSERT_TRUE(wait_for([&] { return told("MISSION_UPLOAD_REJECTED") && told("MISSION_DOWNLOAD_REJECTED"); }, 5s));
    if (reason == "ward removed") {
      const auto sent = rig_.transport.sent();
      const auto removed = std::find_if(sent.begin(), sent.end(), [](const auto& entry) {
        return entry.envelope.event().code() == "WARD_REMOVED";
      });
      ASSERT_NE(removed, sent.end());
      EXPECT_LT(*told("MISSION_DOWNLOAD_REJECTED"), static_cast<std::size_t>(removed - sent.begin()));
    }
  }
}

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The wards' work runs on the ward pool: started wards add no thread, whatever their number, and
// their removal does not wait for them.
TEST_F(StartedWardServiceTest, WardsAddNoThreads) {
  ASSERT_EQ(wards_.requests.handle_add_ward(add_request("w-0", free_udp_url(), 0)).status(),
            v1::WARD_CONFIG_STATUS_ACCEPTED);
  const auto before = thread_count();
  for (int i = 1; i < 60; ++i) {
    ASSERT_EQ(wards_.requests.handle_add_ward(add_request("w-" + std::to_string(i), free_udp_url(), 0)).status(),
              v1::WARD_CONFIG_STATUS_ACCEPTED);
  }
  for (int i = 0; i < 60; ++i) EXPECT_TRUE(wards_.registry.is_started("w-" + std::to_string(i)));
  EXPECT_EQ(thread_count(), before);

  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 60; ++i) {
    v1::RemoveWard request;
    request.set_request_id("r");
    request.set_ward_id("w-" + std::to_string(i));
    ASSERT_EQ(wards_.requests.handle_remove_ward(request).status(), v1::WARD_CONFIG_STATUS_ACCEPTED);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(thread_count(), before);
}

// The files kept aside from a ward file, with their content.
std::vector<std::string> kept_aside(const std::filesystem::path& folder) {
  std::vector<std::string> aside;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("fleet_state.yaml.unreadable-")) aside.push_back(read_text(entry.path()));
  }
  return aside;
}

TEST_F(WardServiceTest, RestoreKeepsAsideAFileFromWhichEntriesWereLeftOut) {
  const std::string a_url = free_udp_url();
  const std::string b_url = free_udp_url();
  const std::string text =
      "wards:\n"
      "  - ward_id: b\n    connection_url: " + b_url + "\n    mavlink_system_id: 2\n"
      "  - ward_id: a\n    connection_url: " + a_url + "\n    mavlink_system_id: 1\n"
      "  - ward_id: a\n    connection_url: udp://:9\n    mavlink_system_id: 9\n"
      "  - ward_id: c\n    connection_url: \"\"\n    mavlink_system_id: 3\n"
      "  - ward_id: d\n    connection_url: udp://:9\n    mavlink_system_id: 2\n"
      "  - ward_id: e\n    connection_url: udp://:9\n    mavlink_system_id: 300\n"
      "  - ward_id: f\n    connection_url: tcp://127.0.0.1:5760\n    mavlink_system_id: 6\n";
  rig_.dir.write("fleet_state.yaml", text);
  LogCapture log;
  EXPECT_EQ(wards_.registry.restore_and_start(), 2U);
  EXPECT_FALSE(wards_.registry.first_start());
  EXPECT_EQ(wards_.registry.list_ward_ids(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(wards_.registry.is_started("a"));
  EXPECT_TRUE(wards_.registry.is_started("b"));
  EXPECT_TRUE(log.has(warn, "skipping persisted ward 'a': ward_id 'a' already registered"));
  EXPECT_TRUE(log.has(warn, "skipping persisted ward 'c': connection URL cannot be empty"));
  EXPECT_TRUE(log.has(warn, "skipping persisted ward 'd': system_id 2 already bound to ward_id 'b'"));
  EXPECT_TRUE(log.has(warn, "skipping persisted ward 'e': system_id 300 is out of range"));
  EXPECT_TRUE(log.has(warn, "skipping persisted ward 'f': invalid connection URL"));
  EXPECT_TRUE(log.has(info, "loaded 2 ward(s) from '" + rig_.ward_file().string() + "'"));
  // The customer's entries stay in the copy; the file holds what is served.
  EXPECT_EQ(kept_aside(rig_.dir.path()), std::vector<std::string>{text});
  EXPECT_EQ(read_text(rig_.ward_file()), "wards:\n"
                                         "  - ward_id: a\n"
                                         "    connection_url: " + a_url + "\n"
                                         "    mavlink_system_id: 1\n"
                                         "    name: \"\"\n"
                                         "    ward_class: WARD_CLASS_UNSPECIFIED\n"
                                         "  - ward_id: b\n"
                                         "    connection_url: " + b_url + "\n"
                                         "    mavlink_system_id: 2\n"
                                         "    name: \"\"\n"
                                         "    ward_class: WARD_CLASS_UNSPECIFIED\n");
  EXPECT_TRUE(rig_.transport.sent().empty());  // restoring announces nothing
}

TEST_F(WardServiceTest, AFileReadWholeIsNotRewritten) {
  const std::string text = "wards:\n  - ward_id: a\n    connection_url: " + free_udp_url() +
                           "\n    mavlink_system_id: 1\n";
  rig_.dir.write("fleet_state.yaml", text);
  EXPECT_EQ(wards_.registry.restore_and_start(), 1U);
  EXPECT_EQ(read_text(rig_.ward_file()), text);
  EXPECT_TRUE(kept_aside(rig_.dir.path()).empty());
}

// Seeds are due only when there is no ward file: a file listing no ward means they were removed.
TEST(WardServiceFirstStart, OnlyWithoutAWardFile) {
  struct Case {
    const char* what;
    std::optional<std::string> file;
    bool first_start;
    bool kept_aside;
  };
  const std::vector<Case> cases{
      {"no file", std::nullopt, true, false},
      {"zero bytes", "", true, false},
      {"every ward removed", "wards:\n  []", false, false},
      {"not YAML", "wards: [broken\n", false, true},
      {"no list of wards", "vehicles: []\n", false, true},
      {"every entry left out", "wards:\n  - ward_id: e\n    connection_url: udp://:9\n    mavlink_system_id: 300\n", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WardServiceRig rig;
    if (c.file) rig.dir.write("fleet_state.yaml", *c.file);
    LogCapture log;
    EXPECT_EQ(rig.wards->registry.restore_and_start(), 0U);
    EXPECT_EQ(rig.wards->registry.first_start(), c.first_start);
    const auto aside = kept_aside(rig.dir.path());
    EXPECT_EQ(aside.size(), c.kept_aside ? 1U : 0U);
    if (c.kept_aside) {
      EXPECT_EQ(aside.front(), *c.file);
      EXPECT_EQ(read_text(rig.ward_file()), "wards:\n  []\n");
    }
    if (c.file && c.file->empty()) {
      EXPECT_TRUE(log.lines().empty());  // an empty file is nothing to report
    }
  }
}

TEST_F(WardServiceTest, ChangesMadeWhileTheFileIsUnreadWaitForTheRestore) {
  // Clients are served before the restore: their changes must not write a file that would drop
  // the wards not restored yet, nor be acknowledged before they are written.
  const std::string kept_url = free_udp_url();
  const std::string text = "wards:\n  - ward_id: kept\n    connection_url: " + kept_url +
                           "\n    mavlink_system_id: 4\n    name: Kept\n    ward_class: WARD_CLASS_FIXED_WING";
  rig_.dir.write("fleet_state.yaml", text);
  const std::string early_url = free_udp_url();
  auto early = std::async(std::launch::async,
                          [&] { return wards_.requests.handle_add_ward(add_request("early", early_url, 0)); });
  EXPECT_EQ(early.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  EXPECT_EQ(read_text(rig_.ward_file()), text);

  EXPECT_EQ(wards_.registry.restore_and_start(), 1U);
  EXPECT_EQ(early.get().status(), v1::WARD_CONFIG_STATUS_ACCEPTED);
  EXPECT_EQ(wards_.registry.list_ward_ids(), (std::vector<std::string>{"early", "kept"}));
  EXPECT_EQ(read_text(rig_.ward_file()), "wards:\n"
                                         "  - ward_id: early\n"
                                         "    connection_url: " + early_url + "\n"
                                         "    mavlink_system_id: 0\n"
                                         "    name: \"\"\n"
                                         "    ward_class: WARD_CLASS_MULTIROTOR\n"
                                         "  - ward_id: kept\n"
                                         "    connection_url: " + kept_url + "\n"
                                         "    mavlink_system_id: 4\n"
                                         "    name: Kept\n"
                                         "    ward_class: WARD_CLASS_FIXED_WING\n");
}

// An acknowledged change is a saved change: one the ward file cannot take is undone and refused
// with the reason, and the ward file stays as it was.
TEST_F(StartedWardServiceTest, ChangesTheWardFileCannotTakeAreUndoneAndRefused) {
  ASSERT_EQ(wards_.requests.handle_add_ward(add_request("w", free_udp_url(), 0)).status(),
            v1::WARD_CONFIG_STATUS_ACCEPTED);
  const std::string before = read_text(rig_.ward_file());
  // The temporary file's name is taken by a folder: no write can succeed.
  std::filesystem::create_directory(rig_.dir.path() / "fleet_state.yaml.tmp");
  rig_.transport.take_sent();

  const auto added = wards_.requests.handle_add_ward(add_request("x", free_udp_url(), 0, "r2"));
  EXPECT_EQ(added.status(), v1::WARD_CONFIG_STATUS_REJECTED);
  EXPECT_EQ(added.message(), "failed to save the ward file: Is a directory");
  EXPECT_FALSE(wards_.registry.has_ward("x"));

  v1::RemoveWard remove;
  remove.set_request_id("r3");
  remove.set_ward_id("w");
  const auto removed = wards_.requests.handle_remove_ward(remove);
  EXPECT_EQ(removed.status(), v1::WARD_CONFIG_STATUS_REJECTED);
  EXPECT_EQ(removed.message(), "failed to save the ward file: Is a directory");
  EXPECT_TRUE(rig_.transport.sent().empty());  // neither WARD_ADDED nor WARD_REMOVED
  EXPECT_EQ(read_text(rig_.ward_file()), before);

  // The ward whose removal failed stays in service: started, and taking commands.
  EXPECT_TRUE(wards_.registry.is_started("w"));
  wards_.requests.dispatch_command(arm_command("c1", "w"));
  const auto acks = rig_.broadcasts(v1::Envelope::kCommandAck);
  ASSERT_FALSE(acks.empty());
  EXPECT_NE(acks.front().command_ack().message(), "ward is stopped");

  std::filesystem::remove(rig_.dir.path() / "fleet_state.yaml.tmp");
  EXPECT_EQ(wards_.requests.handle_remove_ward(remove).status(), v1::WARD_CONFIG_STATUS_ACCEPTED);
  EXPECT_EQ(read_text(rig_.ward_file()), "wards:\n  []\n");
}

// A slow disk holds up only the change being written: the registry and the new clients' WardInfo
// (and the publishing loop, which takes the same lock) go on meanwhile, and a ward is registered
// only once the file holds it.
TEST_F(StartedWardServiceTest, TheWardFileIsWrittenWithoutHoldingUpTheRegistry) {
  ASSERT_EQ(wards_.requests.handle_add_ward(add_request("w", free_udp_url(), 0)).status(),
            v1::WARD_CONFIG_STATUS_ACCEPTED);
  // Opening a FIFO for writing waits for a reader: the next write of the ward file stalls there.
  const auto fifo = rig_.dir.path() / "fleet_state.yaml.tmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto added = std::async(std::launch::async,
                          [&] { return wards_.requests.handle_add_ward(add_request("x", free_udp_url(), 0)); });
  ASSERT_EQ(added.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  auto registry = std::async(std::launch::async, [&] {
    wards_.registry.send_ward_info(7);
    return wards_.registry.list_ward_ids();
  });
  const bool answered = registry.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  // Whatever happened, the stalled write ends: a reader drains the FIFO.
  (void)read_text(fifo);
  ASSERT_TRUE(answered) << "the registry waited for the disk";
  EXPECT_EQ(registry.get(), std::vector<std::string>{"w"}) << "not registered before it is saved";
  // A FIFO cannot be synced to disk, so this write ends in a refusal that registers nothing.
  EXPECT_EQ(added.get().status(), v1::WARD_CONFIG_STATUS_REJECTED);
  EXPECT_EQ(wards_.registry.list_ward_ids(), std::vector<std::string>{"w"});
}

TEST_F(StartedWardServiceTest, CommandGateRefusalsAreAcknowledgedWithoutEvent) {
  ASSERT_EQ(wards_.requests.handle_add_ward(add_request("w", free_udp_url(), 0)).status(),
            v1::WARD_CONFIG_STATUS_ACCEPTED);
  ASSERT_TRUE(wards_.registry.stop("w"));
  EXPECT_FALSE(wards_.registry.is_started("w"));
  rig_.transport.take_sent();

  struct Case {
    std::string ward_id;
    std::string message;
    std::string log_line;
  };
  const std::vector<Case> cases{
      {"nope", "unknown ward_id: nope", "dispatch_command rejected: unknown ward_id 'nope'"},
      {"w", "ward is stopped", "dispatch_command rejected: ward_id 'w' is stopped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture log;
    const std::size_t observed_before = rig_.observed().size();
    wards_.requests.dispatch_command(arm_command("c-" + c.ward_id, c.ward_id));
    // Observed exactly once, before dispatch_command returned.
    const auto observed = rig_.observed();
    ASSERT_EQ(observed.size(), observed_before + 1);
    EXPECT_EQ(observed.back().command_id(), "c-" + c.ward_id);
    EXPECT_EQ(observed.back().status(), v1::COMMAND_STATUS_REJECTED);
    EXPECT_EQ(observed.back().message(), c.message);
    EXPECT_TRUE(log.has(warn, c.log_line));
  }
  EXPECT_EQ(rig_.broadcasts(v1::Envelope::kCommandAck).size(), 2U);
  EXPECT_TRUE(rig_.broadcasts(v1::Envelope::kEvent).empty());

  // A stopped ward comes back with a fresh executor.
  ASSERT_TRUE(wards_.registry.start("w"));
  v1::Command no_action;
  no_action.set_command_id("c-empty");
  no_action.set_ward_id("w");
  wards_.requests.dispatch_command(no_action);
  ASSERT_EQ(rig_.observed().back().message(), "command has no action");
  EXPECT_EQ(rig_.broadcasts(v1::Envelope::kEvent).back().event().code(), "COMMAND_REJECTED");
}

// No vehicle ever came: the executor refuses the command unsent, before dispatch_command returns,
// and the ward is free for the next one.
TEST_F(StartedWardServiceTest, CommandsReachTheExecutorAndFreeTheWard) {
  ASSERT_EQ(wards_.requests.handle_add_ward(add_request("w", free_udp_url(), 0)).status(),
            v1::WARD_CONFIG_STATUS_ACCEPTED);
  for (const std::string id : {"c1", "c2"}) {
    wards_.requests.dispatch_command(arm_command(id, "w"));
    const auto observed = rig_.observed();
    ASSERT_FALSE(observed.empty());
    EXPECT_EQ(observed.back().command_id(), id);
    EXPECT_EQ(observed.back().status(), v1::COMMAND_STATUS_REJECTED);
    EXPECT_EQ(observed.back().message(), CommandExecutor::kLinkDown);
  }
  EXPECT_EQ(rig_.observed().size(), 2U);
}

// A client's malformed command (a reserved id, no action, a number no vehicle can fly) is refused
// to that client alone, with its event, and never queued or shown to the observer.
TEST_F(StartedWardServiceTest, MalformedClientCommandsAreRefusedToTheirSenderAlone) {
  ASSERT_EQ(wards_.requests.handle_add_ward(add_request("w", free_udp_url(), 0)).status(),
            v1::WARD_CONFIG_STATUS_ACCEPTED);
  rig_.transport.take_sent();
  v1::Command no_action;
  no_action.set_command_id("c1");
  no_action.set_ward_id("w");
  v1::Command unflyable = arm_command("c2", "w");
  unflyable.mutable_goto_()->mutable_target()->set_altitude_msl_m(std::numeric_limits<float>::infinity());
  const std::vector<std::pair<v1::Command, std::string>> cases = {
      {arm_command("gateway-mission-rtl-w-1", "w"),
       "command_id prefix 'gateway-' is reserved for the gateway"},
      {arm_command("fleet-mission-stop-fm-1-w-2", "w"),
       "command_id prefix 'fleet-mission-stop-' is reserved for the gateway"},
      {no_action, "command has no action"},
      {unflyable, "altitude_msl_m is not a finite number"},
  };
  for (const auto& [command, message] : cases) {
    SCOPED_TRACE(message);
    wards_.requests.handle_client_command(7, command);
    const auto sent = rig_.transport.take_sent();
    ASSERT_EQ(sent.size(), 2U);
    for (const auto& entry : sent) {
      EXPECT_FALSE(entry.broadcast);
      EXPECT_EQ(entry.client, 7U);
    }
    EXPECT_EQ(sent[0].envelope.command_ack().command_id(), command.command_id());
    EXPECT_EQ(sent[0].envelope.command_ack().status(), v1::COMMAND_STATUS_REJECTED);
    EXPECT_EQ(sent[0].envelope.command_ack().message(), message);
    EXPECT_EQ(sent[1].envelope.event().code(), "COMMAND_REJECTED");
    EXPECT_EQ(sent[1].envelope.event().message(), message);
  }
  EXPECT_TRUE(rig_.observed().empty());
}

// The gate's refusal of a client's command goes to that client alone; the same refusal of the
// gateway's own command (a fleet-mission stop) is broadcast. The observer sees both.
TEST_F(StartedWardServiceTest, GateRefusalsOfClientCommandsGoToTheirSenderAlone) {
  rig_.transport.take_sent();
  wards_.requests.handle_client_command(7, arm_command("c1", "ghost"));
  wards_.requests.dispatch_command(arm_command("c2", "ghost"));
  const auto sent = rig_.transport.take_sent();
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_FALSE(sent[0].broadcast);
  EXPECT_EQ(sent[0].client, 7U);
  EXPECT_EQ(sent[0].envelope.command_ack().message(), "unknown ward_id: ghost");
  EXPECT_TRUE(sent[1].broadcast);
  EXPECT_EQ(sent[1].envelope.command_ack().command_id(), "c2");
  EXPECT_EQ(rig_.observed().size(), 2U);
}

// The gate's refusals of a client's mission requests go to that client alone; that of a fleet
// mission's upload, part of a change every client sees, is broadcast.
TEST_F(StartedWardServiceTest, MissionGateRefusalsBecomeEvents) {
  ASSERT_EQ(wards_.requests.handle_add_ward(add_request("stopped", free_udp_url(), 0)).status(),
            v1::WARD_CONFIG_STATUS_ACCEPTED);
  ASSERT_TRUE(wards_.registry.stop("stopped"));
  rig_.transport.take_sent();

  v1::Mission unknown_mission;
  unknown_mission.set_mission_id("m1");
  unknown_mission.set_ward_id("ghost");
  wards_.requests.handle_mission_upload(7, unknown_mission);
  v1::Mission fleet_mission = unknown_mission;
  fleet_mission.set_ward_id("stopped");
  EXPECT_EQ(wards_.requests.dispatch_mission_upload_and_start(fleet_mission), "ward is stopped");
  v1::MissionDownloadRequest download;
  download.set_ward_id("stopped");
  wards_.requests.handle_mission_download_request(7, download);
  v1::MissionFileUpload file;
  file.set_ward_id("ghost");
  wards_.requests.handle_mission_file_upload(7, file);

  const auto sent = rig_.transport.take_sent();
  std::vector<v1::Envelope> events;
  for (const auto& entry : sent) {
    events.push_back(entry.envelope);
  }
  ASSERT_EQ(events.size(), 4U);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].broadcast, i == 1) << i;
    EXPECT_EQ(sent[i].client, i == 1 ? 0U : 7U) << i;
  }
  const std::vector<std::vector<std::string>> expected{
      {"ghost", "MISSION_UPLOAD_REJECTED", "unknown ward_id: ghost"},
      {"stopped", "MISSION_UPLOAD_REJECTED", "ward is stopped"},
      {"stopped", "MISSION_DOWNLOAD_REJECTED", "ward is stopped"},
      {"ghost", "MISSION_UPLOAD_REJECTED", "unknown ward_id: ghost"},
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].event().ward_id(), expected[i][0]);
    EXPECT_EQ(events[i].event().code(), expected[i][1]);
    EXPECT_EQ(events[i].event().message(), expected[i][2]);
    EXPECT_EQ(events[i].event().severity(), v1::SEVERITY_WARNING);
  }
}

// A mission the worker would refuse unsent is refused at once, to its sender alone, with the text
// the worker gives it, and the ward is free for the next request.
TEST_F(StartedWardServiceTest, MalformedMissionsAreRefusedToTheirSenderAlone) {
  ASSERT_EQ(wards_.requests.handle_add_ward(add_request("w", free_udp_url(), 0)).status(),
            v1::WARD_CONFIG_STATUS_ACCEPTED);
  rig_.transport.take_sent();
  v1::Mission empty;
  empty.set_mission_id("m1");
  empty.set_ward_id("w");
  v1::Mission rtl_first = empty;
  rtl_first.add_items()->set_action(v1::MISSION_ACTION_RTL);
  rtl_first.add_items()->set_action(v1::MISSION_ACTION_WAYPOINT);
  LogCapture log;
  for (const auto* mission : {&empty, &rtl_first}) {
    wards_.requests.handle_mission_upload(7, *mission);
    const auto sent = rig_.transport.take_sent();
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].client, 7U);
    EXPECT_EQ(sent[0].envelope.event().code(), "MISSION_UPLOAD_REJECTED");
    EXPECT_EQ(sent[0].envelope.event().message(), "Invalid Argument");
  }
  EXPECT_TRUE(log.has(spdlog::level::warn, "mission upload rejected for w: mission has no items"));
  EXPECT_TRUE(log.has(spdlog::level::warn,
                      "mission upload rejected for w: RTL item must be the last item in the mission"));
  wards_.requests.dispatch_command(arm_command("c1", "w"));
  EXPECT_EQ(rig_.observed().front().message(), CommandExecutor::kLinkDown) << "not busy";
}

TEST_F(StartedWardServiceTest, AFailedImportIsReportedAndFreesTheWard) {
  ASSERT_EQ(wards_.requests.handle_add_ward(add_request("w", free_udp_url(), 0)).status(),
            v1::WARD_CONFIG_STATUS_ACCEPTED);
  rig_.transport.take_sent();
  v1::MissionFileUpload file;
  file.set_ward_id("w");
  file.set_format(v1::MISSION_FILE_FORMAT_UNSPECIFIED);
  file.set_raw_content("{}");
  wards_.requests.handle_mission_file_upload(7, file);
  const auto sent = rig_.transport.take_sent();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].client, 7U) << "to the sender alone";
  EXPECT_EQ(sent[0].envelope.event().code(), "MISSION_IMPORT_REJECTED");
  EXPECT_EQ(sent[0].envelope.event().message(), "mission file format unspecified");
  wards_.requests.dispatch_command(arm_command("c1", "w"));
  EXPECT_EQ(rig_.observed().front().message(), CommandExecutor::kLinkDown) << "not busy";
}

TEST_F(StartedWardServiceTest, PublishesEveryWardInIdOrderEveryTick) {
  ASSERT_TRUE(wards_.registry.add_ward({"b", "udp://:1", 0, {}, ""}));
  ASSERT_TRUE(wards_.registry.add_ward({"a", "udp://:2", 0, {}, ""}));
  wards_.publisher.start(std::chrono::milliseconds(20));
  ASSERT_TRUE(wait_for([&] { return rig_.broadcasts(v1::Envelope::kWardState).size() >= 6; }));

  const auto states = rig_.broadcasts(v1::Envelope::kWardState);
  for (std::size_t i = 0; i + 1 < states.size(); i += 2) {
    EXPECT_EQ(states[i].ward_state().ward_id(), "a");
    EXPECT_EQ(states[i + 1].ward_state().ward_id(), "b");
  }
  // A ward whose link never came up: every sub-message present, with the "nothing known" values.
  const auto& state = states.front().ward_state();
  EXPECT_GT(state.timestamp_ms(), 0U);
  ASSERT_TRUE(state.has_position() && state.has_velocity() && state.has_battery() &&
              state.has_gps() && state.has_flight());
  EXPECT_TRUE(std::isnan(state.position().latitude_deg()));
  EXPECT_TRUE(std::isnan(state.position().altitude_rel_m()));
  EXPECT_TRUE(std::isnan(state.battery().voltage_v()));
  EXPECT_EQ(state.velocity().north_m_s(), 0.0F);
  EXPECT_EQ(state.gps().fix_type(), v1::GPS_FIX_TYPE_NO_FIX);
  EXPECT_EQ(state.flight().flight_mode(), v1::FLIGHT_MODE_UNKNOWN);
  EXPECT_FALSE(state.connected());
  EXPECT_FALSE(state.health_ok());
  EXPECT_EQ(state.tags_size(), 0);
  // Nobody uploaded a mission: no progress.
  EXPECT_TRUE(rig_.broadcasts(v1::Envelope::kMissionProgress).empty());
}

TEST_F(WardServiceTest, NothingIsPublishedWithoutWards) {
  wards_.publisher.start(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(rig_.transport.sent().empty());
}

// A ward's transfer the vehicle never answers is under way, and a subscriber holds the library's
// callback thread, when the wards go as they do on a failed start: the transfer's completion
// then runs, and is destroyed, after the ward pool, and must touch nothing of it.
TEST(WardServiceTeardown, ATransferUnderWayOutlivesTheWards) {
  const int port = test_support::free_udp_port();
  test_support::SimVehicle sim(port);
  test_support::TempDir dir;
  test_rig::FakeTransport transport;
  auto core = WardConnection::create_shared_core();
  const std::weak_ptr<veltraxon::mav::GroundStation> core_alive = core;
  auto wards = std::make_unique<WardService>(core, transport, dir.path() / "wards.yaml");
  ASSERT_EQ(wards->registry.restore_and_start(), 0U);
  ASSERT_EQ(wards->requests.handle_add_ward(add_request("w", "udp://:" + std::to_string(port), 1)).status(),
            v1::WARD_CONFIG_STATUS_ACCEPTED);
  ASSERT_TRUE(wait_for([&] { return wards->registry.is_connected("w"); }));

  // Once asked, the subscriber holds the callback thread until let go (or a generous time-out).
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool hold = false;
  bool holding = false;
  std::optional<veltraxon::mav::Telemetry> subscriber(std::in_place, core->systems().front());
  subscriber->subscribe_position([&](const veltraxon::mav::Telemetry::Position&) {
    std::unique_lock lock(gate_mutex);
    if (!hold) return;
    holding = true;
    gate_changed.notify_all();
    gate_changed.wait_for(lock, std::chrono::seconds(20), [&] { return !hold; });
    holding = false;
  });
  sim.fault("mission-silent", true);
  v1::Mission mission;
  mission.set_mission_id("m");
  mission.set_ward_id("w");
  auto& item = *mission.add_items();
  item.set_action(v1::MISSION_ACTION_WAYPOINT);
  item.mutable_position()->set_latitude_deg(47.3977);
  item.mutable_position()->set_longitude_deg(8.5456);
  item.mutable_position()->set_altitude_rel_m(5.0F);
  wards->requests.handle_mission_upload(1, mission);
  ASSERT_TRUE(sim.wait_for_rx("MISSION_COUNT", [](const test_support::SimVehicle::Json&) { return true; }));
  {
    std::unique_lock lock(gate_mutex);
    hold = true;
    ASSERT_TRUE(gate_changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding; }));
  }

  // The transfer ends as its link goes, and its completion waits behind the subscriber.
  wards.reset();
  {
    const std::lock_guard lock(gate_mutex);
    hold = false;
  }
  gate_changed.notify_all();
  subscriber.reset();
  core.reset();
  // The core goes once the transfer's completion has run and is gone.
  EXPECT_TRUE(wait_for([&] { return core_alive.expired(); }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace veltraxon::gateway
