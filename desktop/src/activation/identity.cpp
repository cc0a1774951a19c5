#include "activation/identity.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

#include <nlohmann/json.hpp>

#include "platform/log_text.h"
#include "platform/os_error.h"
#include "platform/text_file.h"

namespace veltraxon_desktop_lib::activation::identity {

namespace {

constexpr const char* kFile = "identity.json";

std::string json_string(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The identity in `bytes`, or nothing when they are not the file's form.
std::optional<Identity> parse(const std::string& bytes) {
  // The parser keeps the last of two equal keys; one of the four keys given twice must make the
  // file invalid, so the top level's keys are watched as they are read. Other keys are skipped,
  // repeated or not.
  static const std::set<std::string> kKnownKeys{"device_id", "device_token", "relay_url", "peer_id"};
  std::set<std::string> keys;
  bool repeated = false;
  const auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (depth == 1 && event == nlohmann::json::parse_event_t::key) {
      const auto key = parsed.get<std::string>();
      if (kKnownKeys.contains(key) && !keys.insert(key).second) repeated = true;
    }
    return true;
  };
  const auto document = nlohmann::json::parse(bytes, watch, /*allow_exceptions=*/false);
  if (repeated || !document.is_object()) return std::nullopt;

  Identity identity;
  for (auto [key, field] : {std::pair{"device_id", &identity.device_id},
                            std::pair{"device_token", &identity.device_token},
                            std::pair{"relay_url", &identity.relay_url}, std::pair{"peer_id", &identity.peer_id}}) {
    const auto it = document.find(key);
    if (it == document.end() || !it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return identity;
}

// A file that is there but cannot be used says so on standard error and goes out of the way, so
// that the next activation does not write over what may be someone's only copy.
void keep_aside(const std::filesystem::path& file, const std::string& reason) {
  std::filesystem::path aside;
  if (const auto error = platform::move_aside(file, aside)) {
    std::fprintf(stderr, "veltraxon-desktop: %s is unreadable (%s) and could not be moved aside: %s\n",
                 platform::log_text(file.native()).c_str(), reason.c_str(), platform::os_error_text(error).c_str());
    return;
  }
  std::fprintf(stderr, "veltraxon-desktop: %s is unreadable (%s); moved aside to %s\n",
               platform::log_text(file.native()).c_str(), reason.c_str(),
               platform::log_text(aside.native()).c_str());
}

}  // namespace

std::optional<Identity> load(const std::filesystem::path& dir) {
  const auto file = dir / kFile;
  std::string bytes;
  if (const std::error_code error = platform::read_file(file, bytes)) {
    if (error.value() == ENOENT || error.value() == ENOTDIR) return std::nullopt;
    keep_aside(file, platform::os_error_text(error));
    return std::nullopt;
  }
  auto identity = parse(bytes);
  if (!identity) keep_aside(file, "not an identity of this program");
  return identity;
}

std::error_code save(const std::filesystem::path& dir, const Identity& identity) {
  if (const std::error_code error = platform::ensure_private_dir(dir)) return error;
  const std::string text = "{\n"
                           "  \"device_id\": " + json_string(identity.device_id) + ",\n"
                           "  \"device_token\": " + json_string(identity.device_token) + ",\n"
                           "  \"relay_url\": " + json_string(identity.relay_url) + ",\n"
                           "  \"peer_id\": " + json_string(identity.peer_id) + "\n"
                           "}";
  return platform::replace_private_file(dir / kFile, text);
}

std::error_code clear(const std::filesystem::path& dir) {
  for (const char* name : {kFile, "relay_device.key", "peers.json"}) {
    if (auto error = remove_if_present(dir / name)) return error;
  }
  return {};
}

std::error_code remove_if_present(const std::filesystem::path& file) {
  // unlink, not remove: a directory standing at the name is an error, never deleted.
  if (::unlink(file.c_str()) != 0 && errno != ENOENT) return {errno, std::system_category()};
  return {};
}

}  // namespace veltraxon_desktop_lib::activation::identity
