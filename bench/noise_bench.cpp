// Noise transport of the relay SDK against bare ChaCha20-Poly1305 from libsodium
// (the ceiling: the same cipher with no framing, no allocation, no state), for
// one message size at a time: encrypt on one session, decrypt on the other.
// Also full XX handshakes per second (both sides, three messages).
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "strelix/session.h"

namespace {

using Clock = std::chrono::steady_clock;
using strelix::noise::Bytes;
using strelix::noise::NoiseSession;

// The minimum length of each Rate call. The whole program takes about 15 s: two sizes, three runs
// and two transports make 12, and the handshakes add 3.
constexpr double kSecondsPerRun = 1.0;
constexpr int kRuns = 3;  // best of, to ride out a busy machine

// Calls `batch` (which does `per_batch` operations) until the time is up;
// returns operations per second.
template <typename Batch>
double Rate(Batch&& batch, int per_batch) {
  std::uint64_t operations = 0;
  const auto start = Clock::now();
  const auto stop = start + std::chrono::duration<double>(kSecondsPerRun);
  auto now = start;
  while (now < stop) {
    batch();
    operations += static_cast<std::uint64_t>(per_batch);
    // The clock is read once per batch rather than per operation, which keeps its cost out of the
    // result for small messages.
    now = Clock::now();
  }
  // Divides by the time really spent, since the last batch runs past `stop`: 100 batches of 256 in
  // 1.25 s give 20480 per second, not 25600.
  return static_cast<double>(operations) / std::chrono::duration<double>(now - start).count();
}

// The two ends of one established channel; what `initiator` encrypts, `responder` decrypts.
struct Pair {
  NoiseSession initiator;
  NoiseSession responder;
};

// Runs both sides in memory. Each reply is the input of the other side's next step, so the order
// of the calls is fixed. The responder takes the last message, which is why its state is the one
// checked.
Pair Handshake(const strelix::noise::KeyPair& initiator_static, const strelix::noise::KeyPair& responder_static) {
  auto [initiator, first] = NoiseSession::AsInitiator(initiator_static);
  NoiseSession responder = NoiseSession::AsResponder(responder_static);
  const auto second = responder.HandleHandshakeMessage(first);
  const auto third = initiator.HandleHandshakeMessage(*second.reply);
  responder.HandleHandshakeMessage(*third.reply);
  if (responder.state() != NoiseSession::kEstablished) throw std::runtime_error("handshake failed");
  return Pair{std::move(initiator), std::move(responder)};
}

// Allocates all buffers before the timing starts and reuses them, so the loop measures the cipher
// alone.
double BareRoundTrips(std::size_t size) {
  std::vector<std::uint8_t> key(crypto_aead_chacha20poly1305_ietf_KEYBYTES, 7);
  std::vector<std::uint8_t> plaintext(size, 0x5a);
  // Room for the authentication tag after the text: 200 bytes become 216. The vector is exactly as
  // long as the encrypted message, so its size() can be passed to the decryption.
  std::vector<std::uint8_t> ciphertext(size + crypto_aead_chacha20poly1305_ietf_ABYTES);
  std::vector<std::uint8_t> decrypted(size);
  std::uint8_t nonce[crypto_aead_chacha20poly1305_ietf_NPUBBYTES] = {};
  std::uint64_t counter = 0;
  // Large messages get small batches, so a batch stays short and overshoots the time limit little:
  // 256 * 200 is 51200 bytes and 4 * 65536 is 262144.
  const int per_batch = size < 4096 ? 256 : 4;
  return Rate(
      [&] {
        for (int i = 0; i < per_batch; ++i) {
          // The counter fills bytes 4 to 11 of the 12-byte nonce and the first four stay zero. It
          // advances after the copy, so each encryption gets a fresh nonce and the matching
          // decryption reuses the same one.
          std::copy_n(reinterpret_cast<const std::uint8_t*>(&counter), 8, nonce + 4);
          ++counter;
          unsigned long long length = 0;
          crypto_aead_chacha20poly1305_ietf_encrypt(ciphertext.data(), &length, plaintext.data(), size, nullptr, 0,
                                                    nullptr, nonce, key.data());
          if (crypto_aead_chacha20poly1305_ietf_decrypt(decrypted.data(), &length, nullptr, ciphertext.data(),
                                                        ciphertext.size(), nullptr, 0, nonce, key.data()) != 0) {
            throw std::runtime_error("bare decryption failed");
          }
        }
      },
      per_batch);
}

// The handshake happens before Rate is called and is not timed. The plaintext and batch sizes
// match BareRoundTrips, so the two rates can be divided.
double NoiseRoundTrips(std::size_t size) {
  Pair pair = Handshake(strelix::noise::GenerateKeypair(), strelix::noise::GenerateKeypair());
  const Bytes plaintext(size, 0x5a);
  const int per_batch = size < 4096 ? 256 : 4;
  std::size_t check = 0;
  const double rate = Rate(
      [&] {
        for (int i = 0; i < per_batch; ++i) {
          // Each message is decrypted before the next is encrypted, which keeps the two sessions
          // in step. The buffers that both calls return are part of the measured cost.
          const Bytes received = pair.responder.Decrypt(pair.initiator.Encrypt(plaintext));
          check += received.size();
        }
      },
      per_batch);
  // Also gives the decrypted data a use outside the loop. Size 0 is exempt because its sum is
  // rightly 0.
  if (check == 0 && size > 0) throw std::runtime_error("nothing decrypted");
  return rate;
}

// The static keys are made once, outside the timing. Each operation includes destroying the two
// sessions it built.
double Handshakes() {
  const auto initiator_static = strelix::noise::GenerateKeypair();
  const auto responder_static = strelix::noise::GenerateKeypair();
  return Rate(
      [&] { Handshake(initiator_static, responder_static); },
      1);
}

}  // namespace

