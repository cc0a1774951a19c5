/*
 * Gives each error code a fixed text and builds the exception from it, so what() and code()
 * describe the same failure.
 */
#include "noise/error.h"

namespace veltraxon::noise {

Error::Error(Errc code) : std::runtime_error(Describe(code)), code_(code) {}

const char* Describe(Errc code) noexcept {
  switch (code) {
    case Errc::kDecryptFailed:
      return "noise: AEAD decryption failed";
    case Errc::kDhFailed:
      return "noise: X25519 result is all zero";
    case Errc::kBaseMultFailed:
      return "noise: X25519 base-point multiplication failed";
    case Errc::kMessageTooShort:
      return "noise: handshake message too short";
    case Errc::kPatternComplete:
      return "noise: handshake pattern already complete";
    case Errc::kNonceExhausted:
      return "noise: nonce exhausted";
    case Errc::kNotReady:
      return "noise: session is not established";
    case Errc::kOutOfOrder:
      return "noise: handshake message out of order";
  }
  // Reached only by a value that is no enumerator. Without a default case, compilers can warn when
  // a new code has no text.
  return "noise: unknown error";
}

}  // namespace veltraxon::noise
