#pragma once

#include <cstdint>
#include <string_view>

// The error codes of the relay protocol, one space for every client of it: the relay SDK raises
// them with strelix::Error, the desktop's relay client carries them as the kinds of its errors.
// The enumeration keeps the SDK's name, under which libstrelix exports it.
namespace strelix {

enum class ErrorCode : std::int32_t {
  kConnection = 0,
  kAuth = 1,
  kNoPairedPeer = 2,
  kCrypto = 3,
  kClosed = 4,
  kTimeout = 5,
  kIo = 6,
  kInvalidCode = 7,    // relay "invalid_code"
  kCodeExpired = 8,    // relay "code_expired"
  kAlreadyPaired = 9,  // relay "already_paired"
  kPeerOffline = 10,   // relay "peer_offline"
  kRateLimited = 11,   // relay "rate_limited"
  kMalformed = 12,     // relay "malformed"
  kServer = 13,        // any other relay code; a failed handshake
  kKeyMismatch = 14,   // relay "key_mismatch"; announced key differs from the authenticated one
  kNotReady = 15,
  kPinMismatch = 16,
};

}  // namespace strelix

namespace veltraxon::relaycommon {

// The code for the `code` of a relay "error" frame, compared byte for byte; any other code, the
// empty one included, is kServer.
strelix::ErrorCode CodeForRelayError(std::string_view relay_code) noexcept;

}  // namespace veltraxon::relaycommon
