/*
 * Reads a file in chunks directly into the caller's string and checks the encoding once at the
 * end, since a chunk may split a multi-byte character.
 */
#include "relay/text_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/unique_fd.h"
#include "relay/utf8.h"

namespace veltraxon_desktop_lib::strelix {

std::error_code read_utf8_file(const std::filesystem::path& path, std::string& out) {
  const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return {errno, std::system_category()};
  // Straight into `out`, so that a key's text leaves no second copy behind.
  constexpr std::size_t kChunk = 4096;
  out.clear();
  for (;;) {
    const std::size_t used = out.size();
    out.resize(used + kChunk);
    const ssize_t n = ::read(fd.get(), out.data() + used, kChunk);
    if (n < 0) {
      // Drops the unfilled chunk, so a retry after an interrupting signal continues at the same
      // offset.
      out.resize(used);
      if (errno == EINTR) continue;
      return {errno, std::system_category()};
    }
    out.resize(used + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  // On this error `out` still holds the bytes read.
  if (!utf8::is_valid(out)) return {EILSEQ, std::system_category()};
  return {};
}

}  // namespace veltraxon_desktop_lib::strelix
