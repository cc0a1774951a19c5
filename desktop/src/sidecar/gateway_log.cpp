#include "sidecar/gateway_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace veltraxon_desktop_lib::sidecar {

void GatewayLog::open(const std::filesystem::path& path) {
  const std::lock_guard lock(mutex_);
  if (fd_.valid() && path == path_) return;
  path_ = path;
  reopen_locked();
}

void GatewayLog::reopen_locked() {
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  size_ = 0;
  if (!fd_.valid()) return;
  struct stat info {};
  // A file from an older version may be readable by others: it is narrowed before the next line.
  if (::fstat(fd_.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      ((info.st_mode & 07777) != 0600 && ::fchmod(fd_.get(), 0600) != 0)) {
    fd_.reset();
    return;
  }
  size_ = static_cast<std::uint64_t>(info.st_size);
}

void GatewayLog::rotate_locked() {
  std::filesystem::path old = path_;
  old += ".1";
  if (::rename(path_.c_str(), old.c_str()) != 0) return;  // keeps appending to the one file
  reopen_locked();
}

void GatewayLog::append_line(std::string_view line) {
  const std::lock_guard lock(mutex_);
  if (!fd_.valid()) return;
  const std::uint64_t length = line.size() + 1;
  if (size_ > 0 && size_ + length > rotate_at_) {
    rotate_locked();
    if (!fd_.valid()) return;
  }
  // One write per line, so that a reader never sees half a line.
  std::string record;
  record.reserve(length);
  record.append(line);
  record += '\n';
  std::string_view rest = record;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
    size_ += static_cast<std::uint64_t>(n);
  }
}

}  // namespace veltraxon_desktop_lib::sidecar
