/*
 * Drives the router with serialized frames, as a transport would, and checks what comes back:
 * which envelopes were sent, to whom, in what order, and what was logged. Most tests share a
 * fixture with a fake transport that records sends, real ward and fleet managers behind it, and
 * clients of both roles. Taking the recorded sends also empties the record, so each test takes
 * them after its setup and again after each request it judges. The last part covers the snapshot a
 * new client gets and a transport whose sends throw.
 */
#include "app/inbound_router.h"

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/connect_snapshot.h"
#include "app/id_limit.h"
#include "fleet/fleet_manager.h"
#include "herald/herald_ward_manager.h"
#include "log_capture.h"
#include "transport/client_warning_limit.h"
#include "wards/ward_service_rig.h"

namespace veltraxon::gateway {
namespace {

namespace v1 = veltraxon::v1;
using test_rig::LogCapture;
using test_rig::WardServiceRig;
using test_rig::free_udp_url;
using spdlog::level::err;
using spdlog::level::warn;
using Role = Transport::ClientRole;

// These numbers appear in the expected log lines, as in "client 1" or "viewer client 3".
constexpr Transport::ClientId kOperator = 1;
constexpr Transport::ClientId kOtherOperator = 2;
constexpr Transport::ClientId kViewer = 3;

// Goes through real serialization, so the router has to parse what it gets just as it would from a
// network client.
Transport::Frame frame_of(const v1::Envelope& envelope) {
  const std::string bytes = envelope.SerializeAsString();
  return Transport::Frame(bytes.begin(), bytes.end());
}

// The router and the snapshot over the real wards and fleet manager, as start-up wires them.
class InboundRouterTest : public ::testing::Test {
 protected:
  // The callbacks are set before the clients connect, so that connecting runs the snapshot and
  // later frames reach the router. The final take drops whatever the setup sent, so a test sees
  // its own traffic alone.
  InboundRouterTest()
      : fleets_(rig_.transport, (rig_.dir.path() / "zones.db").string(),
                (rig_.dir.path() / "missions.db").string()),
        heralds_(rig_.transport, rig_.wards->requests),
        router_(rig_.transport, rig_.wards->requests, fleets_) {
    rig_.transport.on_receive(router_);
    rig_.transport.on_connect(ConnectSnapshot(rig_.wards->registry, fleets_, heralds_));
    rig_.transport.connect_client(kOperator, Role::Operator);
    rig_.transport.connect_client(kOtherOperator, Role::Operator);
    rig_.transport.connect_client(kViewer, Role::Viewer);
    rig_.wards->registry.restore_and_start();
    rig_.transport.take_sent();
  }

  std::vector<test_rig::FakeTransport::Sent> take_sent() { return rig_.transport.take_sent(); }
  void receive(Transport::ClientId client, const v1::Envelope& envelope) {
    rig_.transport.receive_from(client, frame_of(envelope));
  }

  // Declaration order matters: the members below hold on to the rig's transport and request
  // handler, so the rig must be built first and destroyed last.
  WardServiceRig rig_;
  FleetManager fleets_;
  HeraldWardManager heralds_;
  InboundRouter router_;
};


TEST_F(InboundRouterTest, FramesAboveOneMebibyteDisconnectTheSenderUnread) {
  // A fleet whose description makes the frame exactly the limit: parsed and handled.
  v1::Envelope envelope;
  envelope.mutable_create_fleet()->set_request_id("big");
  // Starts 16 bytes short because tags, length prefixes and the request id take room as well. The
  // loop then adds a byte at a time until the whole frame, not just the description, is at the
  // limit.
  envelope.mutable_create_fleet()->set_description(
      std::string(InboundRouter::kMaxFrameBytes - 16, 'd'));
  Transport::Frame frame = frame_of(envelope);
  while (frame.size() < InboundRouter::kMaxFrameBytes) {
    envelope.mutable_create_fleet()->mutable_description()->push_back('d');
    frame = frame_of(envelope);
  }
  // Stops the test if the start value already overshot the limit, since the boundary would then go
  // untested.
  ASSERT_EQ(frame.size(), InboundRouter::kMaxFrameBytes);
  LogCapture log;
  rig_.transport.receive_from(kOperator, frame);
  EXPECT_TRUE(rig_.transport.disconnected().empty());
  const auto sent = take_sent();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().envelope.fleet_ack().status(), v1::FLEET_ACK_STATUS_ACCEPTED);

