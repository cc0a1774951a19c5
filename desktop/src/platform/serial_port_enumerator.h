#pragma once

#include <string>
#include <vector>

#include "result.h"

namespace veltraxon_desktop_lib::platform {

// The machine's serial ports through udev: devices of the subsystem "tty" that sit on real
// hardware (virtual consoles and pseudo-terminals have no parent device, and the legacy 8250
// ports that the kernel always registers are left out unless a UART answers there).
class SerialPortEnumerator {
 public:
  struct Port {
    std::string device_path;
  };

  // The ports in udev's order; failure: a message.
  static Result<std::vector<Port>> enumerate();
};

}  // namespace veltraxon_desktop_lib::platform
