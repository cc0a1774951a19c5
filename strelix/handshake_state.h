#pragma once

#include <optional>

#include "noise/handshake_state.h"
#include "strelix/cipher_state.h"
#include "strelix/primitives.h"

namespace strelix::noise {

// One run of the XX pattern with an empty prologue and empty payloads.
class HandshakeState {
 public:
  struct SplitResult {
    CipherState send;
    CipherState receive;
    Key remote_static{};
  };

  struct MessageResult {
    Bytes message;  // WriteMessage: the bytes to send; ReadMessage: empty
    std::optional<SplitResult> split;
  };

  HandshakeState(bool initiator, const KeyPair& local_static);
  // With a fixed ephemeral key pair in place of a generated one.
  HandshakeState(bool initiator, const KeyPair& local_static, const KeyPair& ephemeral);

  // The message of the current index; std::logic_error after the last one.
  MessageResult WriteMessage();
  // Throws std::runtime_error "strelix: handshake message too short",
  // DecryptError, or the DH failure; std::logic_error after the last message.
  MessageResult ReadMessage(ByteView message);

 private:
  static MessageResult Convert(veltraxon::noise::HandshakeState::MessageResult result, bool keep_bytes);

  veltraxon::noise::HandshakeState state_;
};

}  // namespace strelix::noise
