/*
 * Keeps, in a JSON file, the static key that each peer id was first accepted with, and holds later
 * keys against it. Loading expands the path, reads the text and parses it with a reader whose
 * exceptions become one error value in load(). From then on keys are compared with the map in
 * memory, and a new pin changes that map first and then rewrites the entire file. A key that
 * matches its pin, or conflicts with it, causes no write.
 */
#include "relay/peerstore.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/text_file.h"
#include "platform/utf8.h"
#include "relay/json_reader.h"

namespace veltraxon_desktop_lib::strelix::peerstore {
namespace {

// Takes an entry in two shapes: the array [static_key, pinned_at], or an object with those names
// in either order. Unknown object fields are skipped, but a repeated or absent known field is an
// error, so no half-filled entry is returned. The code after each fail() relies on it not
// returning.
PinnedPeer read_pinned_peer(json::Reader& reader) {
  const char first = reader.peek_value();
  if (first == '[') {
    reader.begin_array();
    PinnedPeer peer;
    if (!reader.next_element()) reader.fail("invalid length 0, expected struct PinnedPeer with 2 elements");
    peer.static_key = reader.read_string();
    if (!reader.next_element()) reader.fail("invalid length 1, expected struct PinnedPeer with 2 elements");
    peer.pinned_at = reader.read_string();
    if (reader.next_element()) reader.fail("trailing characters");
    return peer;
  }
  if (first != '{') reader.fail_invalid_type("struct PinnedPeer");
  reader.begin_object();
  std::optional<std::string> static_key;
  std::optional<std::string> pinned_at;
  while (const auto key = reader.next_key()) {
    if (*key == "static_key" || *key == "pinned_at") {
      std::optional<std::string>& slot = *key == "static_key" ? static_key : pinned_at;
      if (slot) reader.fail("duplicate field `" + *key + "`");
      slot = reader.read_string();
    } else {
      reader.skip_value();
    }
  }
  if (!static_key) reader.fail("missing field `static_key`");
  if (!pinned_at) reader.fail("missing field `pinned_at`");
  return PinnedPeer{std::move(*static_key), std::move(*pinned_at)};
}

std::unordered_map<std::string, PinnedPeer> read_store(std::string_view text) {
  json::Reader reader(text);
  if (reader.peek_value() != '{') reader.fail_invalid_type("a map");
  reader.begin_object();
  std::unordered_map<std::string, PinnedPeer> peers;
  while (const auto peer_id = reader.next_key()) {
    PinnedPeer peer = read_pinned_peer(reader);
    peers.insert_or_assign(*peer_id, std::move(peer));  // a repeated id: the later one wins
  }
  reader.finish();
  return peers;
}

bool only_whitespace(std::string_view text) {
  return text.find_first_not_of(" \t\n\r") == std::string_view::npos;
}

}  // namespace

std::filesystem::path expand_home(const std::filesystem::path& path) {
  const std::string& text = path.native();
  // "~/a/peers.json" with HOME=/home/u gives /home/u/a/peers.json, while "~" alone and "~name/x"
  // come back unchanged.
  if (text.size() < 2 || text.compare(0, 2, "~/") != 0) return path;
  const char* home = std::getenv("HOME");
  if (home == nullptr || !platform::is_valid_utf8(home)) return path;
  return std::filesystem::path(home) / text.substr(2);
}

Result<PeerStore, errors::Error> PeerStore::load(const std::filesystem::path& path) {
  PeerStore store(expand_home(path));
  std::string text;
  if (const std::error_code error = platform::read_utf8_file(store.path_, text)) {
    if (error.value() == ENOENT) return store;
    return errors::Error(error);
  }
  // Empty text is not valid JSON, so it has to be caught before the parser sees it.
  if (only_whitespace(text)) return store;
  try {
    store.peers_ = read_store(text);
  } catch (const json::ReadError& error) {
    return errors::Error::crypto("invalid peer store: " + error.text());
  }
  return store;
}

errors::MaybeError PeerStore::pin_or_verify(const std::string& peer_id, const std::string& static_key) {
  if (const auto found = peers_.find(peer_id); found != peers_.end()) {
    if (found->second.static_key == static_key) return std::nullopt;
    return errors::Error::pin_mismatch(peer_id);
  }
  // The map is changed before the write and save() writes all of it, so an entry whose write
  // failed goes out with the next new peer's pin.
  peers_.emplace(peer_id, PinnedPeer{static_key, now_rfc3339()});
  return save();
}

errors::MaybeError PeerStore::save() const {
  if (path_.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path_.parent_path(), error);
    if (!error) {
      // Replaces the directory's mode with owner-only access at each save, also when the directory
      // existed before.
      std::filesystem::permissions(path_.parent_path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::replace, error);
    }
    if (error) return errors::Error(error);
  }

  std::string text;
  try {
    nlohmann::ordered_json document = nlohmann::ordered_json::object();
    for (const auto& [peer_id, peer] : peers_) {
      // Each inner list is a pair that starts with a string, which makes nlohmann build an object
      // instead of an array.
      document[peer_id] = nlohmann::ordered_json{{"static_key", peer.static_key}, {"pinned_at", peer.pinned_at}};
    }
    // Bytes that are not UTF-8 become U+FFFD here; the default handler would throw.
    text = document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& error) {
    return errors::Error::crypto(std::string("encoding peer store: ") + error.what());
  }

  // Written whole beside the file (peers.json.tmp), then moved over it in one step.
  if (const std::error_code error = platform::replace_private_file(path_, text)) return errors::Error(error);
  return std::nullopt;
}

std::string rfc3339(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  std::int64_t seconds = duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  // A negative count would give negative hours, minutes and seconds below.
  if (seconds < 0) seconds = 0;
  // For example, 90061 seconds are day 1 and 3661 seconds into it, printed as
  // 1970-01-02T01:01:01Z.
  const std::int64_t days = seconds / 86400;
  const std::int64_t of_day = seconds % 86400;
  const year_month_day date{sys_days{std::chrono::days{days}}};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(of_day / 3600), static_cast<int>(of_day / 60 % 60), static_cast<int>(of_day % 60));
  return text;
}

std::string now_rfc3339() { return rfc3339(std::chrono::system_clock::now()); }

}  // namespace veltraxon_desktop_lib::strelix::peerstore
