#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "relay/errors.h"

// Trust on first use of peers' static keys: the first key a peer authenticates with is pinned in
// the pinned-keys file, and every later handshake of that peer must show the same key.
namespace veltraxon_desktop_lib::strelix::peerstore {

struct PinnedPeer {
  std::string static_key;  // standard base64, as it was pinned
  std::string pinned_at;   // UTC, YYYY-MM-DDTHH:MM:SSZ

  bool operator==(const PinnedPeer&) const = default;
};

class PeerStore {
 public:
  // Reads the pinned-keys file at `path` ("~/" at its start stands for $HOME). A missing file, or
  // one holding only white space, gives an empty store; kIo when the file cannot be read, kCrypto
  // "invalid peer store: {}" when it does not parse. The store keeps the expanded path.
  static Result<PeerStore, errors::Error> load(const std::filesystem::path& path);

  // Accepts the key a peer authenticated with: pins it (and rewrites the file) on first sight,
  // compares it with the pinned key afterwards. kPinMismatch when another key is pinned; kIo or
  // kCrypto when the file cannot be written (the new entry stays pinned in memory).
  errors::MaybeError pin_or_verify(const std::string& peer_id, const std::string& static_key);

  const std::filesystem::path& path() const noexcept { return path_; }
  const std::unordered_map<std::string, PinnedPeer>& peers() const noexcept { return peers_; }

 private:
  explicit PeerStore(std::filesystem::path path) : path_(std::move(path)) {}
  errors::MaybeError save() const;

  std::filesystem::path path_;
  std::unordered_map<std::string, PinnedPeer> peers_;
};

// `time` in whole seconds as YYYY-MM-DDTHH:MM:SSZ; a time before 1970 gives the epoch.
std::string rfc3339(std::chrono::system_clock::time_point time);
std::string now_rfc3339();

// "~/" at the start of `path` replaced by $HOME when it is set and valid Unicode.
std::filesystem::path expand_home(const std::filesystem::path& path);

}  // namespace veltraxon_desktop_lib::strelix::peerstore
