/*
 * Finds overlong ids by walking the payload through protobuf reflection, so a new message in the
 * schema is covered without a change here. The cut serves answers that must repeat such an id.
 */
#include "id_limit.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

namespace veltraxon::gateway {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// The missing underscore before "name" is deliberate in effect: a field called just "name" matches
// too.
bool is_id_or_name(std::string_view field_name) {
  return field_name.ends_with("_id") || field_name.ends_with("name");
}

// Depth first, in field order. The prefix carries the path: the third plan is searched with
// "ward_plans[2].", and its ward_id is reported as "ward_plans[2].ward_id".
std::optional<OverlongId> find_in(const Message& message, const std::string& prefix) {
  const auto* descriptor = message.GetDescriptor();
  const auto* reflection = message.GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const FieldDescriptor* field = descriptor->field(i);
    const std::string name = prefix + field->name();
    if (field->type() == FieldDescriptor::TYPE_STRING && !field->is_repeated() &&
        is_id_or_name(field->name())) {
      // The returned reference may point into scratch, which therefore has to live as long as
      // text.
      std::string scratch;
      const std::string& text = reflection->GetStringReference(message, field, &scratch);
      if (text.size() > kMaxIdBytes) {
        return OverlongId{name, text.size()};
      }
    } else if (field->type() == FieldDescriptor::TYPE_MESSAGE && field->is_repeated()) {
      for (int j = 0; j < reflection->FieldSize(message, field); ++j) {
        const std::string element = name + "[" + std::to_string(j) + "].";
        if (auto found = find_in(reflection->GetRepeatedMessage(message, field, j), element)) {
          return found;
        }
      }
    } else if (field->type() == FieldDescriptor::TYPE_MESSAGE && reflection->HasField(message, field)) {
      if (auto found = find_in(reflection->GetMessage(message, field), name + ".")) {
        return found;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<OverlongId> find_overlong_id(const veltraxon::v1::Envelope& envelope) {
  if (envelope.payload_case() == veltraxon::v1::Envelope::PAYLOAD_NOT_SET) {
    return std::nullopt;
  }
  // The payload case equals the field number of the member that is set.
  const auto* field = envelope.GetDescriptor()->FindFieldByNumber(envelope.payload_case());
  return find_in(envelope.GetReflection()->GetMessage(envelope, field), "");
}

std::string cut_to_id_limit(std::string_view text) {
  if (text.size() <= kMaxIdBytes) {
    return std::string(text);
  }
  // Longer text makes text[256] readable. If a three-byte character starts at byte 255, text[256]
  // continues it, end drops to 255, and 255 bytes remain.
  std::size_t end = kMaxIdBytes;
  // Back to the first byte of the character that the limit would split (10xxxxxx continues one).
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
    --end;
  }
  return std::string(text.substr(0, end));
}

}  // namespace veltraxon::gateway
