#include "wards/ward_state_encoder.h"

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "serialize_envelope.h"
#include "veltraxon/v1/envelope.pb.h"

namespace veltraxon::gateway {
namespace {

namespace v1 = veltraxon::v1;

// A frame reads back as the Envelope it stands for and has its very bytes, for ids whose lengths
// take one or two bytes to write, and with a message that held another ward's state before.
TEST(WardStateEncoder, MakesTheBytesOfTheWholeEnvelope) {
  WardStateEncoder encoder;
  struct Case {
    std::string ward_id;
    bool connected;
    double latitude;
  };
  for (const Case& c : {Case{"sitl-1", true, 47.397742}, Case{std::string(127, 'a'), false, NAN},
                        Case{std::string(128, 'b'), true, -33.5}, Case{"wärd ✈", false, 0.0},
                        Case{std::string(300, 'c'), true, 1.0}}) {
    SCOPED_TRACE(c.ward_id.size());
    v1::WardState& state = encoder.state();
    state.set_timestamp_ms(1'700'000'000'000);
    state.set_connected(c.connected);
    state.mutable_position()->set_latitude_deg(c.latitude);
    state.mutable_flight()->set_armed(c.connected);

    v1::Envelope expected;
    *expected.mutable_ward_state() = state;
    expected.mutable_ward_state()->set_ward_id(c.ward_id);
    const auto frame = encoder.frame(c.ward_id);
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, serialize_envelope(expected));

    v1::Envelope read;
    ASSERT_TRUE(read.ParseFromArray(frame->data(), static_cast<int>(frame->size())));
    EXPECT_EQ(read.ward_state().ward_id(), c.ward_id);
    EXPECT_EQ(read.ward_state().connected(), c.connected);
    EXPECT_EQ(read.ward_state().flight().armed(), c.connected);
  }
}

}  // namespace
}  // namespace veltraxon::gateway
