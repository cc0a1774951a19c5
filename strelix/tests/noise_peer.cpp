// A Noise peer for interoperability tests: one NoiseSession of the relay SDK,
// driven over standard input and output with one command per line, bytes in hex.
//
//   strelix_noise_peer initiator|responder
//
// Output:  static <hex>        this side's static public key (first line)
//          hs <hex>            a handshake message to deliver to the other side
//          established <hex>   the handshake completed; the peer's static key
//          failed              the handshake failed
//          tx <hex>            a transport message for the other side
//          rx <hex>            a received plaintext
//          error <text>        a command failed (the session goes on)
// Input:   hs <hex>            a handshake message from the other side
//          send <hex>          a plaintext to encrypt
//          recv <hex>          a transport message to decrypt
#include <exception>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "noise/tests/test_util.h"
#include "strelix/session.h"

namespace {

using strelix::noise::Bytes;
using strelix::noise::NoiseSession;
using veltraxon::noise::test::FromHex;
using veltraxon::noise::test::ToHex;

void ReportOutcome(const NoiseSession& session) {
  if (session.state() == NoiseSession::kEstablished) {
    std::cout << "established " << ToHex(session.peer_static_key()) << std::endl;
  } else {
    std::cout << "failed" << std::endl;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc == 2 ? argv[1] : "";
  if (role != "initiator" && role != "responder") {
    std::cerr << "usage: " << argv[0] << " initiator|responder\n";
    return 2;
  }
  const strelix::noise::KeyPair local = strelix::noise::GenerateKeypair();
  std::cout << "static " << ToHex(local.public_key) << std::endl;

  std::optional<NoiseSession> session;
  if (role == "initiator") {
    auto [initiator, first] = NoiseSession::AsInitiator(local);
    session.emplace(std::move(initiator));
    std::cout << "hs " << ToHex(first) << std::endl;
  } else {
    session.emplace(NoiseSession::AsResponder(local));
  }

  std::string line;
  while (std::getline(std::cin, line)) {
    const std::size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    try {
      if (command == "hs") {
        const strelix::noise::HandshakeStep step = session->HandleHandshakeMessage(FromHex(argument));
        if (step.reply) std::cout << "hs " << ToHex(*step.reply) << std::endl;
        if (step.done) ReportOutcome(*session);
      } else if (command == "send") {
        const Bytes message = session->Encrypt(FromHex(argument));
        std::cout << "tx " << ToHex(message) << std::endl;
      } else if (command == "recv") {
        const Bytes plaintext = session->Decrypt(FromHex(argument));
        std::cout << "rx " << ToHex(plaintext) << std::endl;
      } else {
        std::cout << "error unknown command" << std::endl;
      }
    } catch (const std::exception& e) {
      std::cout << "error " << e.what() << std::endl;
    }
  }
  return 0;
}
