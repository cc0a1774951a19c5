#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "result.h"

namespace veltraxon_desktop_lib::mavlink::ports {

// One serial port offered to the page; its JSON form is {"name": device path}.
struct SerialPortInfo {
  std::string name;
};

void to_json(nlohmann::json& json, const SerialPortInfo& port);

// The page command list_serial_ports: the machine's serial ports by device path, in the order the
// enumeration reports them; failure: the enumeration's message.
Result<std::vector<SerialPortInfo>> list_serial_ports();

}  // namespace veltraxon_desktop_lib::mavlink::ports
