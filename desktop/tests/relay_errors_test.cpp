// The relay client's error kinds: relay codes to kinds, and the texts the user reads.
#include <gtest/gtest.h>

#include <cerrno>

#include "relay/errors.h"

namespace veltraxon_desktop_lib::strelix::errors {
namespace {

// Checks how relay code strings become error kinds, and how each kind yields a number and the text
// a user reads. An Error comes from error_for_code, from a named factory or from a constructor
// that takes a kind or a system error code; the tests then read kind(), code(), message() and
// text() back. The tests share no state and can run in any order.
TEST(ErrorForCode, MapsTheSevenCodesByteForByte) {
  const std::pair<const char*, Kind> cases[] = {
      {"invalid_code", Kind::kInvalidCode}, {"code_expired", Kind::kCodeExpired},
      {"already_paired", Kind::kAlreadyPaired}, {"peer_offline", Kind::kPeerOffline},
      {"rate_limited", Kind::kRateLimited}, {"malformed", Kind::kMalformed},
      {"key_mismatch", Kind::kKeyMismatch}, {"Invalid_Code", Kind::kServer},
      {" invalid_code", Kind::kServer}, {"invalid_code ", Kind::kServer},
      {"", Kind::kServer}, {"unauthorized", Kind::kServer},
  };
  // The match is exact. A change of case or one space before or after the code, as in
  // "Invalid_Code", gives kServer, just like an empty or unknown code.
  for (const auto& [code, kind] : cases) {
    const Error error = error_for_code(code, "msg");
    EXPECT_EQ(error.kind(), kind) << code;
    EXPECT_EQ(error.message(), "msg") << code;
  }
}

TEST(ErrorText, EveryKindReadsAsTheUserSeesIt) {
  // An empty message drops the colon for the kinds that come from relay codes, but a connection
  // error keeps it: "connection error: ".
  const std::pair<Error, const char*> cases[] = {
      {Error(Kind::kConnection, ""), "connection error: "},
      {Error::auth("device_id is required"), "auth failed: device_id is required"},
      {Error(Kind::kNoPairedPeer, "x"), "no paired peer: x"},
      {Error::crypto("private key must be 32 bytes"), "crypto error: private key must be 32 bytes"},
      {Error::closed(), "client closed"},
      {Error::timeout(), "operation timed out"},
      {error_for_code("invalid_code", ""), "invalid pairing code"},
      {error_for_code("invalid_code", "not found"), "invalid pairing code: not found"},
      {error_for_code("code_expired", ""), "pairing code expired"},
      {error_for_code("already_paired", "x"), "device already paired: x"},
      {error_for_code("peer_offline", ""), "peer is offline"},
      {error_for_code("rate_limited", ""), "rate limited"},
      {error_for_code("malformed", ""), "malformed request"},
      {error_for_code("", ""), "internal server error"},
      {error_for_code("teapot", "brewing"), "internal server error: brewing"},
      {error_for_code("key_mismatch", "m"), "announced static key does not match the server's record: m"},
      {Error::not_ready(), "peer session is not ready"},
      {Error::pin_mismatch("cloud-1"), "peer's authenticated key does not match the pinned key (cloud-1)"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text);
}

TEST(ErrorText, IoCarriesTheSystemsDescriptionAndNumber) {
  const Error error(std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(error.kind(), Kind::kIo);
  // 6 is the number of the kind kIo. The system's own number, 2 for ENOENT, appears only in the
  // text.
  EXPECT_EQ(error.code(), 6);
  EXPECT_EQ(error.text(), "IO error: No such file or directory (os error 2)");
}

TEST(ErrorKind, NumbersMatchTheRelayErrorCodes) {
  // relay_tool prints these numbers in its connect-error and pair-error lines, so renumbering a
  // kind changes that protocol.
  EXPECT_EQ(Error::connection("").code(), 0);
  EXPECT_EQ(error_for_code("key_mismatch", "").code(), 14);
  EXPECT_EQ(Error::pin_mismatch("p").code(), 16);
}

}  // namespace
}  // namespace veltraxon_desktop_lib::strelix::errors
