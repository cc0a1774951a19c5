/*
 * Translates a relay's textual error code into the shared enumeration by scanning a constant
 * table.
 */
#include "relaycommon/error_code.h"

#include <array>
#include <utility>

namespace veltraxon::relaycommon {

strelix::ErrorCode CodeForRelayError(std::string_view relay_code) noexcept {
  using strelix::ErrorCode;
  // The count must equal the rows: a spare element would pair empty text with kConnection, and an
  // empty code would no longer give kServer.
  static constexpr std::array<std::pair<std::string_view, ErrorCode>, 7> kCodes{{
      {"invalid_code", ErrorCode::kInvalidCode},
      {"code_expired", ErrorCode::kCodeExpired},
      {"already_paired", ErrorCode::kAlreadyPaired},
      {"peer_offline", ErrorCode::kPeerOffline},
      {"rate_limited", ErrorCode::kRateLimited},
      {"malformed", ErrorCode::kMalformed},
      {"key_mismatch", ErrorCode::kKeyMismatch},
  }};
  for (const auto& [text, code] : kCodes) {
    if (relay_code == text) return code;
  }
  // "Malformed" ends here too, since case counts.
  return ErrorCode::kServer;
}

}  // namespace veltraxon::relaycommon
