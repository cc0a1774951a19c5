/*
 * Keeps the pinned peer keys in a map and mirrors that map in a JSON file. Load fills the map,
 * PinOrVerify checks a key against it or adds a new pin, and each new pin is written out at once
 * by Save. Save replaces the file with the map's whole content, so whatever Load left out would be
 * lost at the next pin; that is why Load refuses a damaged file instead of skipping entries. The
 * store takes no lock, so its callers must not change it concurrently.
 */
#include <strelix/peer_store.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <strelix/error.h>

#include "relaycommon/private_file.h"
#include "strelix/private_file.h"

namespace strelix {

namespace relaycommon = veltraxon::relaycommon;
namespace {

using nlohmann::json;

// Only the "~" itself is replaced: with HOME=/home/u, "~/pins" becomes "/home/u/pins". Without
// HOME the path stays as it is.
std::string ExpandHome(const std::string& path) {
  if (path.starts_with("~")) {
    if (const char* home = std::getenv("HOME")) return home + path.substr(1);
  }
  return path;
}

std::string NowUtc() {
  // Floored first because to_time_t may round or truncate finer values; the stamp is thus never
  // ahead of the clock.
  const std::time_t now =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

// What is wrong with the file, for people: it names the file and the fault.
[[noreturn]] void Refuse(const std::string& path, const std::string& fault) {
  throw Error(ErrorCode::kIo, "strelix: pinned-keys file '" + path + "' " + fault);
}

// "a number", "an array", ...
std::string Kind(const json& value) {
  const std::string name = value.type_name();
  return (name == "array" || name == "object" ? "an " : "a ") + name;
}

// The JSON library's text without its "[json.exception...] " tag.
std::string Detail(const json::exception& error) {
  const std::string text = error.what();
  // "[json.exception.parse_error.101] parse error at ..." is cut after the first "] ", leaving
  // "parse error at ...".
  const std::size_t tag_end = text.find("] ");
  return tag_end == std::string::npos ? text : text.substr(tag_end + 2);
}

// A present member must be a string; a missing one reads as empty.
std::string OptionalString(const std::string& path, const std::string& peer_id, const json::object_t& entry,
                           const char* key) {
  const auto it = entry.find(key);
  // An entry without the member is still kept, so its peer counts as known to PinOrVerify and is
  // not pinned afresh.
  if (it == entry.end()) return {};
  if (!it->second.is_string()) {
    Refuse(path, "entry \"" + peer_id + "\" has \"" + key + "\" as " + Kind(it->second) + ", not a string");
  }
  return it->second.get<std::string>();
}

}  // namespace

PeerKeyMismatchError::PeerKeyMismatchError(const std::string& peer_id)
    : std::runtime_error("strelix: peer's authenticated key does not match the pinned key (peer " + peer_id + ")") {}

PeerKeyMismatchError::~PeerKeyMismatchError() = default;

PeerStore PeerStore::Load(const std::string& path) {
  PeerStore store;
  // Set before the early returns, so that an empty store also knows where to save.
  store.path_ = ExpandHome(path);

  std::string text;
  if (const std::error_code error = relaycommon::ReadWholeFile(store.path_, text)) {
    // A path that runs through something other than a directory cannot hold a file either, so it
    // counts as missing.
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) return store;
    // Never read an unreadable file as empty: the next save would drop its pins.
    Refuse(store.path_, "cannot be read: " + error.message());
  }

  if (text.find_first_not_of(" \t\r\n") == std::string::npos) Refuse(store.path_, "is empty");
  json document;
  try {
    document = json::parse(text);
  } catch (const json::parse_error& error) {
    Refuse(store.path_, "is not valid JSON: " + Detail(error));
  }
  if (document.is_null()) return store;
  if (!document.is_object()) Refuse(store.path_, "must hold a JSON object of peer entries, not " + Kind(document));
  for (const auto& [peer_id, value] : document.get_ref<const json::object_t&>()) {
    if (!value.is_object()) Refuse(store.path_, "entry \"" + peer_id + "\" must be an object, not " + Kind(value));
    const auto& entry = value.get_ref<const json::object_t&>();
    store.entries_[peer_id] = Entry{OptionalString(store.path_, peer_id, entry, "static_key"),
                                    OptionalString(store.path_, peer_id, entry, "pinned_at")};
  }
  return store;
}

void PeerStore::Save() const {
  const std::filesystem::path target(path_);
  PrepareParentDirectory(target);

  json document = json::object();
  for (const auto& [peer_id, entry] : entries_) {
    // The library turns a list of pairs that each start with a string into an object, not an
    // array. Its objects are sorted by key, so the unordered map's order never shows in the file.
    document[peer_id] = {{"pinned_at", entry.pinned_at}, {"static_key", entry.static_key}};
  }
  // Throws for a string that is not valid UTF-8, before the file is touched; PinOrVerify then
  // takes the new pin back.
  const std::string text = document.dump(2);

  using relaycommon::ReplaceFailure;
  const auto failure = relaycommon::ReplaceFile(target, text, relaycommon::FileReaders::kOwner);
  if (!failure) return;
  const std::filesystem::path temporary(path_ + ".tmp");
  switch (failure->step) {
    case ReplaceFailure::Step::kOpen:
    case ReplaceFailure::Step::kWrite:
      throw std::filesystem::filesystem_error("strelix: cannot write pinned-keys file", temporary, failure->error);
    case ReplaceFailure::Step::kRename:
      throw std::filesystem::filesystem_error("strelix: cannot replace pinned-keys file", temporary, target,
                                              failure->error);
    // Throwing here would make PinOrVerify drop a pin that the new file already holds.
    case ReplaceFailure::Step::kSyncFolder:
      return;  // the file is complete; only the folder's flush failed
  }
}

void PeerStore::PinOrVerify(const std::string& peer_id, const std::string& static_key) {
  if (const auto it = entries_.find(peer_id); it != entries_.end()) {
    if (it->second.static_key != static_key) throw PeerKeyMismatchError(peer_id);
    return;
  }
  // Added before saving because Save writes what entries_ holds.
  entries_[peer_id] = Entry{static_key, NowUtc()};
  try {
    Save();
  } catch (...) {
    // A pin that is not on disk would be forgotten at the next start, and the
    // next key taken on trust again: it is refused until it can be saved.
    entries_.erase(peer_id);
    throw;
  }
}

std::optional<std::string> PeerStore::Get(const std::string& peer_id) const {
  const auto it = entries_.find(peer_id);
  if (it == entries_.end()) return std::nullopt;
  // Returned as a copy, so it stays valid when later pins change the map.
  return it->second.static_key;
}

}  // namespace strelix
