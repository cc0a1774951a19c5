#pragma once

// Serial devices for tests of serial links, made of pseudo-terminals: the test holds the master
// side and the code under test opens the slave. Header only, for tests that link the MAVLink
// library (its codec writes the autopilot's heartbeats).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "veltraxon/mav/codec/frame.h"
#include "veltraxon/mav/codec/messages.h"

namespace veltraxon::test_support {

// A pseudo-terminal, its master side non-blocking. hang_up() (or the end of it) closes the master
// side: the slave hangs up and its device node goes, as when a USB radio is pulled out.
class Pty {
 public:
  Pty() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      hang_up();
      throw std::runtime_error("no pseudo-terminal");
    }
    slave_ = ::ptsname(master_);
  }
  ~Pty() { hang_up(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  int master() const { return master_; }
  // The device the code under test opens.
  const std::string& slave() const { return slave_; }

  void hang_up() {
    if (master_ >= 0) {
      ::close(master_);
      master_ = -1;
    }
  }

 private:
  int master_;
  std::string slave_;
};

// An autopilot (component 1 of the given system) sending a HEARTBEAT every 50 ms into a pty's
// master side while it lives; a heartbeat the pty has no room for (nobody reads the slave) is
// dropped. It must end before the pty hangs up.
class PtyAutopilot {
 public:
  PtyAutopilot(const Pty& pty, std::uint8_t system_id)
      : sender_([master = pty.master(), system_id](const std::stop_token& stop) {
          namespace codec = veltraxon::mav::codec;
          veltraxon::mav::msg::Heartbeat heartbeat;
          heartbeat.type = 2;        // a quadrotor
          heartbeat.autopilot = 12;  // PX4
          std::uint8_t sequence = 0;
          while (!stop.stop_requested()) {
            codec::FrameBuffer buffer{};
            const auto n = codec::write_frame(heartbeat, {sequence++, system_id, 1}, buffer);
            if (::write(master, buffer.data(), n) < 0 && errno != EAGAIN) {
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        }) {}

 private:
  std::jthread sender_;
};

}  // namespace veltraxon::test_support
