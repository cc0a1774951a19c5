#include "serialize_envelope.h"

#include <limits>

#include <spdlog/spdlog.h>

namespace veltraxon::gateway {

std::vector<std::uint8_t> serialize_envelope(const veltraxon::v1::Envelope& envelope) {
  const std::size_t size = envelope.ByteSizeLong();
  std::vector<std::uint8_t> bytes(size);
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !envelope.SerializeToArray(bytes.data(), static_cast<int>(size))) {
    spdlog::error("failed to serialize an Envelope of {} bytes", size);
    bytes.clear();
  }
  return bytes;
}

}  // namespace veltraxon::gateway
