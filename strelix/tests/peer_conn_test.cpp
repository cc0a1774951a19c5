// The per-peer session slots: which session a handshake message goes to, the
// limit on rekeys the peer starts, promotion of a finished rekey, and the end of
// handshakes that are cut off or run out of time.
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "strelix/peer_conn.h"

namespace strelix {
namespace {

using namespace std::chrono_literals;
using noise::Bytes;
using noise::NoiseSession;

constexpr auto kLimit = 5s;

struct Side {
  noise::KeyPair keys = noise::GenerateKeypair();
};

// Runs a full handshake in which `peer` is the responder behind `remote`, the
// remote side initiating: message 1 from remote, message 2 from peer, message 3.
HandshakeOutcome HandshakeFromRemote(PeerConn& peer, const Side& local, const Side& remote,
                                     PeerConn::Clock::time_point now) {
  auto [initiator, first] = NoiseSession::AsInitiator(remote.keys);
  const HandshakeOutcome second = peer.HandleHandshakeEnvelope(local.keys, first, now, now + kLimit);
  if (!second.reply) return second;
  const noise::HandshakeStep third = initiator.HandleHandshakeMessage(*second.reply);
  EXPECT_TRUE(third.reply.has_value());
  return peer.HandleHandshakeEnvelope(local.keys, *third.reply, now, now + kLimit);
}

TEST(PeerConn, TheFirstHandshakeFromThePeerStartsAResponderInTheCurrentSlot) {
  const Side local, remote;
  PeerConn peer("announced");
  const auto now = PeerConn::Clock::now();
  const HandshakeOutcome outcome = HandshakeFromRemote(peer, local, remote, now);
  EXPECT_TRUE(outcome.done);
  EXPECT_FALSE(outcome.failed);
  EXPECT_FALSE(outcome.used_pending);
  ASSERT_TRUE(outcome.peer_static_key.has_value());
  EXPECT_EQ(outcome.peer_static_key->bytes, remote.keys.public_key);
  EXPECT_EQ(peer.current_state(), NoiseSession::kEstablished);
  EXPECT_EQ(peer.announced_static_key(), "announced");
}

TEST(PeerConn, RekeysStartedByThePeerAreAcceptedAtMostOncePerTwoSeconds) {
  const Side local, remote;
  PeerConn peer("");
  const auto start = PeerConn::Clock::now();
  HandshakeFromRemote(peer, local, remote, start);  // the first handshake is no rekey

  struct Step {
    std::chrono::milliseconds at;
    bool accepted;
  } steps[] = {{0ms, true}, {1500ms, false}, {1999ms, false}, {2000ms, true}, {2500ms, false}, {4100ms, true}};
  for (const Step& step : steps) {
    auto [initiator, first] = NoiseSession::AsInitiator(remote.keys);
    const HandshakeOutcome outcome =
        peer.HandleHandshakeEnvelope(local.keys, first, start + step.at, start + step.at + kLimit);
    EXPECT_EQ(outcome.reply.has_value(), step.accepted) << step.at.count();
    if (!step.accepted) {
      EXPECT_FALSE(outcome.done || outcome.used_pending || outcome.failed || outcome.peer_static_key);
      continue;
    }
    EXPECT_TRUE(outcome.used_pending);
    const noise::HandshakeStep third = initiator.HandleHandshakeMessage(*outcome.reply);
    const HandshakeOutcome last =
        peer.HandleHandshakeEnvelope(local.keys, *third.reply, start + step.at, start + step.at + kLimit);
    EXPECT_TRUE(last.done && last.used_pending && !last.failed);
    peer.PromotePending();
    // The promoted session talks with the new remote session.
    const Bytes ciphertext = peer.Send(Bytes{'h', 'i'});
    EXPECT_EQ(initiator.Decrypt(ciphertext), (Bytes{'h', 'i'}));
  }
}

TEST(PeerConn, APendingSessionTakesTheMessagesUntilItIsSettled) {
  const Side local, remote;
  PeerConn peer("");
  const auto now = PeerConn::Clock::now();
  HandshakeFromRemote(peer, local, remote, now);
  const Bytes first = peer.StartRekeyAsInitiator(local.keys, now + kLimit);
  EXPECT_EQ(first.size(), 32U);
  EXPECT_TRUE(peer.has_pending());

  // The remote answers the rekey; its message 2 completes the pending initiator.
  NoiseSession responder = NoiseSession::AsResponder(remote.keys);
  const noise::HandshakeStep second = responder.HandleHandshakeMessage(first);
  const HandshakeOutcome outcome = peer.HandleHandshakeEnvelope(local.keys, *second.reply, now, now + kLimit);
  EXPECT_TRUE(outcome.done && outcome.used_pending && !outcome.failed);
  ASSERT_TRUE(outcome.reply.has_value());
  EXPECT_EQ(outcome.reply->size(), 64U);
  // The old session still carries traffic until the pending one is promoted.
  const Bytes old_ciphertext = peer.Send(Bytes{1});
  peer.PromotePending();
  EXPECT_FALSE(peer.has_pending());
  responder.HandleHandshakeMessage(*outcome.reply);
  EXPECT_THROW(responder.Decrypt(old_ciphertext), noise::DecryptError);
  EXPECT_EQ(responder.Decrypt(peer.Send(Bytes{2})), Bytes{2});

  // A forged message 2 for a new rekey fails only the pending session.
  peer.StartRekeyAsInitiator(local.keys, now + kLimit);
  const HandshakeOutcome forged = peer.HandleHandshakeEnvelope(local.keys, Bytes(96, 7), now, now + kLimit);
  EXPECT_TRUE(forged.done && forged.failed && forged.used_pending);
  peer.AbandonPending();
  EXPECT_EQ(peer.current_state(), NoiseSession::kEstablished);
}

TEST(PeerConn, AFailedCurrentSessionIsReplacedOnlyByAFreshFirstMessage) {
  const Side local, remote;
  PeerConn peer("");
  const auto now = PeerConn::Clock::now();
  const HandshakeOutcome broken = peer.HandleHandshakeEnvelope(local.keys, Bytes(31, 1), now, now + kLimit);
  EXPECT_TRUE(broken.done && broken.failed && !broken.used_pending);
  EXPECT_EQ(peer.current_state(), NoiseSession::kFailed);

  // A later message of another size still meets the failed session.
  const HandshakeOutcome stray = peer.HandleHandshakeEnvelope(local.keys, Bytes(64, 1), now, now + kLimit);
  EXPECT_TRUE(stray.done && stray.failed);

  const HandshakeOutcome fresh = HandshakeFromRemote(peer, local, remote, now);
  EXPECT_TRUE(fresh.done && !fresh.failed);
  EXPECT_EQ(peer.current_state(), NoiseSession::kEstablished);
}

TEST(PeerConn, SendAndRecvNeedAnEstablishedCurrentSession) {
  const Side local;
  PeerConn peer("");
  EXPECT_THROW(peer.Send(Bytes{1}), noise::NotReadyError);
  EXPECT_THROW(peer.Recv(Bytes(17, 0)), noise::NotReadyError);
  peer.StartAsInitiator(local.keys, PeerConn::Clock::now() + kLimit);
  EXPECT_THROW(peer.Send(Bytes{1}), noise::NotReadyError);
  peer.DropCurrent();
  EXPECT_FALSE(peer.has_current());
}

// The peer lost its side of a handshake (the relay cut it off, or a stray
// frame started one it knows nothing of) and starts afresh: its new message 1
// takes the place of the half-finished handshake instead of failing against it.
TEST(PeerConn, AFreshFirstMessageReplacesAHandshakeThePeerLeftHalfFinished) {
  const Side local, remote;
  const auto now = PeerConn::Clock::now();
  for (const bool established : {false, true}) {
    PeerConn peer("");
    if (established) HandshakeFromRemote(peer, local, remote, now);
    auto [abandoned, stale_first] = NoiseSession::AsInitiator(remote.keys);
    const HandshakeOutcome stale = peer.HandleHandshakeEnvelope(local.keys, stale_first, now, now + kLimit);
    ASSERT_TRUE(stale.reply.has_value()) << established;
    EXPECT_EQ(stale.used_pending, established);

    const HandshakeOutcome fresh = HandshakeFromRemote(peer, local, remote, now + 100ms);
    EXPECT_TRUE(fresh.done && !fresh.failed) << established;
    EXPECT_EQ(fresh.used_pending, established);
    if (established) peer.PromotePending();
    EXPECT_EQ(peer.current_state(), NoiseSession::kEstablished);
  }

  // A handshake this side started is not the peer's to replace: its message 1
  // goes to it and fails it.
  PeerConn peer("");
  HandshakeFromRemote(peer, local, remote, now);
  peer.StartRekeyAsInitiator(local.keys, now + kLimit);
  auto [other, first] = NoiseSession::AsInitiator(remote.keys);
  const HandshakeOutcome clash = peer.HandleHandshakeEnvelope(local.keys, first, now, now + kLimit);
  EXPECT_TRUE(clash.failed && clash.used_pending);
}

TEST(PeerConn, HandshakesThatRunOutOfTimeAreDroppedAndOursGetLongerEachTime) {
  const Side local, remote;
  const auto start = PeerConn::Clock::now();
  PeerConn peer("");
  EXPECT_FALSE(peer.NextDeadline().has_value());
  HandshakeFromRemote(peer, local, remote, start);
  EXPECT_FALSE(peer.NextDeadline().has_value()) << "a finished handshake has no deadline";

  // This side's rekeys: each that runs out of time lets the next take twice as long, up to a minute.
  auto now = start;
  std::vector<long> limits;
  for (int i = 0; i < 6; ++i) {
    const auto limit = peer.HandshakeLimit(kLimit);
    limits.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    peer.StartRekeyAsInitiator(local.keys, now + limit);
    EXPECT_EQ(peer.NextDeadline(), now + limit);
    EXPECT_FALSE(peer.TakeExpired(now + limit - 1ns).has_value());
    const auto expired = peer.TakeExpired(now + limit);
    ASSERT_TRUE(expired.has_value());
    EXPECT_TRUE(expired->ours && expired->pending);
    EXPECT_FALSE(peer.has_pending());
    now += limit;
  }
  EXPECT_EQ(limits, (std::vector<long>{5, 10, 20, 40, 60, 60}));
  EXPECT_EQ(peer.current_state(), NoiseSession::kEstablished) << "the session in use stays";

  // One that finishes sets the time back.
  peer.StartRekeyAsInitiator(local.keys, now + kLimit);
  peer.AbandonPending();
  HandshakeFromRemote(peer, local, remote, now + 10s);
  peer.PromotePending();
  EXPECT_EQ(peer.HandshakeLimit(kLimit), kLimit);

  // The peer's first handshake, stuck after message 2, is dropped from the current slot.
  PeerConn fresh("");
  auto [initiator, first] = NoiseSession::AsInitiator(remote.keys);
  fresh.HandleHandshakeEnvelope(local.keys, first, start, start + kLimit);
  const auto expired = fresh.TakeExpired(start + kLimit);
  ASSERT_TRUE(expired.has_value());
  EXPECT_FALSE(expired->ours || expired->pending);
  EXPECT_FALSE(fresh.has_current());
}

TEST(PeerConn, EndingHalfFinishedHandshakesKeepsTheEstablishedSessionAndLiftsTheRekeyLimit) {
  const Side local, remote;
  const auto now = PeerConn::Clock::now();
  PeerConn peer("");
  HandshakeFromRemote(peer, local, remote, now);
  auto [initiator, first] = NoiseSession::AsInitiator(remote.keys);
  ASSERT_TRUE(peer.HandleHandshakeEnvelope(local.keys, first, now, now + kLimit).reply.has_value());
  peer.EndHalfFinished();
  EXPECT_FALSE(peer.has_pending());
  EXPECT_FALSE(peer.NextDeadline().has_value());
  EXPECT_EQ(peer.current_state(), NoiseSession::kEstablished);
  // Within two seconds of the rekey that was cut off, the next one is answered.
  const HandshakeOutcome again = HandshakeFromRemote(peer, local, remote, now + 500ms);
  EXPECT_TRUE(again.done && !again.failed);

  PeerConn first_time("");
  first_time.StartAsInitiator(local.keys, now + kLimit);
  first_time.EndHalfFinished();
  EXPECT_FALSE(first_time.has_current()) << "an unfinished first handshake goes too";
}

}  // namespace
}  // namespace strelix
