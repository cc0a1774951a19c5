#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_transport.h"
#include "temp_dir.h"
#include "veltraxon/v1/envelope.pb.h"
#include "ward_manager.h"

namespace veltraxon::gateway::testing {

// A UDP port on 127.0.0.1 that was free a moment ago, so a started ward binds something of its own.
inline int free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if (fd < 0 || ::bind(fd, generic, length) != 0 || ::getsockname(fd, generic, &length) != 0) {
    throw std::runtime_error("no free UDP port");
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

inline std::string free_udp_url() { return "udp://127.0.0.1:" + std::to_string(free_udp_port()); }

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A ward manager over a fake transport and a ward file in a temporary folder, with a recording
// command-outcome observer installed before any ward exists.
struct WardManagerRig {
  WardManagerRig() : wards(WardManager::create(transport, ward_file())) {
    wards->set_command_outcome_observer([this](const veltraxon::v1::CommandAck& ack) {
      const std::lock_guard lock(mutex);
      outcomes.push_back(ack);
    });
  }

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

  TempDir dir;
  FakeTransport transport;
  mutable std::mutex mutex;
  std::vector<veltraxon::v1::CommandAck> outcomes;
  std::unique_ptr<WardManager> wards;  // last: goes before what it refers to
};

}  // namespace veltraxon::gateway::testing
