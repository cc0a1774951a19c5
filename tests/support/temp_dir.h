#pragma once

#include <filesystem>
#include <string>

namespace veltraxon::test_support {

// A fresh folder of its own under the system's temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes the file (creating its folders) and returns its full path.
  std::string write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::string read_text(const std::filesystem::path& path);
// Replaces the file's content, creating its folders.
void write_text(const std::filesystem::path& path, const std::string& text);
// The permission bits (stat's st_mode & 07777); throws when the file cannot be examined.
unsigned file_mode(const std::filesystem::path& path);

}  // namespace veltraxon::test_support
