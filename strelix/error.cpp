#include <strelix/error.h>

#include <unordered_map>

namespace strelix {

Error::Error(ErrorCode code, const std::string& message) : std::runtime_error(message), code_(code) {}

Error::~Error() = default;

Error ErrorForCode(const std::string& code, const std::string& message) {
  static const std::unordered_map<std::string, ErrorCode> kCodes = {
      {"invalid_code", ErrorCode::kInvalidCode},   {"code_expired", ErrorCode::kCodeExpired},
      {"already_paired", ErrorCode::kAlreadyPaired}, {"peer_offline", ErrorCode::kPeerOffline},
      {"rate_limited", ErrorCode::kRateLimited},   {"malformed", ErrorCode::kMalformed},
      {"key_mismatch", ErrorCode::kKeyMismatch},
  };
  const auto it = kCodes.find(code);
  return Error(it != kCodes.end() ? it->second : ErrorCode::kServer, message);
}

}  // namespace strelix
