/*
 * Converts the platform layer's serial port records to the page's form, keeping just the device
 * path, and passes an enumeration error on as it is.
 */
#include "mavlink/ports.h"

#include <nlohmann/json.hpp>

#include "platform/serial_port_enumerator.h"

namespace veltraxon_desktop_lib::mavlink::ports {

void to_json(nlohmann::json& json, const SerialPortInfo& port) { json = nlohmann::json{{"name", port.name}}; }

Result<std::vector<SerialPortInfo>> list_serial_ports() {
  auto found = platform::SerialPortEnumerator::enumerate();
  if (!found.ok()) return Result<std::vector<SerialPortInfo>>::failure(found.error());
  std::vector<SerialPortInfo> ports;
  // Paths are moved out of `found`, so its ports must not be read after this loop.
  for (auto& port : std::move(found).value()) ports.push_back(SerialPortInfo{std::move(port.device_path)});
  return Result<std::vector<SerialPortInfo>>::success(std::move(ports));
}

}  // namespace veltraxon_desktop_lib::mavlink::ports
