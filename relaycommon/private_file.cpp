#include "relaycommon/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace veltraxon::relaycommon {
namespace {

std::error_code LastError() { return {errno, std::system_category()}; }

// Owns one file descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Closes now and reports the result: close can report a failed write.
  std::error_code Close() noexcept { return ::close(std::exchange(fd_, -1)) == 0 ? std::error_code{} : LastError(); }

 private:
  int fd_;
};

// Narrows a file to 0600. A file system that cannot change modes is accepted only when the file
// is no wider already.
std::error_code MakeOwnerOnly(int fd) {
  if (::fchmod(fd, S_IRUSR | S_IWUSR) == 0) return {};
  const std::error_code error = LastError();
  struct stat info {};
  if (::fstat(fd, &info) != 0) return LastError();
  return (info.st_mode & (S_IRWXG | S_IRWXO)) != 0 ? error : std::error_code{};
}

}  // namespace

std::optional<ReplaceFailure> ReplaceFile(const std::filesystem::path& path, std::string_view text,
                                          FileReaders readers) {
  using Step = ReplaceFailure::Step;
  const bool owner_only = readers == FileReaders::kOwner;
  std::filesystem::path temporary = path;
  temporary += ".tmp";
  // O_TRUNC: a temporary file left behind by a crash is overwritten, never appended to.
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | (owner_only ? O_NOFOLLOW : 0);
  Descriptor file(::open(temporary.c_str(), flags, owner_only ? 0600 : 0644));
  if (!file.valid()) return ReplaceFailure{Step::kOpen, LastError()};
  if (owner_only) {
    if (const std::error_code error = MakeOwnerOnly(file.get())) {
      file.Close();
      ::unlink(temporary.c_str());
      return ReplaceFailure{Step::kOpen, error};
    }
  }

  std::error_code error = WriteAll(file.get(), text);
  if (!error && ::fsync(file.get()) != 0) error = LastError();
  if (!error) error = file.Close();
  if (error) {
    // A partial copy is of no use, and on a full disk it holds space the next attempt needs.
    ::unlink(temporary.c_str());
    return ReplaceFailure{Step::kWrite, error};
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const std::error_code rename_error = LastError();
    ::unlink(temporary.c_str());
    return ReplaceFailure{Step::kRename, rename_error};
  }
  if (const std::error_code sync_error = SyncFolder(path.parent_path())) {
    return ReplaceFailure{Step::kSyncFolder, sync_error};
  }
  return std::nullopt;
}

std::error_code WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code ReadWholeFile(const std::filesystem::path& path, std::string& out) {
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return LastError();
  constexpr std::size_t kChunk = 4096;
  out.clear();
  for (;;) {
    const std::size_t used = out.size();
    out.resize(used + kChunk);
    const ssize_t n = ::read(file.get(), out.data() + used, kChunk);
    if (n < 0) {
      out.resize(used);
      if (errno == EINTR) continue;
      return LastError();
    }
    out.resize(used + static_cast<std::size_t>(n));
    if (n == 0) return {};
  }
}

std::error_code SyncFolder(const std::filesystem::path& folder) {
  const std::filesystem::path name = folder.empty() ? std::filesystem::path(".") : folder;
  const Descriptor directory(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory.valid()) return LastError();
  if (::fsync(directory.get()) != 0) return LastError();
  return {};
}

}  // namespace veltraxon::relaycommon
