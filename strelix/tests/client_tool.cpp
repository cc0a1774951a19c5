// A relay device for end-to-end tests: one strelix::Client, driven over standard
// input and output with one command or event per line (bytes in hex).
//
//   strelix_client_tool --url U --id ID --token T --key KEYFILE --store PEERS.json
//                       [--ping S] [--min-wait S] [--max-wait S]
//
// Output:  key <base64>                 this device's static public key (first line)
//          connected                    Connect returned
//          connect-failed <code> <text> Connect threw (the tool then exits with status 3)
//          reconnected | disconnected <reason> | ready <peer> | status <peer> <0|1>
//          refused <code> <text> | handshake-failed <peer> <reason> | warning <text>
//          message <peer> <hex>
//          pair-code <code> <expires_in>
//          paired <peer> <base64 key>   a pairing finished
//          pair-failed <code> <text>    a pairing failed (code -1: not a strelix::Error)
//          send-failed <code> <text>
//          closed | destroyed
// Input:   request-pair | accept-pair <code> | send <peer> <hex>
//          close | destroy              Close() or destroy the client, from this thread
//          on-message close|destroy     do it inside the next on_message callback instead
//          exit
#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <strelix/client.h>
#include <strelix/crypto.h>
#include <strelix/error.h>

#include "support/hex.h"

namespace {

std::mutex output_mutex;

void Say(const std::string& line) {
  std::string clean = line;
  for (char& c : clean) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const std::lock_guard lock(output_mutex);
  std::cout << clean << std::endl;
}

std::string Failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const strelix::Error& e) {
    return std::to_string(static_cast<int>(e.code())) + " " + e.what();
  } catch (const std::exception& e) {
    return std::string("-1 ") + e.what();
  }
}

enum class Action { kNone, kClose, kDestroy };

// The client, shared so that a callback can take it away.
struct Holder {
  std::mutex mutex;
  std::shared_ptr<strelix::Client> client;
  std::atomic<Action> on_message{Action::kNone};

  std::shared_ptr<strelix::Client> Get() {
    const std::lock_guard lock(mutex);
    return client;
  }
  void Destroy() {
    std::shared_ptr<strelix::Client> taken;
    {
      const std::lock_guard lock(mutex);
      taken = std::move(client);
    }
    taken.reset();
    Say("destroyed");
  }
};

void AwaitPeer(std::future<strelix::Peer> future) {
  try {
    const strelix::Peer peer = future.get();
    Say("paired " + peer.id + " " + peer.static_key.ToBase64());
  } catch (...) {
    Say("pair-failed " + Failure(std::current_exception()));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  std::string key_path;
  strelix::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    if (name == "--url") url = value;
    if (name == "--id") options.device_id = value;
    if (name == "--token") options.device_token = value;
    if (name == "--key") key_path = value;
    if (name == "--store") options.peer_store_path = value;
    if (name == "--ping") options.ping_interval = std::chrono::seconds(std::stoll(value));
    if (name == "--min-wait") options.reconnect_min_wait = std::chrono::seconds(std::stoll(value));
    if (name == "--max-wait") options.reconnect_max_wait = std::chrono::seconds(std::stoll(value));
  }

  auto holder = std::make_shared<Holder>();
  options.on_reconnected = [] { Say("reconnected"); };
  options.on_disconnected = [](const std::string& reason) { Say("disconnected " + reason); };
  options.on_peer_ready = [](const std::string& peer) { Say("ready " + peer); };
  options.on_refused = [](const strelix::Error& error) {
    Say("refused " + std::to_string(static_cast<int>(error.code())) + " " + error.what());
  };
  options.on_handshake_failed = [](const std::string& peer, const std::string& reason) {
    Say("handshake-failed " + peer + " " + reason);
  };
  options.on_warning = [](const std::string& text) { Say("warning " + text); };
  options.on_peer_status = [](const std::string& peer, bool online) {
    Say("status " + peer + (online ? " 1" : " 0"));
  };
  options.on_message = [holder](const strelix::Message& message) {
    Say("message " + message.peer_id + " " + veltraxon::test_support::to_hex(message.payload));
    switch (holder->on_message.exchange(Action::kNone)) {
      case Action::kClose:
        if (const auto client = holder->Get()) client->Close();
        Say("closed");
        break;
      case Action::kDestroy:
        holder->Destroy();
        break;
      case Action::kNone:
        break;
    }
  };

  try {
    if (!key_path.empty()) options.private_key = strelix::PrivateKey::LoadOrGenerate(key_path);
    Say("key " + options.private_key.GetPublicKey().ToBase64());
    holder->client = strelix::Client::Connect(url, std::move(options));
    Say("connected");
  } catch (...) {
    Say("connect-failed " + Failure(std::current_exception()));
    return 3;
  }

  std::vector<std::jthread> waits;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::shared_ptr<strelix::Client> client = holder->Get();
    if (command == "exit") break;
    if (!client) {
      Say("error no client");
      continue;
    }
    if (command == "request-pair") {
      waits.emplace_back([client] {
        try {
          strelix::PairCode code = client->RequestPairCode();
          Say("pair-code " + code.code + " " + std::to_string(code.expires_in));
          AwaitPeer(code.peer_promise->get_future());
        } catch (...) {
          Say("pair-failed " + Failure(std::current_exception()));
        }
      });
    } else if (command == "accept-pair") {
      std::string code;
      words >> code;
      try {
        waits.emplace_back(AwaitPeer, client->AcceptPair(code));
      } catch (...) {
        Say("pair-failed " + Failure(std::current_exception()));
      }
    } else if (command == "send") {
      std::string peer;
      std::string hex;
      words >> peer >> hex;
      try {
        const auto bytes = veltraxon::test_support::from_hex(hex);
        client->Send(peer, std::as_bytes(std::span<const std::uint8_t>(bytes)));
      } catch (...) {
        Say("send-failed " + Failure(std::current_exception()));
      }
    } else if (command == "close") {
      client->Close();
      Say("closed");
    } else if (command == "destroy") {
      client.reset();
      holder->Destroy();
    } else if (command == "on-message") {
      std::string what;
      words >> what;
      holder->on_message = what == "destroy" ? Action::kDestroy : Action::kClose;
    } else {
      Say("error unknown command " + command);
    }
  }
  // Pairing waits end when the client closes.
  if (const auto client = holder->Get()) client->Close();
  holder->Destroy();
  waits.clear();
  return 0;
}