  // One more byte gives 1048577, the first size refused. The frame before it was accepted, so the
  // limit itself is still allowed.
  frame.push_back(0);
  rig_.transport.receive_from(kOperator, frame);
  EXPECT_EQ(rig_.transport.disconnected(), std::vector<Transport::ClientId>{kOperator});
  EXPECT_TRUE(log.has(
      warn, "client 1 sent an oversized frame (1048577 bytes > 1048576 limit), disconnecting"));
}

TEST_F(InboundRouterTest, FramesThatDoNotParseOrGoTheWrongWayAreDropped) {
  LogCapture log;
  // Field 12 (add_ward) holding a ward_id with an invalid UTF-8 byte.
  const Transport::Frame bad_utf8{0x62, 0x03, 0x12, 0x01, 0xff};
  rig_.transport.receive_from(kOperator, bad_utf8);
  // Both bytes have the continuation bit set, so the first tag never ends and parsing fails.
  rig_.transport.receive_from(kOperator, Transport::Frame{0xff, 0xff});
  // Zero bytes are a valid message with nothing set. It parses, and is dropped later for its
  // payload kind, which is 0 when no payload is set.
  rig_.transport.receive_from(kOperator, Transport::Frame{});
  v1::Envelope state;
  // Well formed, but a kind that the gateway sends to clients. The 2 in the expected warning is
  // the field number of ward_state in the Envelope.
  state.mutable_ward_state()->set_ward_id("x");
  receive(kOperator, state);
  EXPECT_TRUE(log.has(warn, "undecodable 5 byte frame from client 1"));
  EXPECT_TRUE(log.has(warn, "undecodable 2 byte frame from client 1"));
  EXPECT_TRUE(log.has(warn, "unexpected downstream payload kind 0 from client 1"));
  EXPECT_TRUE(log.has(warn, "unexpected downstream payload kind 2 from client 1"));
  // Dropping is silent towards the client: no answer and no disconnect, in contrast to an
  // oversized frame.
  EXPECT_TRUE(take_sent().empty());
  EXPECT_TRUE(rig_.transport.disconnected().empty());
  EXPECT_FALSE(rig_.wards->registry.has_ward("\xff"));
}

// A client flooding bad frames through a transport that does not charge its clients itself: the
// router holds that client's warnings to a few a second, and nobody else's.
TEST_F(InboundRouterTest, OneClientCannotFloodTheLog) {
  LogCapture log;
  limit_client_warnings(*spdlog::default_logger());
  for (int i = 0; i < 1000; ++i) {
    rig_.transport.receive_from(kOperator, Transport::Frame{0xff});
  }
  // Sent after the flood has used up the first client's budget, and with another length, so that
  // its warning can be told apart. It must still be logged.
  rig_.transport.receive_from(kOtherOperator, Transport::Frame{0xff, 0xff});
  const auto logged = log.count(warn, "undecodable 1 byte frame from client 1");
  // The lower bound matters as well: a limit that swallowed all of the flood's warnings would hide
  // the problem.
  EXPECT_GE(logged, 1U);
  EXPECT_LE(logged, 2 * ClientWarningBudget::kPerWindow);  // the flood may straddle one second
  EXPECT_TRUE(log.has(warn, "undecodable 2 byte frame from client 2"));
}

TEST_F(InboundRouterTest, AcknowledgementsGoToEveryClientAfterTheirAnnouncements) {
  v1::Envelope add;
  add.mutable_add_ward()->set_request_id("r1");
  add.mutable_add_ward()->set_ward_id("w");
  add.mutable_add_ward()->set_connection_url(free_udp_url());
  receive(kOperator, add);
  v1::Envelope fleet;
  fleet.mutable_create_fleet()->set_request_id("r2");
  fleet.mutable_create_fleet()->set_name("alpha");
  receive(kOtherOperator, fleet);

  // Two requests from two operators give four broadcasts, each change followed by its
  // acknowledgement. A client that sees "r1" or "r2" accepted has therefore already been told what
  // changed.
  const auto sent = take_sent();
  ASSERT_EQ(sent.size(), 4U);
  for (const auto& entry : sent) EXPECT_TRUE(entry.broadcast);
  EXPECT_EQ(sent[0].envelope.event().code(), "WARD_ADDED");
  EXPECT_EQ(sent[1].envelope.ward_config_ack().request_id(), "r1");
  EXPECT_EQ(sent[1].envelope.ward_config_ack().status(), v1::WARD_CONFIG_STATUS_ACCEPTED);
  EXPECT_EQ(sent[2].envelope.fleet().name(), "alpha");
  EXPECT_EQ(sent[3].envelope.fleet_ack().request_id(), "r2");
  EXPECT_EQ(sent[3].envelope.fleet_ack().status(), v1::FLEET_ACK_STATUS_ACCEPTED);
}

// Every request kind a client can send, as a viewer sends it: each is refused "read-only session"
// with the acknowledgement or event of its kind, to the viewer alone, and nothing is done.
TEST_F(InboundRouterTest, ViewersAreRefusedEveryRequestKind) {
  // The ward exists, so a command or removal for "w" can not be refused as unknown; the viewer
  // role is the reason left.
  ASSERT_TRUE(rig_.wards->registry.add_ward({"w", "udp://:1", 0, {}, ""}));
  struct Case {
    const char* what;
    v1::Envelope request;
    v1::Envelope::PayloadCase answer;
    std::string code;  // for an event answer
  };
  std::vector<Case> cases;
  // Takes each fill as its own lambda type and runs it at once, so the table holds finished
  // requests. The code is given for event answers alone, since acknowledgements are told apart by
  // their payload kind.
  const auto add_case = [&](const char* what, auto fill, v1::Envelope::PayloadCase answer,
                            std::string code = {}) {
    Case c{what, {}, answer, std::move(code)};
    fill(c.request);
    cases.push_back(std::move(c));
  };
  add_case("command", [](v1::Envelope& e) { e.mutable_command()->set_ward_id("w"); e.mutable_command()->mutable_arm(); },
           v1::Envelope::kCommandAck);
  add_case("mission_upload", [](v1::Envelope& e) { e.mutable_mission_upload()->set_ward_id("w"); },
           v1::Envelope::kEvent, "MISSION_UPLOAD_REJECTED");
  add_case("add_ward", [](v1::Envelope& e) { e.mutable_add_ward()->set_ward_id("v"); e.mutable_add_ward()->set_connection_url("udp://:2"); },
           v1::Envelope::kWardConfigAck);
  add_case("remove_ward", [](v1::Envelope& e) { e.mutable_remove_ward()->set_ward_id("w"); },
           v1::Envelope::kWardConfigAck);
  add_case("mission_file_upload", [](v1::Envelope& e) { e.mutable_mission_file_upload()->set_ward_id("w"); },
           v1::Envelope::kEvent, "MISSION_UPLOAD_REJECTED");
  add_case("mission_download_request", [](v1::Envelope& e) { e.mutable_mission_download_request()->set_ward_id("w"); },
           v1::Envelope::kEvent, "MISSION_DOWNLOAD_REJECTED");
  add_case("create_fleet", [](v1::Envelope& e) { e.mutable_create_fleet()->set_name("a"); }, v1::Envelope::kFleetAck);
  add_case("rename_fleet", [](v1::Envelope& e) { e.mutable_rename_fleet()->set_fleet_id("f"); }, v1::Envelope::kFleetAck);
  add_case("delete_fleet", [](v1::Envelope& e) { e.mutable_delete_fleet()->set_fleet_id("f"); }, v1::Envelope::kFleetAck);
  add_case("add_ward_to_fleet", [](v1::Envelope& e) { e.mutable_add_ward_to_fleet()->set_fleet_id("f"); }, v1::Envelope::kFleetAck);
  add_case("remove_ward_from_fleet", [](v1::Envelope& e) { e.mutable_remove_ward_from_fleet()->set_fleet_id("f"); }, v1::Envelope::kFleetAck);
  add_case("create_zone", [](v1::Envelope& e) { e.mutable_create_zone()->set_name("z"); }, v1::Envelope::kZoneAck);
  add_case("update_zone", [](v1::Envelope& e) { e.mutable_update_zone()->set_zone_id("z"); }, v1::Envelope::kZoneAck);
  add_case("delete_zone", [](v1::Envelope& e) { e.mutable_delete_zone()->set_zone_id("z"); }, v1::Envelope::kZoneAck);
  add_case("create_fleet_mission", [](v1::Envelope& e) { e.mutable_create_fleet_mission()->set_fleet_id("f"); }, v1::Envelope::kFleetMissionAck);
  add_case("stop_fleet_mission", [](v1::Envelope& e) { e.mutable_stop_fleet_mission()->set_fleet_mission_id("m"); }, v1::Envelope::kFleetMissionAck);
  add_case("remove_fleet_mission", [](v1::Envelope& e) { e.mutable_remove_fleet_mission()->set_fleet_mission_id("m"); }, v1::Envelope::kFleetMissionAck);
  add_case("update_fleet_mission_routes", [](v1::Envelope& e) { e.mutable_update_fleet_mission_routes()->set_fleet_mission_id("m"); }, v1::Envelope::kFleetMissionAck);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    receive(kViewer, c.request);
    const auto sent = take_sent();
    ASSERT_FALSE(sent.empty());
    // The first envelope carries the refusal; a command gets a second one, checked in its branch
    // below.
    const auto& answer = sent.front().envelope;
    // Checks the whole answer, so that a refusal followed by a broadcast would fail too.
    for (const auto& entry : sent) {
      EXPECT_FALSE(entry.broadcast);
      EXPECT_EQ(entry.client, kViewer);
    }
    // Asserted before the fields are read: a protobuf getter for a payload that is not set returns
    // an empty default, which would make later failures misleading.
    ASSERT_EQ(answer.payload_case(), c.answer);
    std::string message;
    switch (c.answer) {
      case v1::Envelope::kCommandAck:
        EXPECT_EQ(answer.command_ack().status(), v1::COMMAND_STATUS_REJECTED);
        message = answer.command_ack().message();
        // A refused command is answered twice, by the acknowledgement and by an event, and the
        // size is asserted before the second entry is used.
        ASSERT_EQ(sent.size(), 2U);
        EXPECT_EQ(sent[1].envelope.event().code(), "COMMAND_REJECTED");
        break;
      case v1::Envelope::kEvent:
        EXPECT_EQ(answer.event().code(), c.code);
        EXPECT_EQ(answer.event().ward_id(), "w");
        message = answer.event().message();
        break;
      case v1::Envelope::kWardConfigAck:
        EXPECT_EQ(answer.ward_config_ack().status(), v1::WARD_CONFIG_STATUS_REJECTED);
        message = answer.ward_config_ack().message();
        break;
      case v1::Envelope::kFleetAck:
        EXPECT_EQ(answer.fleet_ack().status(), v1::FLEET_ACK_STATUS_REJECTED);
        message = answer.fleet_ack().message();
        break;
      case v1::Envelope::kZoneAck:
        EXPECT_EQ(answer.zone_ack().status(), v1::ZONE_ACK_STATUS_REJECTED);
        message = answer.zone_ack().message();
        break;
      case v1::Envelope::kFleetMissionAck:
        EXPECT_EQ(answer.fleet_mission_ack().status(), v1::FLEET_MISSION_ACK_STATUS_REJECTED);
        message = answer.fleet_mission_ack().message();
        break;
      // A case added with an answer kind that has no branch fails here instead of passing with its
      // status unchecked.
      default:
        FAIL();
    }
    // Each branch above leaves the refusal text in message, so the wording is compared in one
    // place for all kinds.
    EXPECT_EQ(message, "read-only session");
  }
  // The requests included removing "w" and adding "v"; the list shows that neither took effect.
  EXPECT_EQ(rig_.wards->registry.list_ward_ids(), std::vector<std::string>{"w"});
  EXPECT_TRUE(rig_.observed().empty());

