#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string_view>

#include "platform/unique_fd.h"

namespace veltraxon_desktop_lib::sidecar {

// gateway.log: every output line of every gateway child, in arrival order. It carries device ids
// and the relay URL, so it is private (0600, also when an older file was wider), and it is rotated
// once it would pass a size limit: the full file becomes gateway.log.1 (replacing the one before)
// and a new gateway.log starts. One object serves every child, so lines never interleave and one
// rotation is seen by all.
class GatewayLog {
 public:
  static constexpr std::uint64_t kRotateAt = 10 * 1024 * 1024;

  explicit GatewayLog(std::uint64_t rotate_at = kRotateAt) : rotate_at_(rotate_at) {}

  // Appends to `path` from now on (created when missing). A file that cannot be opened leaves the
  // log closed: lines are then dropped, without a message, until a later open succeeds.
  void open(const std::filesystem::path& path);

  // Appends `line` and a line feed, rotating first when the file would pass the limit. A failed
  // write is ignored.
  void append_line(std::string_view line);

 private:
  void reopen_locked();
  void rotate_locked();

  const std::uint64_t rotate_at_;
  std::mutex mutex_;
  std::filesystem::path path_;
  platform::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

}  // namespace veltraxon_desktop_lib::sidecar
