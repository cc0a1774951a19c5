// Noise sessions and the per-peer record: which slot a handshake message goes to, the 2 s limit on
// rekeys the peer starts, and decryption.
#include <gtest/gtest.h>

#include "noise/primitives.h"
#include "relay/peer.h"

namespace veltraxon_desktop_lib::strelix::peer {
namespace {

using namespace std::chrono_literals;
using Clock = PeerConn::Clock;

// Runs two PeerConn objects against each other without a network: the bytes one side returns go
// straight into the other side's handle_handshake_envelope, and the tests check the outcome. A
// first handshake uses the current slot; a rekey uses a pending slot, which the caller then
// promotes or abandons. Times are passed in, so the limit on rekeys is tested without waiting.
// Decryption, the pairing waiter and the envelope bytes are checked on their own.
struct Party {
  crypto::PrivateKey key = crypto::PrivateKey::generate();
  PeerConn conn{""};
};

// Runs the first handshake with `a` as initiator and `b` as responder, both in their current slot.
void establish(Party& a, Party& b, Clock::time_point now = Clock::now()) {
  auto first = a.conn.start_as_initiator(a.key);
  ASSERT_TRUE(first.ok());
  const HandshakeOutcome second = b.conn.handle_handshake_envelope(b.key, first.value(), now);
  ASSERT_TRUE(second.reply);
  const HandshakeOutcome third = a.conn.handle_handshake_envelope(a.key, *second.reply, now);
  // The initiator is done as soon as it has produced message 3, one step before the responder, so
  // this outcome carries both a reply to send and done.
  ASSERT_TRUE(third.reply && third.done && !third.failed);
  const HandshakeOutcome last = b.conn.handle_handshake_envelope(b.key, *third.reply, now);
  ASSERT_TRUE(last.done && !last.failed);
}

// A rekey that `b` receives from `a` at `now`: message 1 from a fresh initiator of `a`.
HandshakeOutcome peer_rekey(Party& a, Party& b, Clock::time_point now) {
  auto first = a.conn.start_rekey_as_initiator(a.key);
  // EXPECT and not ASSERT, because a fatal check can only stand in a function that returns void.
  EXPECT_TRUE(first.ok());
  return b.conn.handle_handshake_envelope(b.key, first.value(), now);
}

// An ignored message leaves every one of these fields unset. A failed one differs: it sets done
// and failed, so the caller can tell the two apart.
bool is_empty(const HandshakeOutcome& outcome) {
  return !outcome.reply && !outcome.done && !outcome.used_pending && !outcome.remote_static && !outcome.failed;
}

TEST(PeerConnHandshake, ResponderAndInitiatorMessagesAndOutcomes) {
  Party initiator;
  Party responder;
  auto first = initiator.conn.start_as_initiator(initiator.key);
  ASSERT_TRUE(first.ok());
  // Message 1 is a bare 32-byte ephemeral public key.
  EXPECT_EQ(first.value().size(), 32U);

  const HandshakeOutcome second = responder.conn.handle_handshake_envelope(responder.key, first.value());
  ASSERT_TRUE(second.reply);
  // 96 is the 32-byte ephemeral key, the encrypted static key (32 plus a 16-byte tag) and a
  // 16-byte tag for the empty payload. Message 3 has no ephemeral key, so it is 48 + 16 = 64
  // bytes.
  EXPECT_EQ(second.reply->size(), 96U);
  // The responder has not seen the initiator's static key yet; it arrives encrypted in message 3.
  EXPECT_FALSE(second.done || second.used_pending || second.failed || second.remote_static);

  const HandshakeOutcome third = initiator.conn.handle_handshake_envelope(initiator.key, *second.reply);
  ASSERT_TRUE(third.reply);
  EXPECT_EQ(third.reply->size(), 64U);
  EXPECT_TRUE(third.done);
  EXPECT_FALSE(third.used_pending || third.failed);
  ASSERT_TRUE(third.remote_static);
  EXPECT_EQ(*third.remote_static, responder.key.public_key().bytes());

  const HandshakeOutcome last = responder.conn.handle_handshake_envelope(responder.key, *third.reply);
  EXPECT_TRUE(last.done);
  EXPECT_FALSE(last.reply || last.failed);
  ASSERT_TRUE(last.remote_static);
  EXPECT_EQ(*last.remote_static, initiator.key.public_key().bytes());
  EXPECT_EQ(initiator.conn.current_state(), noise::State::kEstablished);
  EXPECT_EQ(responder.conn.current_state(), noise::State::kEstablished);
}

TEST(PeerConnRekey, PeerRekeysAreAcceptedAtMostOncePerTwoSeconds) {
  Party a;
  Party b;
  const Clock::time_point t0 = Clock::now();
  establish(a, b, t0);

  // The first rekey the peer starts is accepted at once; it runs in the pending slot.
  HandshakeOutcome accepted = peer_rekey(a, b, t0);
  ASSERT_TRUE(accepted.reply);
  EXPECT_TRUE(accepted.used_pending);
  EXPECT_TRUE(b.conn.has_pending());
  // Frees the pending slot, which would otherwise wait for message 3 and fail on the next message
  // 1. The time of the accepted rekey is kept, as the ignored attempts below show.
  b.conn.abandon_pending();

  EXPECT_TRUE(is_empty(peer_rekey(a, b, t0 + 1500ms))) << "within 2 s of the accepted one";
  EXPECT_FALSE(b.conn.has_pending());
  EXPECT_TRUE(is_empty(peer_rekey(a, b, t0 + 1999ms))) << "an ignored attempt does not move the limit";
  EXPECT_TRUE(is_empty(peer_rekey(a, b, t0 - 1s))) << "a clock behind the last rekey counts as no time passed";

  // Exactly 2 s after the accepted rekey is enough. Had the attempt at 1999 ms moved the limit,
  // this one would come 1 ms later and be ignored.
  HandshakeOutcome later = peer_rekey(a, b, t0 + 2s);
  EXPECT_TRUE(later.used_pending && later.reply);
  EXPECT_EQ(b.conn.current_state(), noise::State::kEstablished) << "the current session stays in use meanwhile";
}

TEST(PeerConnRekey, AnAcceptedRekeyThatFailsStillCounts) {
  Party a;
  Party b;
  const Clock::time_point t0 = Clock::now();
  establish(a, b, t0);
  const noise::Bytes garbage(32, 0);  // an all-zero ephemeral key: the key exchange fails
  // The 32 bytes have the length of a message 1, so they are taken as the start of a rekey and
  // fail only while being processed.
  const HandshakeOutcome failed = b.conn.handle_handshake_envelope(b.key, garbage, t0 + 10s);
  EXPECT_TRUE(failed.done && failed.failed && failed.used_pending);
  EXPECT_FALSE(failed.reply);
  b.conn.abandon_pending();
  // 11 s have passed since the first handshake but only 1 s since the failed rekey, so it is the
  // failed one that blocks this attempt.
  EXPECT_TRUE(is_empty(peer_rekey(a, b, t0 + 11s)));
}

TEST(PeerConnRekey, ACompletedRekeyIsPromoted) {
  Party a;
  Party b;
  establish(a, b);
  auto first = a.conn.start_rekey_as_initiator(a.key);
  ASSERT_TRUE(first.ok());
  const HandshakeOutcome second = b.conn.handle_handshake_envelope(b.key, first.value());
  const HandshakeOutcome third = a.conn.handle_handshake_envelope(a.key, *second.reply);
  EXPECT_TRUE(third.done && third.used_pending && !third.failed);
  // done only reports that the new session is complete; the caller has to promote it. Each side
  // does so for itself, the initiator before its message 3 has reached the other side.
  a.conn.promote_pending();
  const HandshakeOutcome last = b.conn.handle_handshake_envelope(b.key, *third.reply);
  EXPECT_TRUE(last.done && last.used_pending && !last.failed);
  b.conn.promote_pending();
  EXPECT_FALSE(a.conn.has_pending() || b.conn.has_pending());
  EXPECT_EQ(a.conn.current_state(), noise::State::kEstablished);
  EXPECT_EQ(b.conn.current_state(), noise::State::kEstablished);
}

TEST(PeerConnHandshake, MessagesThatDoNotFitTheSessionFailIt) {
  {
    // A fresh message 1 while the responder waits for message 3.
    Party a;
    Party b;
    auto first = a.conn.start_as_initiator(a.key);
    b.conn.handle_handshake_envelope(b.key, first.value());
    // A temporary Party with the same key supplies a second, unrelated message 1, so the session
    // in a.conn is not touched.
    auto again = Party{}.conn.start_as_initiator(a.key);
    const HandshakeOutcome outcome = b.conn.handle_handshake_envelope(b.key, again.value());
    EXPECT_TRUE(outcome.done && outcome.failed && !outcome.reply);
    EXPECT_EQ(b.conn.current_state(), noise::State::kFailed);
  }
  {
    // The peer's rekey message 1 while this side's own rekey waits for message 2.
    Party a;
    Party b;
    establish(a, b);
    // The responder's own rekey now occupies the pending slot and expects the 96-byte message 2,
    // so a 32-byte message 1 does not fit.
    ASSERT_TRUE(b.conn.start_rekey_as_initiator(b.key).ok());
    auto first = Party{}.conn.start_as_initiator(a.key);
    const HandshakeOutcome outcome = b.conn.handle_handshake_envelope(b.key, first.value());
    // used_pending tells the caller that the failure belongs to the rekey and not to the current
    // session.
    EXPECT_TRUE(outcome.done && outcome.failed && outcome.used_pending && !outcome.reply);
  }
}

TEST(PeerConnHandshake, AFailedSessionFailsEveryMessageButAFreshStart) {
  Party a;
  Party b;
  // Ten bytes are too short for the 32-byte key of message 1.
  const noise::Bytes junk(10, 1);
  const HandshakeOutcome broken = b.conn.handle_handshake_envelope(b.key, junk);
  EXPECT_TRUE(broken.done && broken.failed && !broken.reply);
  EXPECT_EQ(b.conn.current_state(), noise::State::kFailed);
  // 96 and 64 are the lengths of messages 2 and 3. None of the three sizes is the 32 bytes of a
  // message 1, so none of them restarts the session.
  for (const std::size_t size : {96U, 64U, 0U}) {
    const HandshakeOutcome again = b.conn.handle_handshake_envelope(b.key, noise::Bytes(size, 2));
    EXPECT_TRUE(again.done && again.failed) << size;
  }
  // A new message 1 from the peer starts over, so the peer is not cut off for good.
  auto first = a.conn.start_as_initiator(a.key);
  const HandshakeOutcome restarted = b.conn.handle_handshake_envelope(b.key, first.value());
  ASSERT_TRUE(restarted.reply);
  EXPECT_FALSE(restarted.failed);
}

TEST(PeerConnRecv, OnlyAnEstablishedCurrentSessionDecrypts) {
  // The desktop client never encrypts: the Noise core's own session stands in for the peer.
  const crypto::PrivateKey peer_key = crypto::PrivateKey::generate();
  auto [sender, first] =
      veltraxon::noise::Session::StartAsInitiator(veltraxon::noise::KeypairFromPrivate(peer_key.secret()));
  Party b;
  // 20 bytes are longer than a 16-byte tag, so the refusal comes from the missing session and not
  // from the length.
  EXPECT_EQ(b.conn.recv(noise::Bytes(20, 0)).error().kind(), errors::Kind::kNotReady);
  const HandshakeOutcome second = b.conn.handle_handshake_envelope(b.key, first);
  EXPECT_EQ(b.conn.recv(noise::Bytes(20, 0)).error().kind(), errors::Kind::kNotReady) << "still handshaking";
  const auto third = sender.HandleHandshakeMessage(*second.reply);
  ASSERT_TRUE(third.reply);
  b.conn.handle_handshake_envelope(b.key, *third.reply);

  const noise::Bytes hello{'h', 'e', 'l', 'l', 'o'};
  const auto received = b.conn.recv(sender.Encrypt(hello));
  ASSERT_TRUE(received.ok());
  EXPECT_EQ(received.value(), hello);

  EXPECT_EQ(b.conn.recv(noise::Bytes(15, 0)).error().kind(), errors::Kind::kCrypto) << "shorter than a tag";
  // Encrypted once and then copied, so the forged and the genuine message belong to the same place
  // in the sender's sequence.
  const noise::Bytes genuine = sender.Encrypt(hello);
  noise::Bytes forged = genuine;
  forged[2] ^= 0x40;
  EXPECT_EQ(b.conn.recv(forged).error().text(), "crypto error: decryption failed");
  EXPECT_EQ(b.conn.current_state(), noise::State::kEstablished) << "a forged message leaves the session as it was";
  // Noise counts messages to form each nonce. If the forged message had advanced the receiver's
  // count, the genuine one would no longer decrypt.
  const auto after = b.conn.recv(genuine);
  ASSERT_TRUE(after.ok()) << "the genuine message still decrypts";
  EXPECT_EQ(after.value(), hello);

  // start_as_initiator works on the current slot, unlike start_rekey_as_initiator, so the
  // established session is given up at once.
  ASSERT_TRUE(b.conn.start_as_initiator(b.key).ok());
  EXPECT_EQ(b.conn.recv(sender.Encrypt(hello)).error().kind(), errors::Kind::kNotReady)
      << "a new first handshake replaces the established session";
}

TEST(PeerConnWaiter, ASecondWaiterClosesTheFirst) {
  asio::io_context io;
  PeerConn conn("");
  auto [first_sender, first_receiver] = make_one_shot<PairResult>();
  auto [second_sender, second_receiver] = make_one_shot<PairResult>();
  conn.set_first_pair_waiter(std::move(first_sender));
  // The conn holds one waiter. Setting the second drops the first, and its receiver sees the
  // channel closed instead of waiting until its deadline.
  conn.set_first_pair_waiter(std::move(second_sender));
  auto received = asio::co_spawn(io, first_receiver.receive_until(Clock::now() + 5s), asio::use_future);
  // The coroutine runs inside this call, so it has to come before get(), which would otherwise
  // wait forever. The 5 s only bound the wait if the channel is not closed.
  io.run();
  EXPECT_EQ(received.get().status, OneShotReceiver<PairResult>::Status::kClosed);
  EXPECT_TRUE(conn.has_first_pair_waiter());
}

TEST(Envelope, TypeByteThenPayload) {
  // There is no length field: an empty payload gives the type byte alone.
  EXPECT_EQ(noise::encode_envelope(1, {}), noise::Bytes{1});
  const noise::Bytes payload{9, 8, 7};
  EXPECT_EQ(noise::encode_envelope(2, payload), (noise::Bytes{2, 9, 8, 7}));
}

}  // namespace
}  // namespace veltraxon_desktop_lib::strelix::peer
