#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fake_transport.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "veltraxon/v1/envelope.pb.h"
#include "wards/ward_service.h"

namespace veltraxon::gateway::test_rig {

// A UDP URL on a port of its own, so a started ward binds something of its own.
inline std::string free_udp_url() {
  return "udp://127.0.0.1:" + std::to_string(test_support::free_udp_port());
}

// The wards over a fake transport and a ward file in a temporary folder, with a recording
// command-outcome observer.
struct WardServiceRig {
  WardServiceRig()
      : wards(std::make_unique<WardService>(
            transport, ward_file(), [this](const veltraxon::v1::CommandAck& ack) {
              const std::lock_guard lock(mutex);
              outcomes.push_back(ack);
            })) {}

  std::filesystem::path ward_file() const { return dir.path() / "fleet_state.yaml"; }

  std::vector<veltraxon::v1::CommandAck> observed() const {
    const std::lock_guard lock(mutex);
    return outcomes;
  }

  // Broadcast envelopes of one payload case, in order.
  std::vector<veltraxon::v1::Envelope> broadcasts(veltraxon::v1::Envelope::PayloadCase kind) const {
    std::vector<veltraxon::v1::Envelope> found;
    for (const auto& sent : transport.sent()) {
      if (sent.broadcast && sent.envelope.payload_case() == kind) found.push_back(sent.envelope);
    }
    return found;
  }

  test_support::TempDir dir;
  FakeTransport transport;
  mutable std::mutex mutex;
  std::vector<veltraxon::v1::CommandAck> outcomes;
  std::unique_ptr<WardService> wards;  // last: goes before what it refers to
};

}  // namespace veltraxon::gateway::test_rig
