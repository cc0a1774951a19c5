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

std::string ExpandHome(const std::string& path) {
  if (path.starts_with("~")) {
    if (const char* home = std::getenv("HOME")) return home + path.substr(1);
  }
  return path;
}

std::string NowUtc() {
  const std::time_t now =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, length);
}

// A present member must be a string (the JSON library's type_error otherwise);
// a missing one reads as empty.
std::string OptionalString(const json::object_t& entry, const char* key) {
  const auto it = entry.find(key);
  return it == entry.end() ? std::string() : it->second.get<std::string>();
}

}  // namespace

PeerKeyMismatchError::PeerKeyMismatchError(const std::string& peer_id)
    : std::runtime_error("strelix: peer's authenticated key does not match the pinned key (peer " + peer_id + ")") {}

PeerKeyMismatchError::~PeerKeyMismatchError() = default;

PeerStore PeerStore::Load(const std::string& path) {
  PeerStore store;
  store.path_ = ExpandHome(path);

  std::string text;
  if (const std::error_code error = relaycommon::ReadWholeFile(store.path_, text)) {
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory) return store;
    // Never read an unreadable file as empty: the next save would drop its pins.
    throw Error(ErrorCode::kIo, "strelix: failed to read pinned-keys file " + store.path_ + ": " + error.message());
  }

  const json document = json::parse(text);
  if (document.is_null()) return store;
  for (const auto& [peer_id, value] : document.get<json::object_t>()) {
    const auto entry = value.get<json::object_t>();
    store.entries_[peer_id] = Entry{OptionalString(entry, "static_key"), OptionalString(entry, "pinned_at")};
  }
  return store;
}

void PeerStore::Save() const {
  const std::filesystem::path target(path_);
  PrepareParentDirectory(target);

  json document = json::object();
  for (const auto& [peer_id, entry] : entries_) {
    document[peer_id] = {{"pinned_at", entry.pinned_at}, {"static_key", entry.static_key}};
  }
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
    case ReplaceFailure::Step::kSyncFolder:
      return;  // the file is complete; only the folder's flush failed
  }
}

void PeerStore::PinOrVerify(const std::string& peer_id, const std::string& static_key) {
  if (const auto it = entries_.find(peer_id); it != entries_.end()) {
    if (it->second.static_key != static_key) throw PeerKeyMismatchError(peer_id);
    return;
  }
  entries_[peer_id] = Entry{static_key, NowUtc()};
  Save();
}

std::optional<std::string> PeerStore::Get(const std::string& peer_id) const {
  const auto it = entries_.find(peer_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.static_key;
}

}  // namespace strelix
