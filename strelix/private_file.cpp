#include "strelix/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace strelix {
namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

// Owns one file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Closes now and reports the result: close can report a failed write.
  std::error_code Close() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? std::error_code{} : LastError();
  }

 private:
  int fd_;
};

}  // namespace

std::error_code WritePrivateFile(const std::filesystem::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, S_IRUSR | S_IWUSR));
  if (!fd.valid()) return LastError();
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) {
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) return LastError();
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) return std::make_error_code(std::errc::operation_not_permitted);
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return LastError();
  return fd.Close();
}

std::error_code ReadWholeFile(const std::filesystem::path& path, std::string& out) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return LastError();
  // Read straight into `out`: no second copy of a secret is left behind.
  constexpr std::size_t kChunk = 4096;
  out.clear();
  for (;;) {
    const std::size_t used = out.size();
    out.resize(used + kChunk);
    const ssize_t n = ::read(fd.get(), out.data() + used, kChunk);
    if (n < 0) {
      out.resize(used);
      if (errno == EINTR) continue;
      return LastError();
    }
    out.resize(used + static_cast<std::size_t>(n));
    if (n == 0) return {};
  }
}

void SyncDirectory(const std::filesystem::path& directory) noexcept {
  const std::filesystem::path dir = directory.empty() ? std::filesystem::path(".") : directory;
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

void PrepareParentDirectory(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  if (parent.empty()) return;
  std::filesystem::create_directories(parent);
  std::error_code ignored;
  std::filesystem::permissions(parent, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               ignored);
}

}  // namespace strelix
