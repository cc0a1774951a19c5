/*
 * Builds relay errors and turns them into the text a user reads. An error keeps either a message
 * or a system error code, and text() picks the wording by kind only when asked. Errors reported by
 * the relay enter through error_for_code, which shortens their message first.
 */
#include "relay/errors.h"

#include "platform/os_error.h"
#include "platform/utf8.h"

namespace veltraxon_desktop_lib::strelix::errors {
namespace {

// Kinds 7 to 14 append the server's message, when there is one, after ": ".
std::string with_suffix(std::string_view text, const std::string& message) {
  std::string out(text);
  // "rate limited" with the message "wait 5 s" gives "rate limited: wait 5 s"; an empty message
  // leaves no trailing colon.
  if (!message.empty()) out += ": " + message;
  return out;
}

}  // namespace

// Leaves io_error_ at its default, so kIo built this way would have no system error to describe.
Error::Error(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

Error::Error(std::error_code io_error) : kind_(Kind::kIo), io_error_(io_error) {}

std::string Error::text() const {
  // Without a default label, compilers can warn when a new kind has no case; the return after the
  // switch covers values outside the list.
  switch (kind_) {
    case Kind::kConnection:
      return "connection error: " + message_;
    case Kind::kAuth:
      return "auth failed: " + message_;
    case Kind::kNoPairedPeer:
      return "no paired peer: " + message_;
    case Kind::kCrypto:
      return "crypto error: " + message_;
    case Kind::kClosed:
      return "client closed";
    case Kind::kTimeout:
      return "operation timed out";
    case Kind::kIo:
      return "IO error: " + platform::os_error_text(io_error_);
    case Kind::kInvalidCode:
      return with_suffix("invalid pairing code", message_);
    case Kind::kCodeExpired:
      return with_suffix("pairing code expired", message_);
    case Kind::kAlreadyPaired:
      return with_suffix("device already paired", message_);
    case Kind::kPeerOffline:
      return with_suffix("peer is offline", message_);
    case Kind::kRateLimited:
      return with_suffix("rate limited", message_);
    case Kind::kMalformed:
      return with_suffix("malformed request", message_);
    // Also used for local failures: resolve_handshake's error for peer p1 reads "internal server
    // error: handshake with p1 failed".
    case Kind::kServer:
      return with_suffix("internal server error", message_);
    case Kind::kKeyMismatch:
      return with_suffix("announced static key does not match the server's record", message_);
    case Kind::kNotReady:
      return "peer session is not ready";
    case Kind::kPinMismatch:
      return "peer's authenticated key does not match the pinned key (" + message_ + ")";
  }
  return "internal server error";
}

Error error_for_code(std::string_view code, std::string message) {
  // The relay's own text: whatever its length, the user reads about 300 characters of it.
  message = platform::shorten_utf8(message, 300);
  // The code is only read during this call, so a view of a temporary will do, as in handle_error.
  // The shortened message is what message() and text() both return.
  return {veltraxon::relaycommon::CodeForRelayError(code), std::move(message)};
}

}  // namespace veltraxon_desktop_lib::strelix::errors
