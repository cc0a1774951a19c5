#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "veltraxon/v1/envelope.pb.h"

namespace veltraxon::gateway {

// The longest id or name a client may send. Every answer, event and log line about a request
// repeats its ids, to every client for many of them: a request with a longer one is refused before
// it is handled, so that no client can make the gateway repeat a large text to the others.
inline constexpr std::size_t kMaxIdBytes = 256;

// An id or name of a request that is over kMaxIdBytes.
struct OverlongId {
  std::string field;  // as in the schema, with its place in a list: "ward_plans[2].ward_id"
  std::size_t bytes = 0;
};

// The first id or name of the envelope's payload that is over the limit: a text field whose name
// ends in "_id" or "name", in the payload or in a message it holds. Nothing when every one fits.
std::optional<OverlongId> find_overlong_id(const veltraxon::v1::Envelope& envelope);

// The text, cut to kMaxIdBytes without splitting a UTF-8 character.
std::string cut_to_id_limit(std::string_view text);

}  // namespace veltraxon::gateway
