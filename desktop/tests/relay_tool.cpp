// The desktop's relay client and activation behind a line protocol, for the end-to-end tests in
// tests/e2e (desktop_relay.test.mjs, desktop_activation.test.mjs).
//
//   relay_tool client --url U --id ID --token T --store FILE [--key FILE] [--ping-ms N]
//                     [--reconnect-min-ms N | --no-reconnect] [--reconnect-max-ms N]
//     prints "connected <public key>" or "connect-error <kind> <text>", then takes commands:
//       accept-pair <code>   -> "paired <peer> <key>" | "pair-error <kind> <text>"
//       close                -> "closed"
//       messages             -> "message <peer> <hex> <received_at>" per queued message, then "messages-done"
//       wait-end             -> "ended" once the connection task has ended and every message is taken
//       exit
//     and reports the client's callbacks: "disconnected <reason>", "reconnected", "peer-ready <id>",
//     "peer-status <id> <0|1>".
//   relay_tool activate --app-dir DIR --code C --relay-url U --source JSON [--stop-after-ms N]
//     prints "activated <peer>" or "activation-error <text>" and ends; with --stop-after-ms, the
//     activation is called off after N ms, as a disconnect or Quit does.
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "activation/pairing.h"
#include "relay/client.h"
#include "support/hex.h"

namespace {

namespace activation = veltraxon_desktop_lib::activation;
namespace mavlink = veltraxon_desktop_lib::mavlink;
namespace client = veltraxon_desktop_lib::strelix::client;
namespace crypto = veltraxon_desktop_lib::strelix::crypto;

std::mutex output_mutex;

void say(const std::string& line) {
  const std::lock_guard lock(output_mutex);
  std::cout << line << std::endl;
}

std::map<std::string, std::string> arguments(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 2; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "--no-reconnect") {
      args[name] = "1";
    } else if (i + 1 < argc) {
      args[name] = argv[++i];
    }
  }
  return args;
}

int run_client(std::map<std::string, std::string> args) {
  client::Options options;
  options.device_id = args["--id"];
  options.device_token = args["--token"];
  options.peer_store_path = args["--store"];
  if (args.count("--key")) {
    auto key = crypto::PrivateKey::load_or_generate(args["--key"]);
    if (!key) {
      say("key-error " + key.error().text());
      return 1;
    }
    options.private_key = std::move(key).value();
  }
  if (args.count("--ping-ms")) options.ping_interval = std::chrono::milliseconds(std::stoll(args["--ping-ms"]));
  if (args.count("--reconnect-min-ms")) {
    options.reconnect_min_wait = std::chrono::milliseconds(std::stoll(args["--reconnect-min-ms"]));
  }
  if (args.count("--reconnect-max-ms")) {
    options.reconnect_max_wait = std::chrono::milliseconds(std::stoll(args["--reconnect-max-ms"]));
  }
  if (args.count("--no-reconnect")) options.reconnect_min_wait.reset();
  options.on_disconnected = [](const std::string& reason) { say("disconnected " + reason); };
  options.on_reconnected = [] { say("reconnected"); };
  options.on_peer_ready = [](const std::string& peer) { say("peer-ready " + peer); };
  options.on_peer_status = [](const std::string& peer, bool online) {
    say("peer-status " + peer + " " + (online ? "1" : "0"));
  };
  const std::string public_key = options.private_key.public_key().to_base64();

  auto connected = client::connect(args["--url"], std::move(options));
  if (!connected) {
    say("connect-error " + std::to_string(connected.error().code()) + " " + connected.error().text());
    return 0;
  }
  auto [client, messages] = std::move(connected).value();
  say("connected " + public_key);

  for (std::string line; std::getline(std::cin, line);) {
    const std::string command = line.substr(0, line.find(' '));
    const std::string rest = line.size() > command.size() ? line.substr(command.size() + 1) : std::string();
    if (command == "accept-pair") {
      auto paired = client.accept_pair(rest);
      if (paired) {
        say("paired " + paired.value().peer_id + " " + paired.value().static_key.to_base64());
      } else {
        say("pair-error " + std::to_string(paired.error().code()) + " " + paired.error().text());
      }
    } else if (command == "close") {
      client.close();
      say("closed");
    } else if (command == "messages") {
      while (auto message = messages.next(std::chrono::steady_clock::now())) {
        say("message " + message->peer_id + " " + veltraxon::test_support::to_hex(message->payload) + " " + message->received_at.value_or("-"));
      }
      say("messages-done");
    } else if (command == "wait-end") {
      while (messages.next()) {
      }
      say("ended");
    } else if (command == "exit") {
      break;
    }
  }
  return 0;
}

int run_activation(std::map<std::string, std::string> args) {
  const auto source = mavlink::MavlinkSource::from_json(nlohmann::json::parse(args["--source"]));
  if (!source.ok()) {
    say("source-error " + source.error());
    return 1;
  }
  std::stop_source stop;
  std::jthread caller_off;
  if (args.count("--stop-after-ms")) {
    caller_off = std::jthread([&stop, delay = std::chrono::milliseconds(std::stoll(args["--stop-after-ms"]))](
                                  std::stop_token finished) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      if (!wake.wait_for(lock, finished, delay, [] { return false; })) stop.request_stop();
    });
  }
  const auto result = activation::pairing::activate(args["--app-dir"], args["--code"], args["--relay-url"],
                                                    source.value(), stop.get_token());
  if (result.ok()) {
    say("activated " + result.value().peer_id);
  } else {
    say("activation-error " + result.error());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "client") return run_client(arguments(argc, argv));
    if (mode == "activate") return run_activation(arguments(argc, argv));
    std::cerr << "usage: relay_tool client|activate [options]\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "relay_tool: " << error.what() << "\n";
    return 1;
  }
}
