#include "activation/pairing.h"

#include <chrono>

#include "activation/gateway_pins.h"
#include "activation/http_post.h"
#include "mavlink/config.h"
#include "platform/os_error.h"
#include "platform/text_file.h"
#include "platform/utf8.h"
#include "relay/client.h"
#include "relay/http_status.h"
#include "relay/json_reader.h"

namespace veltraxon_desktop_lib::activation::pairing {
namespace {

constexpr const char* kRegistrationBody = R"({"name":"veltraxon-desktop"})";
constexpr std::chrono::seconds kPairingLimit{30};
// The registration exchange as a whole: lookup, connection, TLS, request and the whole answer.
constexpr std::chrono::seconds kRegistrationLimit{15};
// How long a closed relay client may take to say goodbye to the relay and end its thread.
constexpr std::chrono::seconds kClientEndLimit{2};
// A server's text (an error page, say) is cut to about this many characters for the user.
constexpr std::size_t kServerTextLimit = 300;

constexpr const char* kCancelled = "activation cancelled";

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

// The reply of a registration: an object with the two strings (other members skipped), or an
// array of the two strings in order. Throws the reader's error for anything else.
RegisterDeviceResponse read_registration(std::string_view text) {
  strelix::json::Reader reader(text);
  RegisterDeviceResponse response;
  if (reader.peek_value() == '[') {
    reader.begin_array();
    if (!reader.next_element()) reader.fail("invalid length 0, expected struct RegisterDeviceResponse with 2 elements");
    response.device_id = reader.read_string();
    if (!reader.next_element()) reader.fail("invalid length 1, expected struct RegisterDeviceResponse with 2 elements");
    response.device_token = reader.read_string();
    if (reader.next_element()) reader.fail("trailing characters");
  } else {
    if (reader.peek_value() != '{') reader.fail_invalid_type("struct RegisterDeviceResponse");
    reader.begin_object();
    std::optional<std::string> device_id;
    std::optional<std::string> device_token;
    while (const auto key = reader.next_key()) {
      if (*key != "device_id" && *key != "device_token") {
        reader.skip_value();
        continue;
      }
      std::optional<std::string>& slot = *key == "device_id" ? device_id : device_token;
      if (slot) reader.fail("duplicate field `" + *key + "`");
      slot = reader.read_string();
    }
    if (!device_id) reader.fail("missing field `device_id`");
    if (!device_token) reader.fail("missing field `device_token`");
    response = {std::move(*device_id), std::move(*device_token)};
  }
  reader.finish();
  return response;
}

template <class T>
Result<T> failed_file(const std::error_code& error) {
  return Result<T>::failure(platform::os_error_text(error));
}

bool is_c1_or_unicode_space(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Whether the URL holds white space or a control character anywhere, as ASCII or as UTF-8.
bool has_blank_or_control(const std::string& url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto byte = static_cast<unsigned char>(url[i]);
    if (byte <= 0x20 || byte == 0x7F) return true;
    if (byte < 0x80) continue;
    // A two- or three-byte sequence (the characters looked for are all below U+10000).
    char32_t c = 0;
    if ((byte & 0xE0) == 0xC0 && i + 1 < url.size()) {
      c = (byte & 0x1Fu) << 6 | (static_cast<unsigned char>(url[i + 1]) & 0x3Fu);
    } else if ((byte & 0xF0) == 0xE0 && i + 2 < url.size()) {
      c = (byte & 0x0Fu) << 12 | (static_cast<unsigned char>(url[i + 1]) & 0x3Fu) << 6 |
          (static_cast<unsigned char>(url[i + 2]) & 0x3Fu);
    }
    if (is_c1_or_unicode_space(c)) return true;
  }
  return false;
}

}  // namespace

Result<std::string> relay_http_base(const std::string& relay_url) {
  if (has_blank_or_control(relay_url)) {
    return Result<std::string>::failure("relay URL must not contain white space or control characters");
  }
  const std::string url = without_trailing_slashes(relay_url);
  if (starts_with(url, "wss://")) return Result<std::string>::success("https://" + url.substr(6));
  if (starts_with(url, "ws://")) return Result<std::string>::success("http://" + url.substr(5));
  if (starts_with(url, "https://") || starts_with(url, "http://")) return Result<std::string>::success(url);
  return Result<std::string>::failure("relay URL must start with ws://, wss://, http://, or https://, got \"" +
                                      relay_url + "\"");
}

Result<RegisterDeviceResponse> register_device(const std::string& relay_url, std::stop_token stop) {
  using Outcome = Result<RegisterDeviceResponse>;
  const Result<std::string> base = relay_http_base(relay_url);
  if (!base.ok()) return Outcome::failure(base.error());

  const std::string url = base.value() + "/api/v1/devices";
  auto exchanged =
      http_post_json(url, kRegistrationBody, std::chrono::steady_clock::now() + kRegistrationLimit, std::move(stop));
  if (const auto* failure = std::get_if<HttpFailure>(&exchanged)) {
    switch (failure->kind) {
      case HttpFailure::Kind::kStopped:
        return Outcome::failure(kCancelled);
      case HttpFailure::Kind::kTimedOut:
        return Outcome::failure("relay device registration failed: " + failure->text + " within " +
                                std::to_string(kRegistrationLimit.count()) + " s");
      case HttpFailure::Kind::kBuilder:
      case HttpFailure::Kind::kSending:
        break;
    }
    return Outcome::failure("relay device registration failed: " + failure->text);
  }
  const HttpReply& reply = std::get<HttpReply>(exchanged);
  if (reply.status >= 200 && reply.status <= 299) {
    if (reply.body_error) return Outcome::failure("relay device registration returned an unexpected response: " + *reply.body_error);
    try {
      return Outcome::success(read_registration(reply.body));
    } catch (const strelix::json::ReadError&) {
      return Outcome::failure("relay device registration returned an unexpected response: error decoding response body");
    }
  }
  const std::string body = platform::utf8_lossy(reply.body_error ? std::string() : reply.body);
  return Outcome::failure("relay device registration failed: " + strelix::http_status_text(reply.status) + " " +
                          platform::shorten_utf8(body, kServerTextLimit));
}

namespace {

// Closes the client politely and waits (bounded) until its thread has ended, so that activation
// leaves no connection and no thread of its own behind; a stop turns the goodbye into an abort.
void end_client(strelix::client::Client client, const std::stop_token& stop) {
  const std::shared_ptr<strelix::IoThread> thread = client.io_thread();
  const std::shared_ptr<strelix::client::Shared> shared = client.shared();
  client.close();
  {
    const strelix::client::Client released = std::move(client);  // its lease ends here
  }
  const std::stop_callback abort_on_stop(stop, [&] { strelix::client::abort_client(shared, *thread); });
  thread->wait_finished(std::chrono::steady_clock::now() + kClientEndLimit);
}

// The gateway's configuration for the device: its relay, its credentials, its seed fleet and the
// cloud peer's key. The first file that cannot be written ends it.
std::error_code write_gateway_files(const std::filesystem::path& gateway_root, const std::string& relay_ws_url,
                                    const RegisterDeviceResponse& device, const std::filesystem::path& key_path,
                                    const mavlink::MavlinkSource& source, const std::string& peer_id,
                                    const std::string& peer_key) {
  if (const std::error_code error = mavlink::config::write_gateway_yaml(gateway_root, relay_ws_url)) return error;
  if (const std::error_code error = mavlink::config::write_relay_credentials_yaml(
          gateway_root, device.device_id, device.device_token, key_path)) {
    return error;
  }
  if (const std::error_code error = mavlink::config::seed_fleet_state_yaml(gateway_root, source, device.device_id)) {
    return error;
  }
  // The gateway checks the cloud peer against its own pin: the key just verified replaces the one
  // an earlier activation may have left there.
  return gateway_pins::pin(gateway_pins::path_for(gateway_root), peer_id, peer_key);
}

}  // namespace

Result<ActivationResult> activate(const std::filesystem::path& app_data_dir, const std::string& code,
                                  const std::string& relay_url, const mavlink::MavlinkSource& source,
                                  std::stop_token stop) {
  using Outcome = Result<ActivationResult>;
  namespace relay = strelix::client;

  Result<RegisterDeviceResponse> registered = register_device(relay_url, stop);
  if (stop.stop_requested()) return Outcome::failure(kCancelled);
  if (!registered.ok()) return Outcome::failure(registered.error());
  const RegisterDeviceResponse& device = registered.value();

  // The folder holds the device's secrets: private from the first file on.
  if (const std::error_code error = platform::ensure_private_dir(app_data_dir)) {
    return failed_file<ActivationResult>(error);
  }
  const std::filesystem::path key_path = app_data_dir / "relay_device.key";
  auto key = strelix::crypto::PrivateKey::load_or_generate(key_path);
  if (!key) return Outcome::failure(key.error().text());

  relay::Options options;
  options.device_id = device.device_id;
  options.device_token = device.device_token;
  options.peer_store_path = app_data_dir / "peers.json";
  options.private_key = std::move(key).value();
  options.reconnect_min_wait.reset();  // one connection: activation's client never reconnects
  const std::string relay_ws_url = without_trailing_slashes(relay_url) + "/ws";

  auto connected = relay::connect(relay_ws_url, std::move(options), stop);
  if (stop.stop_requested()) {
    if (connected) end_client(std::move(connected.value().first), stop);
    return Outcome::failure(kCancelled);
  }
  if (!connected) return Outcome::failure(connected.error().text());
  relay::Client client = std::move(connected.value().first);

  const auto give_up_at = std::chrono::steady_clock::now() + kPairingLimit;
  auto paired = client.accept_pair(code, give_up_at, stop);
  // Ended whatever the outcome: the program keeps no relay connection of its own.
  end_client(std::move(client), stop);
  if (stop.stop_requested()) return Outcome::failure(kCancelled);
  if (!paired) return Outcome::failure("pairing timed out waiting for veltraxon-cloud to accept");
  if (!paired->ok()) return Outcome::failure(paired->error().text());
  const std::string peer_id = paired->value().peer_id;
  const std::string peer_key = paired->value().static_key.to_base64();

  const identity::Identity stored{device.device_id, device.device_token, relay_ws_url, peer_id};
  if (const std::error_code error = identity::save(app_data_dir, stored)) return failed_file<ActivationResult>(error);

  if (const std::error_code error = write_gateway_files(app_data_dir / "gatewaywork", relay_ws_url, device, key_path,
                                                       source, peer_id, peer_key)) {
    return failed_file<ActivationResult>(error);
  }
  return Outcome::success(ActivationResult{peer_id, stored});
}

}  // namespace veltraxon_desktop_lib::activation::pairing
