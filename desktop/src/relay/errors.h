#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "relaycommon/error_code.h"
#include "result.h"

// The one error value of the desktop's relay client. Its kinds are the relay protocol's error
// codes, shared with the gateway's relay library; its text is what the user reads when activation
// fails.
namespace veltraxon_desktop_lib::strelix::errors {

// The relay protocol's error codes, one space with the relay SDK's.
using Kind = ::strelix::ErrorCode;

class Error {
 public:
  // A kind with a message payload: every kind but kClosed, kTimeout, kNotReady (which ignore it)
  // and kIo (use the error-code constructor). For kPinMismatch the message is the peer id.
  Error(Kind kind, std::string message);
  // kIo with the operating system's error.
  explicit Error(std::error_code io_error);

  static Error connection(std::string message) { return {Kind::kConnection, std::move(message)}; }
  static Error auth(std::string message) { return {Kind::kAuth, std::move(message)}; }
  static Error crypto(std::string message) { return {Kind::kCrypto, std::move(message)}; }
  static Error closed() { return {Kind::kClosed, {}}; }
  static Error timeout() { return {Kind::kTimeout, {}}; }
  static Error not_ready() { return {Kind::kNotReady, {}}; }
  static Error server(std::string message) { return {Kind::kServer, std::move(message)}; }
  static Error pin_mismatch(std::string peer_id) { return {Kind::kPinMismatch, std::move(peer_id)}; }

  Kind kind() const noexcept { return kind_; }
  int code() const noexcept { return static_cast<int>(kind_); }
  // The payload text (empty for kinds without one and for kIo).
  const std::string& message() const noexcept { return message_; }
  // The system error of a kIo error; empty otherwise.
  const std::error_code& io_error() const noexcept { return io_error_; }

  // The user-visible text, e.g. "auth failed: device_id is required".
  std::string text() const;

 private:
  Kind kind_;
  std::string message_;
  std::error_code io_error_;
};

// The error of a relay "error" frame: the kind follows from `code` (compared byte for byte), the
// message is kept, cut to about 300 characters. Never fails.
Error error_for_code(std::string_view code, std::string message);

// For operations that produce nothing: absent on success.
using MaybeError = std::optional<Error>;

}  // namespace veltraxon_desktop_lib::strelix::errors
