/*
 * Writes a protobuf Envelope by hand around one WardState: it sizes the parts from the inside out,
 * allocates once, then writes tag, length and content front to back. The state message outlives
 * each frame, while the id is passed in separately.
 */
#include "ward_state_encoder.h"

#include <cstdint>
#include <limits>
#include <memory>

#include <google/protobuf/io/coded_stream.h>
#include <spdlog/spdlog.h>

#include "veltraxon/v1/envelope.pb.h"

namespace veltraxon::gateway {

namespace {

using google::protobuf::io::CodedOutputStream;

constexpr std::uint32_t kLengthDelimited = 2;

// Field 1, for example, gives (1 << 3) | 2 = 10.
constexpr std::uint32_t length_delimited_tag(int field_number) {
  return (static_cast<std::uint32_t>(field_number) << 3U) | kLengthDelimited;
}

// The size of a length-delimited field holding `length` bytes.
std::size_t field_size(std::uint32_t tag, std::size_t length) {
  return CodedOutputStream::VarintSize32(tag) +
         CodedOutputStream::VarintSize32(static_cast<std::uint32_t>(length)) + length;
}

std::uint8_t* write_header(std::uint32_t tag, std::size_t length, std::uint8_t* out) {
  out = CodedOutputStream::WriteVarint32ToArray(tag, out);
  return CodedOutputStream::WriteVarint32ToArray(static_cast<std::uint32_t>(length), out);
}

}  // namespace

Transport::SharedFrame WardStateEncoder::frame(std::string_view ward_id) {
  constexpr std::uint32_t kStateTag = length_delimited_tag(veltraxon::v1::Envelope::kWardStateFieldNumber);
  constexpr std::uint32_t kIdTag = length_delimited_tag(veltraxon::v1::WardState::kWardIdFieldNumber);
  // An id left in the message would be counted in the size and written a second time.
  state_.clear_ward_id();
  // This call also caches the sizes of the sub-messages, which the serialization at the end relies
  // on: the state must not change in between.
  const std::size_t rest = state_.ByteSizeLong();
  // An empty string is left out, as proto3 leaves it out.
  const std::size_t id = ward_id.empty() ? 0 : field_size(kIdTag, ward_id.size());
  const std::size_t inner = id + rest;
  // Half the int range leaves room for the headers and keeps the narrowing casts lossless. The
  // caller gets an empty frame, not a null one.
  if (inner > static_cast<std::size_t>(std::numeric_limits<int>::max() / 2)) {
    spdlog::error("failed to serialize a WardState of {} bytes", inner);
    return std::make_shared<const Transport::Frame>();
  }
  // With one-byte tags, a 2-byte id and 50 other bytes: id 1 + 1 + 2 = 4, inner 54, frame 1 + 1 +
  // 54 = 56.
  auto bytes = std::make_shared<Transport::Frame>(field_size(kStateTag, inner));
  std::uint8_t* out = write_header(kStateTag, inner, bytes->data());
  if (!ward_id.empty()) {
    out = write_header(kIdTag, ward_id.size(), out);
    out = CodedOutputStream::WriteRawToArray(ward_id.data(), static_cast<int>(ward_id.size()), out);
  }
  state_.SerializeWithCachedSizesToArray(out);
  return bytes;
}

}  // namespace veltraxon::gateway
