#pragma once

#include <optional>
#include <string_view>

#include "noise/cipher_state.h"
#include "noise/secret_key.h"
#include "noise/symmetric_state.h"

namespace veltraxon::noise {

inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_BLAKE2s";

enum class Role { kInitiator, kResponder };

// One run of the XX pattern:
//   -> e
//   <- e, ee, s, es
//   -> s, se
// No pre-messages and no pre-shared key. The prologue, the payloads and a fixed
// ephemeral key are open to the caller (test vectors use all three).
class HandshakeState {
 public:
  static constexpr int kMessageCount = 3;

  // The transport states after the last message, oriented for this side.
  struct SplitResult {
    CipherState send;
    CipherState receive;
    PublicKey remote_static{};
    Digest handshake_hash{};
  };

  // WriteMessage: the message bytes. ReadMessage: the payload it carried.
  struct MessageResult {
    Bytes bytes;
    std::optional<SplitResult> split;  // present when this message completed the pattern
  };

  HandshakeState(Role role, const KeyPair& local_static, ByteView prologue = {},
                 std::optional<KeyPair> fixed_ephemeral = std::nullopt);

  // Which message is written or read depends on the message index alone.
  // Errors: Error kPatternComplete after the last message, kOutOfOrder when a
  // key the message needs is not known yet (wrong role), kDhFailed; for
  // ReadMessage also kMessageTooShort and kDecryptFailed. A failed call leaves
  // the state unusable.
  MessageResult WriteMessage(ByteView payload = {});
  MessageResult ReadMessage(ByteView message);

  bool IsInitiator() const noexcept { return role_ == Role::kInitiator; }
  bool IsComplete() const noexcept { return index_ >= kMessageCount; }
  int message_index() const noexcept { return index_; }
  const Digest& handshake_hash() const noexcept { return symmetric_.handshake_hash(); }
  const std::optional<PublicKey>& remote_static() const noexcept { return remote_static_; }

 private:
  void WriteEphemeral(Bytes& out);
  void WriteStatic(Bytes& out);
  std::size_t ReadEphemeral(ByteView message);
  std::size_t ReadStatic(ByteView message, std::size_t offset);
  const KeyPair& Ephemeral() const;
  const PublicKey& RemoteEphemeral() const;
  const PublicKey& RemoteStatic() const;
  MessageResult Advance(Bytes bytes);

  Role role_;
  int index_ = 0;
  SymmetricState symmetric_;
  KeyPair static_;
  std::optional<KeyPair> ephemeral_;
  std::optional<PublicKey> remote_ephemeral_;
  std::optional<PublicKey> remote_static_;
  std::optional<KeyPair> fixed_ephemeral_;
};

}  // namespace veltraxon::noise
