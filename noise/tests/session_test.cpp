/*
 * Runs whole handshakes in memory and checks how the sessions end, then tests the handshake and
 * cipher states beneath them directly. Handshake passes each reply from one Session to the other,
 * can alter a message on the way, and records what was sent and how each receiver answered. The
 * tests then look at the last step, the state of both ends and the errors from transport calls.
 * Handshake keys are generated on each run, so the checks are on sizes, states and agreement
 * between the two ends, not on fixed bytes.
 */
#include "noise/session.h"

#include <gtest/gtest.h>

#include <functional>

#include "noise/error.h"
#include "noise/handshake_state.h"
#include "noise/primitives.h"
#include "noise/tests/test_util.h"

namespace veltraxon::noise {
namespace {

using test::ErrorOf;

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Each object gets two new key pairs when it is built, so a test that compares peer keys
// afterwards must keep the object it passed to Handshake.
struct Parties {
  KeyPair initiator_static = GenerateKeypair();
  KeyPair responder_static = GenerateKeypair();
};

using Mutation = std::function<void(Bytes&)>;

struct HandshakeRun {
  Session initiator;
  Session responder;
  std::vector<Bytes> messages;     // as sent, before any mutation
  std::vector<HandshakeStep> steps;  // responder on 1, initiator on 2, responder on 3
};

// Runs the three handshake messages; `mutate[i]` alters message i+1 in flight.
HandshakeRun Handshake(const Parties& parties, const std::array<Mutation, 3>& mutate = {}) {
  auto [initiator, first] = Session::StartAsInitiator(parties.initiator_static);
  HandshakeRun run{std::move(initiator), Session::StartAsResponder(parties.responder_static), {}, {}};
  Bytes message = std::move(first);
  for (int i = 0; i < 3; ++i) {
    run.messages.push_back(message);
    // An empty std::function tests as false, so the default array leaves all three messages as
    // they are.
    if (mutate[i]) mutate[i](message);
    Session& receiver = i % 2 == 0 ? run.responder : run.initiator;
    HandshakeStep step = receiver.HandleHandshakeMessage(message);
    run.steps.push_back(step);
    // No reply means that the responder has read message 3 or that the receiver failed. Either way
    // nothing is left to deliver, and the dereference below needs a value.
    if (!step.reply) break;
    message = *step.reply;
  }
  return run;
}

TEST(Session, CompletesAndCarriesMessagesBothWays) {
  const Parties parties;
  HandshakeRun run = Handshake(parties);
  ASSERT_EQ(run.messages.size(), 3u);
  // With empty payloads, message 1 is the bare 32-byte ephemeral key. Message 2 is 32 + 48 + 16 =
  // 96 bytes: ephemeral key, encrypted static key with its tag, and the tag of the empty payload.
  // Message 3 lacks the ephemeral key: 48 + 16 = 64.
  EXPECT_EQ(run.messages[0].size(), 32u);
  EXPECT_EQ(run.messages[1].size(), 96u);
  EXPECT_EQ(run.messages[2].size(), 64u);
  EXPECT_FALSE(run.steps[0].done);
  EXPECT_TRUE(run.steps[1].done);  // the initiator is done once it sends message 3
  EXPECT_TRUE(run.steps[2].done);
  EXPECT_FALSE(run.steps[2].reply);
  ASSERT_EQ(run.initiator.state(), SessionState::kEstablished);
  ASSERT_EQ(run.responder.state(), SessionState::kEstablished);
  EXPECT_EQ(run.initiator.peer_static_key(), parties.responder_static.public_key);
  EXPECT_EQ(run.responder.peer_static_key(), parties.initiator_static.public_key);

  for (const std::string text : {"first", "", "third, after an empty one"}) {
    // Each round moves both directions on by one nonce, so a counter out of step would make the
    // next round's Decrypt throw. The empty text still costs a nonce and a 16-byte tag.
    const Bytes to_responder = run.initiator.Encrypt(Text(text));
    EXPECT_EQ(to_responder.size(), text.size() + kTagSize);
    EXPECT_EQ(run.responder.Decrypt(to_responder), Text(text));
    const Bytes to_initiator = run.responder.Encrypt(Text(text + "!"));
    EXPECT_EQ(run.initiator.Decrypt(to_initiator), Text(text + "!"));
  }
}

TEST(Session, FaultyHandshakeMessagesFailTheReceiver) {
  const auto truncate_to = [](std::size_t size) { return [size](Bytes& m) { m.resize(size); }; };
  const auto flip = [](std::size_t index) { return [index](Bytes& m) { m[index] ^= 0x01; }; };
  struct Case {
    const char* name;
    int message;  // 1..3
    Mutation mutation;
  };
  // The offsets follow the message layout. In message 2, bytes 0 to 31 are the ephemeral key, 32
  // to 79 the encrypted static key with its tag, and 80 to 95 the payload tag. In message 3, bytes
  // 0 to 47 are the encrypted static key with its tag and 48 to 63 the payload tag. A new case
  // must pick its index by this layout.
  const Case cases[] = {
      {"message 1 of 31 bytes", 1, truncate_to(31)},
      {"message 2 of 95 bytes", 2, truncate_to(95)},
      {"message 2 without its payload tag", 2, truncate_to(80)},
      {"message 2 with a flipped ephemeral bit", 2, flip(3)},
      {"message 2 with a flipped static key bit", 2, flip(40)},
      {"message 2 with a flipped tag bit", 2, flip(95)},
      {"message 3 of 47 bytes", 3, truncate_to(47)},
      {"message 3 with a flipped static key bit", 3, flip(10)},
      {"message 3 with a flipped payload tag bit", 3, flip(63)},
  };
  const Parties parties;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<Mutation, 3> mutate{};
    // Messages count from 1 and the array from 0: a case for message 2 sets mutate[1], which
    // alters what the initiator receives.
    mutate[c.message - 1] = c.mutation;
    HandshakeRun run = Handshake(parties, mutate);
    // The run must stop exactly at the altered message. A larger count would mean that the
    // receiver accepted it and replied.
    ASSERT_EQ(run.steps.size(), static_cast<std::size_t>(c.message));
    const HandshakeStep& step = run.steps.back();
    EXPECT_FALSE(step.reply);
    EXPECT_TRUE(step.done);
    // Only the receiver is checked: when message 3 is altered, the initiator is already
    // established and can't know of the failure.
    const Session& receiver = c.message % 2 == 1 ? run.responder : run.initiator;
    EXPECT_EQ(receiver.state(), SessionState::kFailed);
    EXPECT_EQ(ErrorOf([&] { (void)receiver.peer_static_key(); }), Errc::kNotReady);
  }
}

TEST(Session, ExtraBytesInMessageOneSplitTheHashes) {
  // The responder takes them as payload; the two transcripts then differ, so the
  // initiator refuses message 2.
  HandshakeRun run = Handshake(Parties{}, {[](Bytes& m) { m.push_back(0x00); }, {}, {}});
  // Message 1 is read before any cipher key exists, so nothing in it is authenticated and the
  // responder answers as usual. The difference first shows when the initiator checks message 2.
  ASSERT_EQ(run.steps.size(), 2u);
  EXPECT_TRUE(run.steps[0].reply.has_value());
  EXPECT_EQ(run.responder.state(), SessionState::kHandshaking);
  EXPECT_EQ(run.initiator.state(), SessionState::kFailed);
}

TEST(Session, LowOrderKeysFailTheHandshake) {
  // An all-zero ephemeral key in message 1: the responder's ee is all zero.
  HandshakeRun run = Handshake(Parties{}, {[](Bytes& m) { std::fill(m.begin(), m.end(), 0); }, {}, {}});
  EXPECT_EQ(run.responder.state(), SessionState::kFailed);
  EXPECT_FALSE(run.steps[0].reply);

  // An all-zero static key in message 3: the responder's se is all zero.
  KeyPair bad_static = GenerateKeypair();
  // Only the public half is zeroed. The initiator sends it but computes with the intact private
  // half, so its own WriteMessage succeeds and the failure falls on the responder.
  bad_static.public_key.fill(0);
  HandshakeState initiator(Role::kInitiator, bad_static);
  Session responder = Session::StartAsResponder(GenerateKeypair());
  const HandshakeStep second = responder.HandleHandshakeMessage(initiator.WriteMessage().bytes);
  ASSERT_TRUE(second.reply);
  // The initiator has to read message 2 before it can write message 3; the empty payload returned
  // is of no interest.
  initiator.ReadMessage(*second.reply);
  const HandshakeStep third = responder.HandleHandshakeMessage(initiator.WriteMessage().bytes);
  EXPECT_TRUE(third.done);
  EXPECT_EQ(responder.state(), SessionState::kFailed);
}

TEST(Session, HandshakeMessageToEstablishedSessionKillsIt) {
  HandshakeRun run = Handshake(Parties{});
  ASSERT_EQ(run.responder.state(), SessionState::kEstablished);
  // Message 1 was valid when first sent, so it is the session's state that refuses it here, not
  // its content.
  const HandshakeStep step = run.responder.HandleHandshakeMessage(run.messages[0]);
  EXPECT_TRUE(step.done);
  EXPECT_FALSE(step.reply);
  EXPECT_EQ(run.responder.state(), SessionState::kFailed);
  EXPECT_EQ(ErrorOf([&] { run.responder.Encrypt(Text("x")); }), Errc::kNotReady);
  // Expecting kNotReady instead of kDecryptFailed shows that the state is checked before the
  // ciphertext is looked at.
  EXPECT_EQ(ErrorOf([&] { run.responder.Decrypt(Bytes(16)); }), Errc::kNotReady);
  // Failed is final.
  EXPECT_TRUE(run.responder.HandleHandshakeMessage(run.messages[0]).done);
  EXPECT_EQ(run.responder.state(), SessionState::kFailed);
}

TEST(Session, TransportBeforeEstablishedIsNotReady) {
  // The initiator has written message 1 but has no transport ciphers yet, so each call must stop
  // at the state check.
  auto [initiator, first] = Session::StartAsInitiator(GenerateKeypair());
  EXPECT_EQ(initiator.state(), SessionState::kHandshaking);
  EXPECT_EQ(ErrorOf([&] { initiator.Encrypt(Text("x")); }), Errc::kNotReady);
  EXPECT_EQ(ErrorOf([&] { initiator.Decrypt(Bytes(32)); }), Errc::kNotReady);
  EXPECT_EQ(ErrorOf([&] { (void)initiator.peer_static_key(); }), Errc::kNotReady);
}

TEST(Session, ForgedTransportMessageLeavesTheNonceAlone) {
  HandshakeRun run = Handshake(Parties{});
  // Sealed with nonce 0. Both refused inputs must leave the receiver at 0, or the genuine message
  // would not open after them; once it does, the receiver expects nonce 1.
  const Bytes genuine = run.initiator.Encrypt(Text("genuine"));
  Bytes forged = genuine;
  forged[0] ^= 0x01;
  EXPECT_EQ(ErrorOf([&] { run.responder.Decrypt(forged); }), Errc::kDecryptFailed);
  EXPECT_EQ(ErrorOf([&] { run.responder.Decrypt(Bytes(15)); }), Errc::kDecryptFailed);
  EXPECT_EQ(run.responder.Decrypt(genuine), Text("genuine"));
  EXPECT_EQ(run.responder.state(), SessionState::kEstablished);
  // A replayed message has the old nonce and is refused.
  EXPECT_EQ(ErrorOf([&] { run.responder.Decrypt(genuine); }), Errc::kDecryptFailed);
}

TEST(HandshakeState, PrologueAndPayloadsEnterTheTranscript) {
  const KeyPair a = GenerateKeypair();
  const KeyPair b = GenerateKeypair();
  const Bytes prologue = Text("prologue");
  // Both sides must start from the same prologue bytes, since these go into the hash that later
  // authenticates the encrypted parts.
  HandshakeState initiator(Role::kInitiator, a, prologue);
  HandshakeState responder(Role::kResponder, b, prologue);
  EXPECT_EQ(responder.ReadMessage(initiator.WriteMessage(Text("one")).bytes).bytes, Text("one"));
  EXPECT_EQ(initiator.ReadMessage(responder.WriteMessage(Text("two")).bytes).bytes, Text("two"));
  auto third = initiator.WriteMessage(Text("three"));
  auto read = responder.ReadMessage(third.bytes);
  EXPECT_EQ(read.bytes, Text("three"));
  // The initiator gets its split from writing message 3 and the responder from reading it. The
  // ASSERT stops the test here, because the lines below dereference both.
  ASSERT_TRUE(third.split && read.split);
  EXPECT_EQ(third.split->handshake_hash, read.split->handshake_hash);
  EXPECT_EQ(read.split->remote_static, a.public_key);
  EXPECT_EQ(third.split->remote_static, b.public_key);
  // c1 is the initiator's sending state, c2 the responder's.
  EXPECT_EQ(read.split->receive.DecryptWithAd({}, third.split->send.EncryptWithAd({}, Text("x"))), Text("x"));
  EXPECT_EQ(third.split->receive.DecryptWithAd({}, read.split->send.EncryptWithAd({}, Text("y"))), Text("y"));

  // The pattern has three messages, so a fourth is refused in both directions, before the repeated
  // bytes are decrypted.
  EXPECT_EQ(ErrorOf([&] { initiator.WriteMessage(); }), Errc::kPatternComplete);
  EXPECT_EQ(ErrorOf([&] { responder.ReadMessage(third.bytes); }), Errc::kPatternComplete);

  // Different prologues: the initiator refuses message 2.
  HandshakeState other_initiator(Role::kInitiator, a, Text("other"));
  HandshakeState other_responder(Role::kResponder, b, prologue);
  // This read succeeds despite the different prologues, as message 1 has no encrypted part.
  // Message 2 is the first to carry a tag that depends on the hash.
  other_responder.ReadMessage(other_initiator.WriteMessage().bytes);
  EXPECT_EQ(ErrorOf([&] { other_initiator.ReadMessage(other_responder.WriteMessage().bytes); }),
            Errc::kDecryptFailed);
}

TEST(CipherState, NonceRules) {
  CipherState without_key;
  // Without a key the text passes through unchanged and no tag is added, which is how the first
  // handshake message can carry plain bytes.
  EXPECT_EQ(without_key.EncryptWithAd({}, Text("plain")), Text("plain"));
  EXPECT_EQ(without_key.DecryptWithAd({}, Text("plain")), Text("plain"));

  const SecretKey key(Bytes(32, 7));
  CipherState sender;
  CipherState receiver;
  sender.InitializeKey(key);
  receiver.InitializeKey(key);
  const Bytes first = sender.EncryptWithAd(Text("ad"), Text("m"));
  EXPECT_EQ(sender.nonce(), 1u);
  // The failed attempt must not use up nonce 0, or the correct call two lines below would try
  // nonce 1 and fail too.
  EXPECT_EQ(ErrorOf([&] { receiver.DecryptWithAd(Text("other ad"), first); }), Errc::kDecryptFailed);
  EXPECT_EQ(receiver.nonce(), 0u);
  EXPECT_EQ(receiver.DecryptWithAd(Text("ad"), first), Text("m"));
  EXPECT_EQ(receiver.nonce(), 1u);

  // The last nonce value is reserved and never used.
  sender.SetNonce(CipherState::kReservedNonce - 1);
  // Uses the last permitted value and moves the counter on to the reserved one, so the next call
  // throws.
  EXPECT_NO_THROW(sender.EncryptWithAd({}, Text("m")));
  EXPECT_EQ(ErrorOf([&] { sender.EncryptWithAd({}, Text("m")); }), Errc::kNonceExhausted);
  receiver.SetNonce(CipherState::kReservedNonce);
  // The error must be kNonceExhausted although these 16 zero bytes would not authenticate either:
  // the counter is checked before decryption.
  EXPECT_EQ(ErrorOf([&] { receiver.DecryptWithAd({}, Bytes(16)); }), Errc::kNonceExhausted);

  // Setting the key starts the nonce again at 0.
  sender.InitializeKey(key);
  EXPECT_EQ(sender.nonce(), 0u);
}

}  // namespace
}  // namespace veltraxon::noise
