#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include <strelix/export.h>

namespace strelix {

// The authenticated key of a peer differs from the key pinned for it.
class STRELIX_EXPORT PeerKeyMismatchError : public std::runtime_error {
 public:
  explicit PeerKeyMismatchError(const std::string& peer_id);
  ~PeerKeyMismatchError() override;
};

// Peer static keys pinned on first use, kept in the pinned-keys file: one JSON
// object of peer id to {"pinned_at", "static_key"}, two-space indentation, keys
// sorted, no final line feed, mode 0600 in a directory of mode 0700.
class STRELIX_EXPORT PeerStore {
 public:
  struct Entry {
    std::string static_key;  // base64, exactly as given when pinned
    std::string pinned_at;   // UTC, "%Y-%m-%dT%H:%M:%SZ"
  };

  // Reads the store at `path`; a leading "~" becomes $HOME when it is set. A
  // missing file gives an empty store, and so does a top-level null. Throws
  // Error kIo, naming the file and what is wrong with it, when it exists but
  // cannot be read, is empty, is not JSON, is not an object, or holds an entry
  // of the wrong shape.
  static PeerStore Load(const std::string& path);

  // Rewrites the whole file through "<path>.tmp", flushed to disk and then
  // renamed over the file, so a crash leaves the old or the new file, never a
  // truncated one. Throws the file system library's error; the old file stays.
  void Save() const;

  // Accepts the key of a known peer when it is the pinned text byte for byte,
  // throws PeerKeyMismatchError otherwise (nothing changes). An unknown peer is
  // pinned and the file saved; if saving throws, the pin is taken back (so the
  // next handshake tries to save it again) and the error passes on.
  void PinOrVerify(const std::string& peer_id, const std::string& static_key);

  std::optional<std::string> Get(const std::string& peer_id) const;
  const std::string& path() const noexcept { return path_; }

 private:
  std::string path_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace strelix
