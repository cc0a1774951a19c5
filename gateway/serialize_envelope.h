#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "veltraxon/v1/envelope.pb.h"

namespace veltraxon::gateway {

// The bytes of one client frame. Empty (and an error line) when serialization fails; callers send
// whatever comes back, and an empty frame reads as an Envelope without payload.
std::vector<std::uint8_t> serialize_envelope(const veltraxon::v1::Envelope& envelope);

// The same, serialized straight into a frame that many clients' queues can share.
std::shared_ptr<const std::vector<std::uint8_t>> serialize_shared(const veltraxon::v1::Envelope& envelope);

}  // namespace veltraxon::gateway
