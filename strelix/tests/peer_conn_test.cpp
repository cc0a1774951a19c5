// The per-peer session slots: which session a handshake message goes to, the
// limit on rekeys the peer starts, and promotion of a finished rekey.
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "strelix/peer_conn.h"

namespace strelix {
namespace {

using namespace std::chrono_literals;
using noise::Bytes;
using noise::NoiseSession;

struct Side {
  noise::KeyPair keys = noise::GenerateKeypair();
};

// Runs a full handshake in which `peer` is the responder behind `remote`, the
// remote side initiating: message 1 from remote, message 2 from peer, message 3.
HandshakeOutcome HandshakeFromRemote(PeerConn& peer, const Side& local, const Side& remote,
                                     PeerConn::Clock::time_point now) {
  auto [initiator, first] = NoiseSession::AsInitiator(remote.keys);
  const HandshakeOutcome second = peer.HandleHandshakeEnvelope(local.keys, first, now);
  if (!second.reply) return second;
  const noise::HandshakeStep third = initiator.HandleHandshakeMessage(*second.reply);
  EXPECT_TRUE(third.reply.has_value());
  return peer.HandleHandshakeEnvelope(local.keys, *third.reply, now);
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
    const HandshakeOutcome outcome = peer.HandleHandshakeEnvelope(local.keys, first, start + step.at);
    EXPECT_EQ(outcome.reply.has_value(), step.accepted) << step.at.count();
    if (!step.accepted) {
      EXPECT_FALSE(outcome.done || outcome.used_pending || outcome.failed || outcome.peer_static_key);
      continue;
    }
    EXPECT_TRUE(outcome.used_pending);
    const noise::HandshakeStep third = initiator.HandleHandshakeMessage(*outcome.reply);
    const HandshakeOutcome last = peer.HandleHandshakeEnvelope(local.keys, *third.reply, start + step.at);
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
  const Bytes first = peer.StartRekeyAsInitiator(local.keys);
  EXPECT_EQ(first.size(), 32U);
  EXPECT_TRUE(peer.has_pending());

  // The remote answers the rekey; its message 2 completes the pending initiator.
  NoiseSession responder = NoiseSession::AsResponder(remote.keys);
  const noise::HandshakeStep second = responder.HandleHandshakeMessage(first);
  const HandshakeOutcome outcome = peer.HandleHandshakeEnvelope(local.keys, *second.reply, now);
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
  peer.StartRekeyAsInitiator(local.keys);
  const HandshakeOutcome forged = peer.HandleHandshakeEnvelope(local.keys, Bytes(96, 7), now);
  EXPECT_TRUE(forged.done && forged.failed && forged.used_pending);
  peer.AbandonPending();
  EXPECT_EQ(peer.current_state(), NoiseSession::kEstablished);
}

TEST(PeerConn, AFailedCurrentSessionIsReplacedOnlyByAFreshFirstMessage) {
  const Side local, remote;
  PeerConn peer("");
  const auto now = PeerConn::Clock::now();
  const HandshakeOutcome broken = peer.HandleHandshakeEnvelope(local.keys, Bytes(31, 1), now);
  EXPECT_TRUE(broken.done && broken.failed && !broken.used_pending);
  EXPECT_EQ(peer.current_state(), NoiseSession::kFailed);

  // A later message of another size still meets the failed session.
  const HandshakeOutcome stray = peer.HandleHandshakeEnvelope(local.keys, Bytes(64, 1), now);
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
  peer.StartAsInitiator(local.keys);
  EXPECT_THROW(peer.Send(Bytes{1}), noise::NotReadyError);
  peer.DropCurrent();
  EXPECT_FALSE(peer.has_current());
}

}  // namespace
}  // namespace strelix
