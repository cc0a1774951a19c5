#pragma once

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ward_config.h"
#include "ward_file.h"

namespace veltraxon::gateway {

// Keeps the ward file in step with the registry. The file is read once, at start; a change waits
// (a bounded time) until then, so that no write drops the wards not restored yet. Every change
// then holds its turn from before it reads the registry until the registry shows it: the changes
// reach the file in the order they are made, and the disk is never waited for under the
// registry's own mutex, which the publishing loop and new clients' snapshots take.
//
// Lock order: a change's turn before the registry's mutex; the keeper's state lock is held alone.
class WardFileKeeper {
 public:
  // A change's place in the file's order; held until the change stands or is dropped.
  using Turn = std::unique_lock<std::mutex>;

  explicit WardFileKeeper(std::filesystem::path path);

  WardFileKeeper(const WardFileKeeper&) = delete;
  WardFileKeeper& operator=(const WardFileKeeper&) = delete;

  const std::filesystem::path& path() const { return file_.path(); }

  // The file as it stands; read once, before restored().
  WardFile::Contents read() const;
  // The restore is done: what the registry holds now (listed by `registered`, called under the
  // change's turn) is the file's from here on. When anything was left out the file is kept aside
  // first and then holds what the gateway serves, so the next start reads it whole and a first
  // start is not mistaken. The changes waiting for the read go on after this.
  void restored(const WardFile::Contents& contents, bool left_out,
                const std::function<std::vector<WardConfig>()>& registered);
  // After the restore: there was no file (or an empty one), so this is the gateway's first start.
  bool first_start() const;

  // The caller's turn to change the file, once it has been read; empty with kNotReadYet's text
  // when the read takes too long.
  std::optional<Turn> take_turn();
  // Writes the registry's wards under the caller's turn; the error, worded for a client, if the
  // file could not take them.
  std::optional<std::string> write(const Turn& turn, const std::vector<WardConfig>& wards) const;

  static constexpr const char* kNotReadYet = "the ward file is still being read; retry shortly";

 private:
  WardFile file_;
  std::mutex turn_mutex_;
  mutable std::mutex state_mutex_;
  std::condition_variable read_changed_;
  bool read_ = false;   // under state_mutex_
  bool found_ = false;  // under state_mutex_
};

}  // namespace veltraxon::gateway
