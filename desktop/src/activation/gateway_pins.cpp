/*
 * Locates the gateway's JSON file of pinned peer keys and sets one peer's entry in it by reading,
 * changing and rewriting the whole document. Content that cannot be used is moved aside and
 * reported, and the new document then starts out empty.
 */
#include "activation/gateway_pins.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/log_text.h"
#include "platform/os_error.h"
#include "platform/text_file.h"
#include "relay/peerstore.h"

namespace veltraxon_desktop_lib::activation::gateway_pins {
namespace {

using Json = nlohmann::json;

// The relay library reads an object of objects whose members are strings; anything else would
// stop the gateway from connecting at all.
bool is_pinned_keys(const Json& document) {
  // Text that failed to parse arrives as a discarded value, which is no object either, so this
  // test covers broken JSON too.
  if (!document.is_object()) return false;
  for (const auto& [peer_id, entry] : document.items()) {
    if (!entry.is_object()) return false;
    // A missing member passes; only one that is present with another type is refused.
    for (const char* member : {"static_key", "pinned_at"}) {
      if (entry.contains(member) && !entry[member].is_string()) return false;
    }
  }
  return true;
}

void keep_aside(const std::filesystem::path& path, const std::string& reason) {
  std::filesystem::path aside;
  if (const auto error = platform::move_aside(path, aside)) {
    std::fprintf(stderr,
                 "veltraxon-desktop: the gateway's pinned keys %s are unreadable (%s) and could not be moved aside: "
                 "%s\n",
                 platform::log_text(path.native()).c_str(), reason.c_str(), platform::os_error_text(error).c_str());
    return;
  }
  std::fprintf(stderr, "veltraxon-desktop: the gateway's pinned keys %s are unreadable (%s); moved aside to %s\n",
               platform::log_text(path.native()).c_str(), reason.c_str(), platform::log_text(aside.native()).c_str());
}

}  // namespace

std::filesystem::path path_for(const std::filesystem::path& gateway_root) {
  // An empty HOME counts as unset. The "~" in the fallback is an ordinary folder name, since
  // std::filesystem does not expand it.
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return std::filesystem::path(home) / ".strelix" / "peers.json";
  return gateway_root / "~" / ".strelix" / "peers.json";
}

std::error_code pin(const std::filesystem::path& path, const std::string& peer_id, const std::string& static_key) {
  Json document = Json::object();
  std::string text;
  // A missing file is the normal first pin and goes unreported, as does one holding only white
  // space; both leave the document an empty object.
  if (const std::error_code error = platform::read_file(path, text)) {
    if (error.value() != ENOENT) {
      keep_aside(path, platform::os_error_text(error));
    }
  } else if (text.find_first_not_of(" \t\r\n") != std::string::npos) {
    Json existing = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (is_pinned_keys(existing)) {
      document = std::move(existing);
    } else {
      keep_aside(path, "not a pinned-keys file");
    }
  }

  // Assigns the entry as a whole, so other members an earlier entry of this peer had are dropped.
  document[peer_id] = Json{{"pinned_at", strelix::peerstore::now_rfc3339()}, {"static_key", static_key}};
  if (const std::error_code error = platform::ensure_private_dir(path.parent_path())) return error;
  // The replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
  return platform::replace_private_file(path, document.dump(2, ' ', false, Json::error_handler_t::replace));
}

}  // namespace veltraxon_desktop_lib::activation::gateway_pins
