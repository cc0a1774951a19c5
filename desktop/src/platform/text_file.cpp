#include "platform/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "platform/unique_fd.h"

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

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return std::nullopt;
  std::string data;
  char buffer[8192];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) data.append(buffer, n);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return std::nullopt;
  return data;
}

}  // namespace veltraxon_desktop_lib::platform
