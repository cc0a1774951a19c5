/*
 * Turns an Envelope into bytes through one helper that sizes the caller's vector and writes in
 * place, so the shared form needs no second copy.
 */
#include "serialize_envelope.h"

#include <limits>

#include <spdlog/spdlog.h>

namespace veltraxon::gateway {

namespace {

void serialize_into(const veltraxon::v1::Envelope& envelope, std::vector<std::uint8_t>& bytes) {
  const std::size_t size = envelope.ByteSizeLong();
  bytes.resize(size);
  // SerializeToArray takes an int, so the size is checked before the cast; short-circuiting keeps
  // a larger one from reaching it.
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !envelope.SerializeToArray(bytes.data(), static_cast<int>(size))) {
    spdlog::error("failed to serialize an Envelope of {} bytes", size);
    // Leaves no half-written frame behind.
    bytes.clear();
  }
}

}  // namespace

std::vector<std::uint8_t> serialize_envelope(const veltraxon::v1::Envelope& envelope) {
  std::vector<std::uint8_t> bytes;
  serialize_into(envelope, bytes);
  return bytes;
}

std::shared_ptr<const std::vector<std::uint8_t>> serialize_shared(const veltraxon::v1::Envelope& envelope) {
  auto bytes = std::make_shared<std::vector<std::uint8_t>>();
  serialize_into(envelope, *bytes);
  return bytes;
}

}  // namespace veltraxon::gateway
