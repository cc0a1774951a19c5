#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <strelix/export.h>

namespace strelix {

// The error codes shared by every client of the relay protocol.
enum class ErrorCode : std::int32_t {
  kConnection = 0,
  kAuth = 1,
  kNoPairedPeer = 2,
  kCrypto = 3,
  kClosed = 4,
  kTimeout = 5,
  kIo = 6,
  kInvalidCode = 7,     // relay "invalid_code"
  kCodeExpired = 8,     // relay "code_expired"
  kAlreadyPaired = 9,   // relay "already_paired"
  kPeerOffline = 10,    // relay "peer_offline"
  kRateLimited = 11,    // relay "rate_limited"
  kMalformed = 12,      // relay "malformed"
  kServer = 13,         // any other relay code; a failed handshake
  kKeyMismatch = 14,    // relay "key_mismatch"; announced key differs from the authenticated one
  kNotReady = 15,
  kPinMismatch = 16,
};

// The library's exception: what() is the message, code() the error code.
class STRELIX_EXPORT Error : public std::runtime_error {
 public:
  Error(ErrorCode code, const std::string& message);
  ~Error() override;

  ErrorCode code() const noexcept { return code_; }

 private:
  ErrorCode code_;
};

// The Error for an "error" frame of the relay: its code string (matched exactly;
// unknown codes, the empty one included, give kServer) and message (unchanged).
STRELIX_EXPORT Error ErrorForCode(const std::string& code, const std::string& message);

}  // namespace strelix
