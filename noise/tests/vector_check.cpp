// Checks Noise_XX_25519_ChaChaPoly_BLAKE2s test vectors against the Noise core.
//
//   noise_vector_check [--skip-missing] [--tamper transport|hash|protocol] FILE
//
// FILE holds a JSON object with a "vectors" array (or the array itself) in the
// common test-vector format: init_/resp_ prologue, static and ephemeral private
// keys, optional handshake_hash, and messages of payload and ciphertext that
// alternate between initiator and responder. Vectors of other protocols are
// skipped. Every handshake message, transport message and handshake hash is
// checked in both roles. Exit status: 0 all checked vectors match, 1 a mismatch,
// 2 the file cannot be used or holds no vector of this protocol, 77 (with
// --skip-missing) the file does not exist.
//
// --tamper changes the first vector before the check, so that a test can show the
// checker notices: "transport" the last message's ciphertext, "hash" the handshake
// hash, "protocol" the protocol name.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "noise/handshake_state.h"
#include "noise/primitives.h"
#include "noise/tests/test_util.h"

namespace {

using nlohmann::json;
using veltraxon::noise::Bytes;
using veltraxon::noise::HandshakeState;
using veltraxon::noise::KeyPair;
using veltraxon::noise::Role;
using veltraxon::noise::SecretKey;
using veltraxon::noise::test::FromHex;
using veltraxon::noise::test::ToHex;

std::string StringField(const json& vector, const char* key) {
  const auto it = vector.find(key);
  return it != vector.end() && it->is_string() ? it->get<std::string>() : std::string();
}

KeyPair KeyFromHex(const json& vector, const char* key) {
  const std::string hex = StringField(vector, key);
  if (hex.empty()) throw std::runtime_error(std::string("missing ") + key);
  return veltraxon::noise::KeypairFromPrivate(SecretKey(FromHex(hex)));
}

std::string ProtocolName(const json& vector) {
  if (const auto it = vector.find("protocol_name"); it != vector.end() && it->is_string()) {
    return it->get<std::string>();
  }
  if (const auto it = vector.find("name"); it != vector.end() && it->is_string() &&
                                           it->get<std::string>().rfind("Noise_", 0) == 0) {
    return it->get<std::string>();
  }
  const std::string pattern = StringField(vector, "pattern");
  if (pattern.empty()) return {};
  return "Noise_" + pattern + "_" + StringField(vector, "dh") + "_" + StringField(vector, "cipher") + "_" +
         StringField(vector, "hash");
}

void Expect(const Bytes& got, const Bytes& want, const std::string& what) {
  if (got != want) {
    throw std::runtime_error(what + ": got " + ToHex(got) + ", want " + ToHex(want));
  }
}

// Runs one vector; throws with a description at the first mismatch.
void RunVector(const json& vector) {
  const Bytes init_prologue = FromHex(StringField(vector, "init_prologue"));
  const Bytes resp_prologue = FromHex(StringField(vector, "resp_prologue"));
  HandshakeState initiator(Role::kInitiator, KeyFromHex(vector, "init_static"), init_prologue,
                           KeyFromHex(vector, "init_ephemeral"));
  HandshakeState responder(Role::kResponder, KeyFromHex(vector, "resp_static"), resp_prologue,
                           KeyFromHex(vector, "resp_ephemeral"));
  std::optional<HandshakeState::SplitResult> init_split;
  std::optional<HandshakeState::SplitResult> resp_split;

  const json& messages = vector.at("messages");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const bool from_initiator = i % 2 == 0;
    const Bytes payload = FromHex(messages[i].at("payload").get<std::string>());
    const Bytes ciphertext = FromHex(messages[i].at("ciphertext").get<std::string>());
    const std::string where = "message " + std::to_string(i) + (from_initiator ? " (initiator" : " (responder");

    if (!init_split || !resp_split) {
      HandshakeState& sender = from_initiator ? initiator : responder;
      HandshakeState& receiver = from_initiator ? responder : initiator;
      auto written = sender.WriteMessage(payload);
      Expect(written.bytes, ciphertext, where + " writes handshake)");
      auto read = receiver.ReadMessage(ciphertext);
      Expect(read.bytes, payload, where + " handshake payload read back)");
      if (written.split.has_value() != read.split.has_value()) {
        throw std::runtime_error(where + "): only one side completed the handshake");
      }
      if (written.split) {
        (from_initiator ? init_split : resp_split) = std::move(written.split);
        (from_initiator ? resp_split : init_split) = std::move(read.split);
      }
      continue;
    }
    auto& sender = from_initiator ? *init_split : *resp_split;
    auto& receiver = from_initiator ? *resp_split : *init_split;
    Expect(sender.send.EncryptWithAd({}, payload), ciphertext, where + " encrypts transport)");
    Expect(receiver.receive.DecryptWithAd({}, ciphertext), payload, where + " transport read back)");
  }

