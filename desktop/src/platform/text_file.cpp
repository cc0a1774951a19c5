/*
 * Reads and writes whole files and reports failures as error codes. Replacing, reading and
 * flushing are delegated to relaycommon, while creating, checking and renaming use POSIX calls
 * directly. The readers build on read_file: one adds a UTF-8 check, the other turns an error into
 * an empty optional.
 */
#include "platform/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include "platform/unique_fd.h"
#include "platform/utf8.h"
#include "relaycommon/private_file.h"

namespace veltraxon_desktop_lib::platform {

namespace relaycommon = veltraxon::relaycommon;

namespace {

// Call it straight after the failed call, before something else changes errno.
std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::error_code write_text_file(const std::filesystem::path& path, std::string_view text) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return last_error();
  return relaycommon::WriteAll(fd.get(), text);
}

std::error_code replace_private_file(const std::filesystem::path& path, std::string_view text) {
  const auto failure = relaycommon::ReplaceFile(path, text, relaycommon::FileReaders::kOwner);
  return failure ? failure->error : std::error_code{};
}

std::error_code ensure_private_dir(const std::filesystem::path& dir) {
  std::error_code error;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), error);
    if (error) return error;
  }
  // Creating first and looking only on EEXIST also covers a folder that another process makes at
  // the same moment.
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  if (errno != EEXIST) return last_error();
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return last_error();
  if (!S_ISDIR(info.st_mode)) return {ENOTDIR, std::system_category()};
  // The mask includes the setuid, setgid and sticky bits, so 02700 is reset just as 0755 is.
  if ((info.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return last_error();
  return {};
}

std::error_code move_aside(const std::filesystem::path& path, std::filesystem::path& moved_to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  std::filesystem::path aside = path;
  // Appending to the full name keeps the file in its folder, so the rename stays on one file
  // system: a.json becomes a.json.unreadable-1700000000000.
  aside += ".unreadable-" + std::to_string(ms);
  if (::rename(path.c_str(), aside.c_str()) != 0) return last_error();
  moved_to = std::move(aside);
  // The move has already happened, so a failed flush is not reported.
  [[maybe_unused]] const auto synced = relaycommon::SyncFolder(path.parent_path());
  return {};
}

std::error_code read_file(const std::filesystem::path& path, std::string& out) {
  return relaycommon::ReadWholeFile(path, out);
}

std::error_code read_utf8_file(const std::filesystem::path& path, std::string& out) {
  if (const auto error = read_file(path, out)) return error;
  // On this failure `out` still holds the bytes that were read.
  if (!is_valid_utf8(out)) return {EILSEQ, std::system_category()};
  return {};
}

std::optional<std::string> read_file_bytes(const std::filesystem::path& path) {
  std::string data;
  if (read_file(path, data)) return std::nullopt;
  return data;
}

}  // namespace veltraxon_desktop_lib::platform
