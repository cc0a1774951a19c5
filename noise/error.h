#pragma once

#include <stdexcept>

namespace veltraxon::noise {

// What went wrong inside the Noise core. Each program's facade turns these into
// its own exceptions and texts; the texts here are only for diagnostics.
enum class Errc {
  kDecryptFailed,     // a tag did not authenticate, or the text is shorter than a tag
  kDhFailed,          // X25519 gave the all-zero result (a low-order public key)
  kBaseMultFailed,    // X25519 base-point multiplication refused the scalar
  kMessageTooShort,   // a handshake message lacks bytes its tokens need
  kPatternComplete,   // a handshake message after the last one of the pattern
  kNonceExhausted,    // the nonce reached the reserved value 2^64-1
  kNotReady,          // a transport operation on a session that is not established
  kOutOfOrder,        // a handshake message read or written in the wrong role
};

class Error : public std::runtime_error {
 public:
  explicit Error(Errc code);
  Errc code() const noexcept { return code_; }

 private:
  Errc code_;
};

const char* Describe(Errc code) noexcept;

}  // namespace veltraxon::noise
