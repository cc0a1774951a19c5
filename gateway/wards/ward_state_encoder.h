#pragma once

#include <string_view>

#include "transport/transport.h"
#include "veltraxon/v1/telemetry.pb.h"

namespace veltraxon::gateway {

// Makes the publishing loop's WardState frames: an Envelope holding one ward's state, serialized
// once, straight into the frame that every client's queue then shares. The message is kept from
// one frame to the next, so a frame costs one allocation and no copy; the ward's id is written
// into the frame as it goes, never copied into the message. The bytes are those of the whole
// Envelope serialized the usual way (the id is the state's first field). Not thread-safe: one per
// publishing thread.
class WardStateEncoder {
 public:
  // The state of the next frame, but for its ward id: whatever was set for the last frame stays
  // unless overwritten.
  veltraxon::v1::WardState& state() { return state_; }
  // The Envelope{ward_state} of state() with `ward_id`.
  Transport::SharedFrame frame(std::string_view ward_id);

 private:
  veltraxon::v1::WardState state_;
};

}  // namespace veltraxon::gateway