  const std::string hash = StringField(vector, "handshake_hash");
  if (!hash.empty()) {
    if (!init_split || !resp_split) throw std::runtime_error("handshake did not complete");
    const Bytes want = FromHex(hash);
    Expect(Bytes(init_split->handshake_hash.begin(), init_split->handshake_hash.end()), want,
           "initiator handshake hash");
    Expect(Bytes(resp_split->handshake_hash.begin(), resp_split->handshake_hash.end()), want,
           "responder handshake hash");
  }
}

constexpr int kSkipped = 77;

// Changes the first vector as `what` says; false for an unknown change or a vector without the
// part to change.
bool Tamper(json& document, const std::string& what) {
  json& vectors = document.is_object() ? document["vectors"] : document;
  if (!vectors.is_array() || vectors.empty() || !vectors[0].is_object()) return false;
  json& vector = vectors[0];
  if (what == "protocol") {
    vector["protocol_name"] = "Noise_NN_25519_ChaChaPoly_BLAKE2s";
  } else if (what == "hash") {
    vector["handshake_hash"] = std::string(64, '0');
  } else if (what == "transport") {
    json& messages = vector["messages"];
    if (!messages.is_array() || messages.empty()) return false;
    std::string ciphertext = messages.back().value("ciphertext", "");
    if (ciphertext.empty()) return false;
    ciphertext[0] = ciphertext[0] == '0' ? '1' : '0';
    messages.back()["ciphertext"] = ciphertext;
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool skip_missing = false;
  std::string tamper;
  int arg = 1;
  for (; arg < argc - 1; ++arg) {
    const std::string option = argv[arg];
    if (option == "--skip-missing") {
      skip_missing = true;
    } else if (option == "--tamper" && arg + 1 < argc - 1) {
      tamper = argv[++arg];
    } else {
      break;
    }
  }
  if (arg != argc - 1) {
    std::cerr << "usage: " << argv[0] << " [--skip-missing] [--tamper transport|hash|protocol] VECTOR_FILE\n";
    return 2;
  }
  const std::string path = argv[arg];
  if (skip_missing && !std::filesystem::exists(path)) {
    std::cout << "skipped: " << path << " does not exist (the shared test data is absent; "
              << "VELTRAXON_SHARED_DATA names its folder)\n";
    return kSkipped;
  }
  json document;
  try {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    document = json::parse(in);
  } catch (const std::exception& e) {
    std::cerr << "error: " << e.what() << "\n";
    return 2;
  }
  if (!tamper.empty() && !Tamper(document, tamper)) {
    std::cerr << "error: cannot tamper with " << tamper << " in " << path << "\n";
    return 2;
  }
  const json* vectors = &document;
  if (document.is_object()) {
    const auto it = document.find("vectors");
    if (it == document.end()) {
      std::cerr << "error: no \"vectors\" array\n";
      return 2;
    }
    vectors = &*it;
  }
  if (!vectors->is_array()) {
    std::cerr << "error: \"vectors\" is not an array\n";
    return 2;
  }

  int checked = 0;
  int failed = 0;
  for (std::size_t i = 0; i < vectors->size(); ++i) {
    const json& vector = (*vectors)[i];
    if (!vector.is_object() || ProtocolName(vector) != veltraxon::noise::kProtocolName) continue;
    ++checked;
    // A vector marked "fail" describes a handshake that must not succeed.
    const bool must_fail = vector.value("fail", false);
    std::string problem;
    try {
      RunVector(vector);
    } catch (const std::exception& e) {
      problem = e.what();
    }
    if (must_fail == problem.empty()) {
      ++failed;
      std::cout << "FAIL vector " << i << ": " << (must_fail ? "expected a failure" : problem) << "\n";
    } else {
      std::cout << "ok   vector " << i << "\n";
    }
  }
  if (checked == 0) {
    std::cerr << "error: no " << veltraxon::noise::kProtocolName << " vector in " << path << "\n";
    return 2;
  }
  std::cout << checked << " vector(s) checked, " << failed << " failed\n";
  return failed == 0 ? 0 : 1;
}