  LogCapture log;
  // An empty frame names no request kind, so there is no matching refusal to send: it is logged
  // and left unanswered.
  rig_.transport.receive_from(kViewer, Transport::Frame{});
  EXPECT_TRUE(log.has(warn, "viewer client 3 sent unexpected upstream payload kind 0, ignoring"));
  EXPECT_TRUE(take_sent().empty());
}

// A refusal changes nothing and goes to the requester alone; a change goes to everybody.
TEST_F(InboundRouterTest, RefusedRequestsAreAnsweredToTheRequesterAlone) {
  struct Case {
    const char* what;
    std::function<void(v1::Envelope&)> fill;
  };
  // The requests come from an operator, so the role lets them through and the refusal has to come
  // from the handlers, for an absent value, an unknown id or too few vertices.
  const std::vector<Case> cases = {
      {"add_ward without an id", [](v1::Envelope& e) { e.mutable_add_ward()->set_request_id("q"); }},
      {"remove_ward of an unknown ward",
       [](v1::Envelope& e) { e.mutable_remove_ward()->set_ward_id("ghost"); }},
      {"rename_fleet of an unknown fleet",
       [](v1::Envelope& e) { e.mutable_rename_fleet()->set_fleet_id("ghost"); }},
      {"delete_zone of an unknown zone",
       [](v1::Envelope& e) { e.mutable_delete_zone()->set_zone_id("ghost"); }},
      {"create_zone with two vertices",
       [](v1::Envelope& e) {
         // One vertex short of the three with which the snapshot test gets a zone accepted.
         e.mutable_create_zone()->add_vertices();
         e.mutable_create_zone()->add_vertices();
       }},
      {"create_fleet_mission without plans",
       [](v1::Envelope& e) { e.mutable_create_fleet_mission()->set_request_id("q"); }},
      {"stop_fleet_mission of an unknown fleet mission",
       [](v1::Envelope& e) { e.mutable_stop_fleet_mission()->set_fleet_mission_id("ghost"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    v1::Envelope request;
    c.fill(request);
    receive(kOperator, request);
    const auto sent = take_sent();
    // Exactly one envelope: the refusal, with no announcement of a change beside it.
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_FALSE(sent[0].broadcast);
    EXPECT_EQ(sent[0].client, kOperator);
  }
}

// An id or name over the limit: refused before anything else, whoever sends it, to the sender
// alone and with the ids it repeats cut; no handler and no observer sees it.
TEST_F(InboundRouterTest, OverlongIdsAreRefusedToTheSenderBeforeAnyHandler) {
  // With a known ward and an arm action, the command's id is the one thing left to refuse it for.
  ASSERT_TRUE(rig_.wards->registry.add_ward({"w", "udp://:1", 0, {}, ""}));
  // 257 bytes, one over the limit.
  const std::string overlong(kMaxIdBytes + 1, 'c');
  v1::Envelope command;
  command.mutable_command()->set_command_id(overlong);
  command.mutable_command()->set_ward_id("w");
  command.mutable_command()->mutable_arm();
  v1::Envelope add;
  add.mutable_add_ward()->set_request_id("r");
  add.mutable_add_ward()->set_ward_id(overlong);
  add.mutable_add_ward()->set_connection_url(free_udp_url());

  LogCapture log;
  // Both roles must get the same answer. The viewer's refusal names the long id and not the
  // read-only session, which shows that the length is checked before the role.
  for (const auto client : {kOperator, kViewer}) {
    receive(client, command);
    const auto sent = take_sent();
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_FALSE(sent[0].broadcast);
    EXPECT_EQ(sent[0].client, client);
    const auto& ack = sent[0].envelope.command_ack();
    EXPECT_EQ(ack.status(), v1::COMMAND_STATUS_REJECTED);
    // The repeated id is cut to its first 256 bytes, so the answer itself keeps to the limit.
    EXPECT_EQ(ack.command_id(), overlong.substr(0, kMaxIdBytes));
    EXPECT_EQ(ack.message(), "command_id is longer than 256 bytes");
    EXPECT_EQ(sent[1].envelope.event().code(), "COMMAND_REJECTED");
  }
  // One warning for each of the two clients. The text leaves out the client's number so that both
  // lines match.
  EXPECT_EQ(log.count(warn, "sent a command whose command_id is 257 bytes long (limit 256), refusing"),
            2U);
  // The role check has its own warning for viewers; its absence shows that the request did not get
  // that far.
  EXPECT_FALSE(log.has(warn, "viewer client"));
  EXPECT_TRUE(rig_.observed().empty());

  // Here the long id is the ward's and the request id is short. Adding a ward is answered with a
  // single acknowledgement, without the extra event a command gets.
  receive(kOperator, add);
  const auto sent = take_sent();
  ASSERT_EQ(sent.size(), 1U);
  EXPECT_EQ(sent[0].envelope.ward_config_ack().message(), "ward_id is longer than 256 bytes");
  EXPECT_EQ(rig_.wards->registry.list_ward_ids(), std::vector<std::string>{"w"});
}

// A transport that fails every send and broadcast, as a broken connection layer might.
class FailingTransport final : public Transport {
 public:
  void start() override {}
  void stop() override {}
  bool is_running() const override { return true; }
  void send(ClientId, const Frame&) override { throw std::runtime_error("send failed"); }
  void broadcast(const Frame&) override { throw std::runtime_error("broadcast failed"); }
  void disconnect(ClientId) override {}
  // Everybody is an operator here, so requests pass the role check and reach a handler.
  ClientRole role(ClientId) const override { return ClientRole::Operator; }
  // The callbacks are dropped because the test calls the router and the snapshot directly.
  void on_receive(ReceiveCallback) override {}
  void on_connect(ConnectCallback) override {}
  void on_disconnect(DisconnectCallback) override {}
};

TEST(InboundRouterFailureTest, AFailingHandlerIsLoggedAndServingGoesOn) {
  test_support::TempDir dir;
  // Declared before the objects that are given a reference to it, so it outlives them.
  FailingTransport transport;
  FleetManager fleets(transport, (dir.path() / "z.db").string(), (dir.path() / "m.db").string());
  WardService wards(transport, dir.path() / "fleet_state.yaml");
  HeraldWardManager heralds(transport, wards.requests);
  // The folder is new, so there is no ward to restore.
  ASSERT_EQ(wards.registry.restore_and_start(), 0U);
  // Gives the snapshot something to send. With nothing known it sends nothing, and the failure
  // below would not happen.
  ASSERT_TRUE(wards.registry.add_ward({"w", "udp://:1", 0, {}, ""}));
  const InboundRouter router(transport, wards.requests, fleets);
  const ConnectSnapshot snapshot(wards.registry, fleets, heralds);

  LogCapture log;
  v1::Envelope command;
  command.mutable_command()->set_ward_id("nope");
  command.mutable_command()->mutable_arm();
  // Called without a try block: an exception that got out of the router would fail the test, and
  // the snapshot call after it would not run.
  router(9, frame_of(command));
  snapshot(9);
  // The refusal of a command for an unknown ward goes to its sender alone.
  EXPECT_TRUE(log.has(err, "handling a frame from client 9 failed: send failed"));
  EXPECT_TRUE(log.has(err, "snapshot for client 9 failed: send failed"));
}

TEST_F(InboundRouterTest, TheSnapshotGoesToTheNewClientOnlyInItsOrder) {
  // Nothing known yet: nothing sent.
  rig_.transport.connect_client(10, Role::Viewer);
  EXPECT_TRUE(take_sent().empty());

  // Added as "b" then "a", while the snapshot is expected to list "a" first: the order is by id,
  // not by insertion.
  ASSERT_TRUE(rig_.wards->registry.add_ward({"b", "udp://:1", 7, v1::WARD_CLASS_GROUND, ""}));
  ASSERT_TRUE(rig_.wards->registry.add_ward({"a", "udp://:2", 8, v1::WARD_CLASS_VTOL, ""}));
  v1::CreateFleet fleet;
  fleet.set_name("alpha");
  ASSERT_EQ(fleets_.zones.handle_create_fleet(fleet).status(), v1::FLEET_ACK_STATUS_ACCEPTED);
  v1::CreateZone zone;
  zone.set_name("zone");
  for (int i = 0; i < 3; ++i) {
    auto* vertex = zone.add_vertices();
    // The corners are (47.0, 8.0), (47.01, 8.0) and (47.0, 8.01), a proper triangle, so the zone
    // is accepted.
    vertex->set_latitude_deg(47.0 + (i == 1 ? 0.01 : 0.0));
    vertex->set_longitude_deg(8.0 + (i == 2 ? 0.01 : 0.0));
  }
  ASSERT_EQ(fleets_.zones.handle_create_zone(zone).status(), v1::ZONE_ACK_STATUS_ACCEPTED);
  herald::v0::Herald report;
  // This entity turns up in the snapshot as a ward_info like the others, but after the zones,
  // apart from the configured wards.
  report.set_entity_id("tracker-1");
  ASSERT_EQ(heralds_.ingest(report), IngestResult::Accepted);
  // Drops what the setup itself sent, so that the next take holds the snapshot alone.
  take_sent();

  rig_.transport.connect_client(11, Role::Viewer);
  const auto sent = take_sent();
  std::vector<std::string> order;
  for (const auto& entry : sent) {
    EXPECT_FALSE(entry.broadcast);
    EXPECT_EQ(entry.client, 11U);
    const auto& e = entry.envelope;
    // Writes each envelope as kind and name, so that one comparison checks content, order and
    // count together. An unexpected kind becomes "other" and breaks the match.
    order.push_back(e.has_ward_info() ? "ward_info:" + e.ward_info().ward_id()
                    : e.has_fleet()   ? "fleet:" + e.fleet().name()
                    : e.has_zone()    ? "zone:" + e.zone().name()
                                      : "other");
  }
  EXPECT_EQ(order, (std::vector<std::string>{"ward_info:a", "ward_info:b", "fleet:alpha",
                                             "zone:zone", "ward_info:tracker-1"}));
  // A ward without a bound vehicle: only its id and class.
  const auto& info = sent[0].envelope.ward_info();
  EXPECT_EQ(info.ward_class(), v1::WARD_CLASS_VTOL);
  EXPECT_EQ(info.mavlink_system_id(), 0U);
  EXPECT_TRUE(info.autopilot().empty());
  EXPECT_TRUE(info.firmware_version().empty());
  EXPECT_EQ(info.origin(), v1::WARD_ORIGIN_UNSPECIFIED);
}

}  // namespace
}  // namespace veltraxon::gateway
