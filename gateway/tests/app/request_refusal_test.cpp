// The refusals a viewer session gets, one per kind of request, as the router sends them to that
// session alone, and the ids they repeat cut to the limit. That no handler and no observer sees a
// refused request is shown through the router (inbound_router_test).
#include "app/request_refusal.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fake_transport.h"
#include "log_capture.h"

namespace veltraxon::gateway {
namespace {

namespace v1 = veltraxon::v1;
using test_rig::FakeTransport;
using test_rig::LogCapture;
using spdlog::level::warn;

TEST(ViewerRefusal, WardRequestsAreRefusedWithTheirAcknowledgementsAndEvents) {
  FakeTransport transport;
  v1::Envelope command;
  command.mutable_command()->set_command_id("c1");
  command.mutable_command()->set_ward_id("w");
  command.mutable_command()->mutable_arm();
  v1::Envelope remove;
  remove.mutable_remove_ward()->set_request_id("r2");
  remove.mutable_remove_ward()->set_ward_id("w");
  v1::Envelope download;
  download.mutable_mission_download_request()->set_ward_id("w");
  LogCapture log;
  refuse_viewer_request(transport, 7, command);
  refuse_viewer_request(transport, 7, remove);
  refuse_viewer_request(transport, 7, download);
  refuse_viewer_request(transport, 7, v1::Envelope());

  const auto sent = transport.sent();
  ASSERT_EQ(sent.size(), 4U);
  for (const auto& entry : sent) {
    EXPECT_FALSE(entry.broadcast);
    EXPECT_EQ(entry.client, 7U);
  }
  EXPECT_EQ(sent[0].envelope.command_ack().status(), v1::COMMAND_STATUS_REJECTED);
  EXPECT_EQ(sent[0].envelope.command_ack().message(), "read-only session");
  EXPECT_EQ(sent[1].envelope.event().code(), "COMMAND_REJECTED");
  EXPECT_EQ(sent[2].envelope.ward_config_ack().request_id(), "r2");
  EXPECT_EQ(sent[2].envelope.ward_config_ack().status(), v1::WARD_CONFIG_STATUS_REJECTED);
  EXPECT_EQ(sent[3].envelope.event().code(), "MISSION_DOWNLOAD_REJECTED");
  EXPECT_EQ(sent[3].envelope.event().message(), "read-only session");
  EXPECT_TRUE(log.has(warn, "viewer client 7 attempted command 'c1' on ward_id 'w', rejecting"));
  EXPECT_TRUE(log.has(warn, "viewer client 7 sent unexpected upstream payload kind 0, ignoring"));
}

TEST(ViewerRefusal, FleetZoneAndFleetMissionRequestsAreRejectedToTheViewerWithTheirIds) {
  FakeTransport transport;
  struct Case {
    std::function<void(v1::Envelope&)> fill;
    std::string log_line;
    int ack_case;
    std::string object_id;  // the id copied into the ack, empty for the creates
  };
  const std::vector<Case> table{
      {[](auto& e) { e.mutable_create_fleet()->set_request_id("q"); },
       "viewer client 7 attempted create_fleet, rejecting", v1::Envelope::kFleetAck, ""},
      {[](auto& e) {
         e.mutable_rename_fleet()->set_request_id("q");
         e.mutable_rename_fleet()->set_fleet_id("f1");
       },
       "viewer client 7 attempted rename_fleet 'f1', rejecting", v1::Envelope::kFleetAck, "f1"},
      {[](auto& e) {
         e.mutable_delete_fleet()->set_request_id("q");
         e.mutable_delete_fleet()->set_fleet_id("f1");
       },
       "viewer client 7 attempted delete_fleet 'f1', rejecting", v1::Envelope::kFleetAck, "f1"},
      {[](auto& e) {
         e.mutable_add_ward_to_fleet()->set_request_id("q");
         e.mutable_add_ward_to_fleet()->set_fleet_id("f1");
       },
       "viewer client 7 attempted add_ward_to_fleet 'f1', rejecting", v1::Envelope::kFleetAck, "f1"},
      {[](auto& e) {
         e.mutable_remove_ward_from_fleet()->set_request_id("q");
         e.mutable_remove_ward_from_fleet()->set_fleet_id("f1");
       },
       "viewer client 7 attempted remove_ward_from_fleet 'f1', rejecting", v1::Envelope::kFleetAck,
       "f1"},
      {[](auto& e) { e.mutable_create_zone()->set_request_id("q"); },
       "viewer client 7 attempted create_zone, rejecting", v1::Envelope::kZoneAck, ""},
      {[](auto& e) {
         e.mutable_update_zone()->set_request_id("q");
         e.mutable_update_zone()->set_zone_id("z1");
       },
       "viewer client 7 attempted update_zone 'z1', rejecting", v1::Envelope::kZoneAck, "z1"},
      {[](auto& e) {
         e.mutable_delete_zone()->set_request_id("q");
         e.mutable_delete_zone()->set_zone_id("z1");
       },
       "viewer client 7 attempted delete_zone 'z1', rejecting", v1::Envelope::kZoneAck, "z1"},
      {[](auto& e) { e.mutable_create_fleet_mission()->set_request_id("q"); },
       "viewer client 7 attempted create_fleet_mission, rejecting", v1::Envelope::kFleetMissionAck,
       ""},
      {[](auto& e) {
         e.mutable_stop_fleet_mission()->set_request_id("q");
         e.mutable_stop_fleet_mission()->set_fleet_mission_id("m1");
       },
       "viewer client 7 attempted stop_fleet_mission 'm1', rejecting",
       v1::Envelope::kFleetMissionAck, "m1"},
      {[](auto& e) {
         e.mutable_remove_fleet_mission()->set_request_id("q");
         e.mutable_remove_fleet_mission()->set_fleet_mission_id("m1");
       },
       "viewer client 7 attempted remove_fleet_mission 'm1', rejecting",
       v1::Envelope::kFleetMissionAck, "m1"},
      {[](auto& e) {
         e.mutable_update_fleet_mission_routes()->set_request_id("q");
         e.mutable_update_fleet_mission_routes()->set_fleet_mission_id("m1");
       },
       "viewer client 7 attempted update_fleet_mission_routes 'm1', rejecting",
       v1::Envelope::kFleetMissionAck, "m1"},
  };
  for (const auto& c : table) {
    LogCapture log;
    v1::Envelope envelope;
    c.fill(envelope);
    refuse_viewer_request(transport, 7, envelope);
    EXPECT_TRUE(log.contains("warning " + c.log_line)) << c.log_line;
    const auto sent = transport.take_sent();
    ASSERT_EQ(sent.size(), 1U) << c.log_line;
    EXPECT_FALSE(sent[0].broadcast);
    EXPECT_EQ(sent[0].client, 7U);
    const auto& answer = sent[0].envelope;
    ASSERT_EQ(static_cast<int>(answer.payload_case()), c.ack_case) << c.log_line;
    switch (answer.payload_case()) {
      case v1::Envelope::kFleetAck:
        EXPECT_EQ(answer.fleet_ack().request_id(), "q");
        EXPECT_EQ(answer.fleet_ack().status(), v1::FLEET_ACK_STATUS_REJECTED);
        EXPECT_EQ(answer.fleet_ack().message(), "read-only session");
        EXPECT_EQ(answer.fleet_ack().fleet_id(), c.object_id);
        break;
      case v1::Envelope::kZoneAck:
        EXPECT_EQ(answer.zone_ack().request_id(), "q");
        EXPECT_EQ(answer.zone_ack().status(), v1::ZONE_ACK_STATUS_REJECTED);
        EXPECT_EQ(answer.zone_ack().message(), "read-only session");
        EXPECT_EQ(answer.zone_ack().zone_id(), c.object_id);
        break;
      default:
        EXPECT_EQ(answer.fleet_mission_ack().request_id(), "q");
        EXPECT_EQ(answer.fleet_mission_ack().status(), v1::FLEET_MISSION_ACK_STATUS_REJECTED);
        EXPECT_EQ(answer.fleet_mission_ack().message(), "read-only session");
        EXPECT_EQ(answer.fleet_mission_ack().fleet_mission_id(), c.object_id);
    }
  }
}

// The ids a refusal repeats are cut to the limit, never inside a character, whatever carries them.
TEST(RequestRefusal, RepeatedIdsAreCutToTheLimit) {
  FakeTransport transport;
  // 255 bytes, then a character of three: the cut falls inside it and goes back to its start.
  const std::string id = std::string(255, 'a') + "\xE2\x82\xAC" + std::string(1000, 'b');
  const std::string cut(255, 'a');
  v1::Envelope command;
  command.mutable_command()->set_command_id(id);
  command.mutable_command()->set_ward_id(id);
  v1::Envelope mission;
  mission.mutable_mission_upload()->set_ward_id(id);
  v1::Envelope rename;
  rename.mutable_rename_fleet()->set_request_id(id);
  rename.mutable_rename_fleet()->set_fleet_id(std::string(256, 'f'));
  for (const auto* request : {&command, &mission, &rename}) {
    EXPECT_TRUE(refuse_request(transport, 4, *request, "too long"));
  }
  EXPECT_FALSE(refuse_request(transport, 4, v1::Envelope(), "too long"));

  const auto sent = transport.sent();
  ASSERT_EQ(sent.size(), 4U);
  EXPECT_EQ(sent[0].envelope.command_ack().command_id(), cut);
  EXPECT_EQ(sent[0].envelope.command_ack().ward_id(), cut);
  EXPECT_EQ(sent[0].envelope.command_ack().message(), "too long");
  EXPECT_EQ(sent[1].envelope.event().ward_id(), cut);
  EXPECT_EQ(sent[1].envelope.event().code(), "COMMAND_REJECTED");
  EXPECT_EQ(sent[2].envelope.event().ward_id(), cut);
  EXPECT_EQ(sent[2].envelope.event().code(), "MISSION_UPLOAD_REJECTED");
  EXPECT_EQ(sent[3].envelope.fleet_ack().request_id(), cut);
  EXPECT_EQ(sent[3].envelope.fleet_ack().fleet_id(), std::string(256, 'f'));
}

}  // namespace
}  // namespace veltraxon::gateway
