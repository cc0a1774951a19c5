#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fleet/fleet_missions.h"
#include "serialize_envelope.h"
#include "transport/transport.h"
#include "wards/ward_dispatcher.h"

namespace veltraxon::gateway::test_rig {

// The ward layer as the fleet manager sees it, scripted per ward. It sends what the real ward
// manager sends (command acknowledgements, upload-rejection events) through the transport, and
// reports outcomes to the fleet manager on the calling thread where the real one would.
class ScriptedWardDispatcher final : public WardDispatcher {
 public:
  enum class Upload {
    Queue,          // accepted; the outcome comes later through finish_upload
    Refuse,         // refused with the ward's text
    SucceedAtOnce,  // accepted, and the successful outcome is reported before the call returns
    FailAtOnce,     // accepted, and a failed outcome is reported before the call returns
  };
  enum class Command {
    Queue,          // ACCEPTED "queued"; the outcome comes later through finish_command
    RefuseAtOnce,   // REJECTED with the ward's text before the call returns
    SucceedAtOnce,  // ACCEPTED, then SUCCESS, both before the call returns
  };

  ScriptedWardDispatcher(Transport& transport, FleetMissions& missions)
      : transport_(transport), missions_(missions) {}

  void script_upload(const std::string& ward_id, Upload upload, std::string text = {}) {
    uploads_[ward_id] = {upload, std::move(text)};
  }
  void script_command(const std::string& ward_id, Command command, std::string text = {}) {
    commands_[ward_id] = {command, std::move(text)};
  }

  void dispatch_command(const veltraxon::v1::Command& command) override {
    commands_sent_.push_back(command);
    const auto it = commands_.find(command.ward_id());
    const auto script = it == commands_.end() ? CommandScript{} : it->second;
    switch (script.kind) {
      case Command::RefuseAtOnce:
        acknowledge(command.command_id(), veltraxon::v1::COMMAND_STATUS_REJECTED, script.text);
        return;
      case Command::Queue:
        acknowledge(command.command_id(), veltraxon::v1::COMMAND_STATUS_ACCEPTED, "queued");
        return;
      case Command::SucceedAtOnce:
        acknowledge(command.command_id(), veltraxon::v1::COMMAND_STATUS_ACCEPTED, "queued");
        acknowledge(command.command_id(), veltraxon::v1::COMMAND_STATUS_SUCCESS, "");
        return;
    }
  }

  std::optional<std::string> dispatch_mission_upload_and_start(
      const veltraxon::v1::Mission& mission) override {
    missions_sent_.push_back(mission);
    const auto it = uploads_.find(mission.ward_id());
    const auto script = it == uploads_.end() ? UploadScript{} : it->second;
    switch (script.kind) {
      case Upload::Refuse: {
        veltraxon::v1::Envelope envelope;
        envelope.mutable_event()->set_ward_id(mission.ward_id());
        envelope.mutable_event()->set_code("MISSION_UPLOAD_REJECTED");
        envelope.mutable_event()->set_message(script.text);
        transport_.broadcast(serialize_envelope(envelope));
        return script.text;
      }
      case Upload::Queue:
        return std::nullopt;
      case Upload::SucceedAtOnce:
        missions_.handle_mission_upload_outcome(mission.ward_id(), mission.mission_id(), true, "");
        return std::nullopt;
      case Upload::FailAtOnce:
        missions_.handle_mission_upload_outcome(mission.ward_id(), mission.mission_id(), false,
                                               script.text);
        return std::nullopt;
    }
    return std::nullopt;
  }

  bool has_ward(const std::string& ward_id) const override {
    return uploads_.contains(ward_id) || commands_.contains(ward_id);
  }

  // A queued command or upload finishes (on "the ward's thread", here the test's).
  void finish_command(const std::string& command_id, veltraxon::v1::CommandStatus status,
                      const std::string& message = {}) {
    acknowledge(command_id, status, message);
  }
  void finish_upload(const veltraxon::v1::Mission& mission, bool ok, const std::string& message = {}) {
    missions_.handle_mission_upload_outcome(mission.ward_id(), mission.mission_id(), ok, message);
  }

  const std::vector<veltraxon::v1::Command>& commands_sent() const { return commands_sent_; }
  const std::vector<veltraxon::v1::Mission>& missions_sent() const { return missions_sent_; }
  const veltraxon::v1::Mission& last_mission_for(const std::string& ward_id) const {
    for (auto it = missions_sent_.rbegin(); it != missions_sent_.rend(); ++it) {
      if (it->ward_id() == ward_id) return *it;
    }
    throw std::out_of_range("no mission for " + ward_id);
  }
  const veltraxon::v1::Command& last_command_for(const std::string& ward_id) const {
    for (auto it = commands_sent_.rbegin(); it != commands_sent_.rend(); ++it) {
      if (it->ward_id() == ward_id) return *it;
    }
    throw std::out_of_range("no command for " + ward_id);
  }

 private:
  struct UploadScript {
    Upload kind = Upload::Queue;
    std::string text;
  };
  struct CommandScript {
    Command kind = Command::Queue;
    std::string text;
  };

  // As the ward layer does: broadcast the acknowledgement, then tell the observer.
  void acknowledge(const std::string& command_id, veltraxon::v1::CommandStatus status,
                   const std::string& message) {
    veltraxon::v1::Envelope envelope;
    auto* ack = envelope.mutable_command_ack();
    ack->set_command_id(command_id);
    ack->set_status(status);
    ack->set_message(message);
    transport_.broadcast(serialize_envelope(envelope));
    missions_.handle_command_outcome(*ack);
  }

  Transport& transport_;
  FleetMissions& missions_;
  std::map<std::string, UploadScript> uploads_;
  std::map<std::string, CommandScript> commands_;
  std::vector<veltraxon::v1::Command> commands_sent_;
  std::vector<veltraxon::v1::Mission> missions_sent_;
};

}  // namespace veltraxon::gateway::test_rig
