// The relay SDK's Noise classes: the session as the client drives it and the
// library's own exception types and texts.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "strelix/handshake_state.h"
#include "strelix/primitives.h"
#include "strelix/session.h"

namespace strelix::noise {
namespace {

// Turns the outcome of a call into one string, so a single EXPECT_EQ checks both exception type
// and text. A class derived from Exception matches too, so TextOf<std::runtime_error> accepts its
// subclasses.
template <typename Exception>
std::string TextOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const Exception& e) {
    // This handler must stand before the std::exception one, which would otherwise catch the
    // expected type as well.
    return e.what();
  } catch (const std::exception& e) {
    return std::string("wrong exception type: ") + e.what();
  }
  return "no exception";
}

struct Established {
  KeyPair initiator_static;
  KeyPair responder_static;
  NoiseSession initiator;
  NoiseSession responder;
};

// Runs the three handshake messages in memory: the initiator's first, the responder's reply, the
// initiator's last. A missing reply makes value() throw, so a broken handshake stops the test here
// and not at a later check.
Established Handshake() {
  const KeyPair initiator_static = GenerateKeypair();
  const KeyPair responder_static = GenerateKeypair();
  auto [initiator, first] = NoiseSession::AsInitiator(initiator_static);
  NoiseSession responder = NoiseSession::AsResponder(responder_static);
  const HandshakeStep second = responder.HandleHandshakeMessage(first);
  const HandshakeStep third = initiator.HandleHandshakeMessage(second.reply.value());
  responder.HandleHandshakeMessage(third.reply.value());
  return Established{initiator_static, responder_static, std::move(initiator), std::move(responder)};
}

TEST(NoiseSession, HandshakeAndTransport) {
  Established pair = Handshake();
  ASSERT_EQ(pair.initiator.state(), NoiseSession::kEstablished);
  ASSERT_EQ(pair.responder.state(), NoiseSession::kEstablished);
  // Neither side was told the other's static key beforehand; each learned it from the handshake.
  EXPECT_EQ(pair.initiator.peer_static_key(), pair.responder_static.public_key);
  EXPECT_EQ(pair.responder.peer_static_key(), pair.initiator_static.public_key);
  const Bytes hello = {'h', 'i'};
  EXPECT_EQ(pair.responder.Decrypt(pair.initiator.Encrypt(hello)), hello);
  // An empty plaintext is a valid message and comes back as empty bytes, not as an error.
  EXPECT_EQ(pair.initiator.Decrypt(pair.responder.Encrypt({})), Bytes{});
}

TEST(NoiseSession, ErrorTypesAndTexts) {
  Established pair = Handshake();
  Bytes forged = pair.initiator.Encrypt(Bytes{1, 2, 3});
  // One flipped bit in the ciphertext is enough for authentication to fail.
  forged[0] ^= 1;
  EXPECT_EQ(TextOf<DecryptError>([&] { pair.responder.Decrypt(forged); }), "strelix: AEAD decryption failed");
  // Fifteen bytes cannot even hold the 16-byte AEAD tag. Such input gives the same exception and
  // text as a forged message, so callers need only one handler.
  EXPECT_EQ(TextOf<DecryptError>([&] { pair.responder.Decrypt(Bytes(15)); }), "strelix: AEAD decryption failed");

  auto [fresh, first] = NoiseSession::AsInitiator(GenerateKeypair());
  // Message 1 is just the initiator's 32-byte ephemeral public key.
  EXPECT_EQ(first.size(), 32u);
  EXPECT_EQ(fresh.state(), NoiseSession::kHandshaking);
  EXPECT_EQ(TextOf<NotReadyError>([&] { fresh.Encrypt(Bytes{1}); }), "strelix: peer session is not ready");
  // Sixteen bytes would be long enough for a tag, so it is the session's state that is refused
  // here, not the length.
  EXPECT_EQ(TextOf<NotReadyError>([&] { fresh.Decrypt(Bytes(16)); }), "strelix: peer session is not ready");
  EXPECT_EQ(TextOf<NotReadyError>([&] { (void)fresh.peer_static_key(); }), "strelix: peer session is not ready");

  // A handshake message to an established session ends it.
  const HandshakeStep step = pair.responder.HandleHandshakeMessage(first);
  // A step that is done means the handshake is over, not that it succeeded. The caller has to look
  // at state() to tell kEstablished from kFailed.
  EXPECT_TRUE(step.done);
  EXPECT_FALSE(step.reply);
  EXPECT_EQ(pair.responder.state(), NoiseSession::kFailed);
  EXPECT_EQ(TextOf<NotReadyError>([&] { pair.responder.Encrypt(Bytes{1}); }), "strelix: peer session is not ready");
}

