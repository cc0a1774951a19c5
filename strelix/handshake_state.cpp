/*
 * Adapts the shared Noise handshake to this namespace's types. Each write or read advances the
 * wrapped state by one message, and Convert repacks the result inside Translated, so its
 * exceptions pass through there too. In XX the initiator writes, reads and writes, while the
 * responder does the reverse; the split comes with the third message.
 */
#include "strelix/handshake_state.h"

namespace strelix::noise {

namespace core = veltraxon::noise;

namespace {
core::Role RoleOf(bool initiator) { return initiator ? core::Role::kInitiator : core::Role::kResponder; }
}  // namespace

HandshakeState::HandshakeState(bool initiator, const KeyPair& local_static)
    : state_(RoleOf(initiator), local_static) {}

HandshakeState::HandshakeState(bool initiator, const KeyPair& local_static, const KeyPair& ephemeral)
    : state_(RoleOf(initiator), local_static, {}, ephemeral) {}

// Takes the result by value because the two ciphers are moved out of it. Until the handshake's
// last message there is no split, and the converted one stays empty.
HandshakeState::MessageResult HandshakeState::Convert(core::HandshakeState::MessageResult result,
                                                      bool keep_bytes) {
  MessageResult converted;
  if (keep_bytes) converted.message = std::move(result.bytes);
  if (result.split) {
    converted.split = SplitResult{CipherState(std::move(result.split->send)),
                                  CipherState(std::move(result.split->receive)), result.split->remote_static};
  }
  return converted;
}

HandshakeState::MessageResult HandshakeState::WriteMessage() {
  return Translated([&] { return Convert(state_.WriteMessage(), true); }, Operation::kWriteMessage);
}

HandshakeState::MessageResult HandshakeState::ReadMessage(ByteView message) {
  // The payload of a received message is authenticated and hashed, then dropped.
  return Translated([&] { return Convert(state_.ReadMessage(message), false); }, Operation::kReadMessage);
}

}  // namespace strelix::noise
