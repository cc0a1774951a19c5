#include "platform/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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
