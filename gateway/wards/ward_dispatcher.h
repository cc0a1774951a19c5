#pragma once

#include <optional>
#include <string>

#include "veltraxon/v1/command.pb.h"

namespace veltraxon::gateway {

// What the fleet manager and Herald ingest need of the wards. WardRequests implements it;
// tests put a scripted fake behind it.
class WardDispatcher {
 public:
  virtual ~WardDispatcher() = default;

  // Every outcome travels as acknowledgements; see WardRequests.
  virtual void dispatch_command(const veltraxon::v1::Command& command) = 0;

  // Empty when the upload was queued, otherwise the refusal text.
  virtual std::optional<std::string> dispatch_mission_upload_and_start(
      const veltraxon::v1::Mission& mission) = 0;

  virtual bool has_ward(const std::string& ward_id) const = 0;

 protected:
  WardDispatcher() = default;
  WardDispatcher(const WardDispatcher&) = default;
  WardDispatcher& operator=(const WardDispatcher&) = default;
};

}  // namespace veltraxon::gateway