int main() {
  // Returns 1 when the library is already initialised, so only a negative value is a failure.
  if (sodium_init() < 0) {
    std::fprintf(stderr, "libsodium failed to initialise\n");
    return 1;
  }
  std::printf("Noise transport (encrypt on one session + decrypt on the other) vs bare libsodium\n");
  std::printf("ChaCha20-Poly1305 IETF, best of %d runs of %.1f s\n\n", kRuns, kSecondsPerRun);
  std::printf("%10s %16s %16s %12s %12s %8s %8s\n", "size", "bare msg/s", "noise msg/s", "bare MB/s", "noise MB/s",
              "ratio", "target");
  // `target` is only printed beside the measured ratio; missing it does not change the exit
  // status.
  struct Size {
    std::size_t bytes;
    double target;
  };
  for (const Size size : {Size{200, 0.70}, Size{64 * 1024, 0.90}}) {
    double bare = 0;
    double noise = 0;
    for (int run = 0; run < kRuns; ++run) {  // interleaved, so both see the same machine
      // Keeps the highest rate for each side separately, so the ratio may compare two different
      // runs.
      bare = std::max(bare, BareRoundTrips(size.bytes));
      noise = std::max(noise, NoiseRoundTrips(size.bytes));
    }
    // Converts messages to megabytes: 200 bytes are 0.0002 MB, so a million messages per second
    // show as 200.0 MB/s.
    const double mb = static_cast<double>(size.bytes) / 1e6;
    std::printf("%10zu %16.0f %16.0f %12.1f %12.1f %7.1f%% %7.0f%%\n", size.bytes, bare, noise, bare * mb, noise * mb,
                100.0 * noise / bare, 100.0 * size.target);
  }
  double handshakes = 0;
  for (int run = 0; run < kRuns; ++run) handshakes = std::max(handshakes, Handshakes());
  std::printf("\nXX handshakes (both sides, 3 messages): %.0f per second (%.1f us each)\n", handshakes,
              1e6 / handshakes);
  return 0;
}
