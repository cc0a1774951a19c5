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
// either the old file or the new one. A file that exists but cannot be understood is moved aside
// (fleet_state.yaml.unreadable-<ms>) when it is read, before anything can write over it; if that
// move fails, every later write is refused instead. An empty path disables reading and writing.
//
// Not thread-safe: the ward manager reads once at start-up and writes under its own mutex.
class FleetStateFile {
 public:
  explicit FleetStateFile(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // The entries in file order, entries that are malformed skipped with a warning. Empty (nothing)
  // when there is no file, when the path is empty, or when the file could not be understood.
  std::optional<std::vector<WardConfig>> read();

  // Replaces the file with these wards, in this order. Failures are logged; false when the file
  // was not replaced.
  bool write(const std::vector<WardConfig>& wards) const;

  // The file's exact text for these wards (no line feed after the last line).
  static std::string render(const std::vector<WardConfig>& wards);

 private:
  void keep_aside();

  std::filesystem::path path_;
  // Set when an unreadable file could not be moved aside: writing would destroy it.
  bool writes_blocked_ = false;
};

}  // namespace veltraxon::gateway