TEST(HandshakeState, ErrorTypesAndTexts) {
  const KeyPair a = GenerateKeypair();
  const KeyPair b = GenerateKeypair();
  HandshakeState responder(false, b);
  // One byte less than the 32-byte ephemeral key that message 1 must carry.
  EXPECT_EQ(TextOf<std::runtime_error>([&] { responder.ReadMessage(Bytes(31)); }),
            "strelix: handshake message too short");

  // An all-zero ephemeral key from the peer makes the responder's DH fail.
  HandshakeState other(false, b);
  // Reading accepts the zero key because no DH is due yet; the failure shows up when message 2 is
  // written.
  other.ReadMessage(Bytes(32));
  EXPECT_EQ(TextOf<std::runtime_error>([&] { other.WriteMessage(); }), "strelix: crypto_scalarmult (DH) failed");

  HandshakeState initiator(true, a);
  HandshakeState peer(false, b);
  const auto first = initiator.WriteMessage();
  EXPECT_TRUE(peer.ReadMessage(first.message).message.empty());
  const auto second = peer.WriteMessage();
  // 96 bytes are the 32-byte ephemeral key, the static key encrypted to 32 + 16 bytes, and the
  // 16-byte tag of an empty payload.
  EXPECT_EQ(second.message.size(), 96u);
  initiator.ReadMessage(second.message);
  const auto third = initiator.WriteMessage();
  // The initiator gets its split from writing message 3, the responder from reading it. ASSERT is
  // needed because the lines below dereference both.
  ASSERT_TRUE(third.split);
  const auto done = peer.ReadMessage(third.message);
  ASSERT_TRUE(done.split);
  EXPECT_EQ(done.split->remote_static, a.public_key);
  EXPECT_EQ(third.split->remote_static, b.public_key);
  // After the split both directions are closed, and going on is a logic_error, a caller's mistake,
  // unlike the runtime_error for bad input from the peer.
  EXPECT_EQ(TextOf<std::logic_error>([&] { initiator.WriteMessage(); }),
            "strelix: WriteMessage called after XX pattern completed");
  EXPECT_EQ(TextOf<std::logic_error>([&] { peer.ReadMessage(third.message); }),
            "strelix: ReadMessage called after XX pattern completed");

  EXPECT_EQ(TextOf<std::runtime_error>([&] { Dh(a.private_key, Key{}); }), "strelix: crypto_scalarmult (DH) failed");
}

// With the ephemeral key passed in, nothing random is left in message 1, so two states with the
// same keys write identical bytes, namely that public key in the clear.
TEST(HandshakeState, FixedEphemeralKey) {
  const KeyPair s = GenerateKeypair();
  const KeyPair e = GenerateKeypair();
  HandshakeState first(true, s, e);
  HandshakeState second(true, s, e);
  const Bytes message = first.WriteMessage().message;
  EXPECT_EQ(message, Bytes(e.public_key.begin(), e.public_key.end()));
  EXPECT_EQ(second.WriteMessage().message, message);
}

}  // namespace
}  // namespace strelix::noise
