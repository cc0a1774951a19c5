#include "platform/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "platform/unique_fd.h"
#include "platform/utf8.h"

namespace veltraxon_desktop_lib::platform {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

std::error_code write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code write_file(const std::filesystem::path& path, std::string_view text, std::optional<mode_t> mode) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode.value_or(0666)));
  if (!fd.valid()) return last_error();
  if (mode && ::fchmod(fd.get(), *mode) != 0) return last_error();
  return write_all(fd.get(), text);
}

}  // namespace

std::error_code write_text_file(const std::filesystem::path& path, std::string_view text) {
  return write_file(path, text, std::nullopt);
}

std::error_code write_private_text_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  return write_file(path, text, mode);
}

std::error_code replace_private_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  // O_TRUNC: a temporary file left behind by a crash is overwritten, never appended to.
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return last_error();
  std::error_code error;
  if (::fchmod(fd.get(), 0600) != 0) error = last_error();
  if (!error) error = write_all(fd.get(), text);
  if (!error && ::fsync(fd.get()) != 0) error = last_error();
  if (!error && ::close(fd.release()) != 0) error = last_error();
  if (!error && ::rename(temporary.c_str(), path.c_str()) != 0) error = last_error();
  if (error) {
    ::unlink(temporary.c_str());
    return error;
  }
  return sync_folder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

std::error_code sync_folder(const std::filesystem::path& folder) {
  const UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return last_error();
  if (::fsync(fd.get()) != 0) return last_error();
  return {};
}

std::error_code ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code error;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), error);
    if (error) return error;
  }
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return last_error();
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return last_error();
  if (!S_ISDIR(info.st_mode)) return {ENOTDIR, std::system_category()};
  if ((info.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return last_error();
  return {};
}

std::error_code move_aside(const std::filesystem::path& path, std::filesystem::path& moved_to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::filesystem::path aside = path;
  aside += ".unreadable-" + std::to_string(ms);
  if (::rename(path.c_str(), aside.c_str()) != 0) return last_error();
  moved_to = std::move(aside);
  [[maybe_unused]] const auto synced = sync_folder(path.has_parent_path() ? path.parent_path() : ".");
  return {};
}

std::error_code read_file(const std::filesystem::path& path, std::string& out) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return last_error();
  constexpr std::size_t kChunk = 4096;
  out.clear();
  for (;;) {
    const std::size_t used = out.size();
    out.resize(used + kChunk);
    const ssize_t n = ::read(fd.get(), out.data() + used, kChunk);
    if (n < 0) {
      out.resize(used);
      if (errno == EINTR) continue;
      return last_error();
    }
    out.resize(used + static_cast<std::size_t>(n));
    if (n == 0) return {};
  }
}

std::error_code read_utf8_file(const std::filesystem::path& path, std::string& out) {
  if (const auto error = read_file(path, out)) return error;
  if (!is_valid_utf8(out)) return {EILSEQ, std::system_category()};
  return {};
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::string data;
  if (read_file(path, data)) return std::nullopt;
  return data;
}

}  // namespace veltraxon_desktop_lib::platform
