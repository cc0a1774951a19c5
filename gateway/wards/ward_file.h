#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ward_config.h"

namespace veltraxon::gateway {

// The ward file fleet_state.yaml: the MAVLink wards that survive a restart.
//
//   wards:
//     - ward_id: sitl-1
//       connection_url: udp://:24540
//       mavlink_system_id: 1
//       name: ""
//       ward_class: WARD_CLASS_MULTIROTOR
//
// Writes replace the whole file through a synced temporary file and a rename, so a crash leaves
// either the old file or the new one; a write that fails leaves the old file and says why. A file
// the gateway cannot use whole (not YAML, no list of wards, an entry left out) is someone's data:
// the owner keeps it aside (fleet_state.yaml.unreadable-<ms>) before writing over it; if that
// move fails, every later write is refused instead. An empty path disables reading and writing.
//
// Not thread-safe: its keeper (WardFileKeeper) reads once at start-up and orders the writes.
class WardFile {
 public:
  struct Contents {
    enum class State {
      Absent,      // no file (a zero-byte file, an empty path, or a status that cannot be read)
      Read,        // parsed; wards holds its usable entries
      Unreadable,  // not YAML, or no list of wards; logged
    };
    State state = State::Absent;
    // The entries in file order, malformed ones left out (each logged).
    std::vector<WardConfig> wards;
    bool entries_skipped = false;
  };

  explicit WardFile(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // Reads the file without changing it. A temporary file left by a write that a kill cut short is
  // removed: that write was never acknowledged, and the file before it stands.
  Contents read() const;

  // Moves the file aside as <path>.unreadable-<ms>, with an error line naming both.
  void keep_aside();

  // Replaces the file with these wards, in this order. Nothing (also for an empty path) when the
  // file was replaced; otherwise why not, such as "No space left on device" (logged as well).
  std::optional<std::string> write(const std::vector<WardConfig>& wards) const;

  // The file's exact text for these wards, ending with a line feed. Every text comes back from
  // read() byte for byte; a text that is not UTF-8 cannot be written (and is never read).
  static std::string render(const std::vector<WardConfig>& wards);

 private:
  // Where a write puts the text before renaming it onto the file.
  std::filesystem::path temporary_path() const;
  void remove_leftover_temporary() const;

  std::filesystem::path path_;
  // Set when a file kept aside could not be moved: writing would destroy it.
  bool writes_blocked_ = false;
};

}  // namespace veltraxon::gateway
