#include "config_yaml.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace veltraxon::gateway {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

// The whole file, or ConfigError with the system's reason. Reading byte by byte through stdio
// reports a directory as "Is a directory", where an ifstream would quietly read nothing.
std::string read_whole_file(const std::string& path) {
  const std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    throw ConfigError(std::generic_category().message(errno));
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
    text.append(chunk, got);
    if (got < sizeof chunk) {
      if (std::ferror(file.get())) {
        throw ConfigError(std::generic_category().message(errno));
      }
      return text;
    }
  }
}

}  // namespace

std::optional<YAML::Node> load_config_file(const std::string& path) {
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (error || !std::filesystem::exists(status)) {
    return std::nullopt;
  }
  YAML::Node root = YAML::Load(read_whole_file(path));
  if (!root.IsNull() && !root.IsMap()) {
    throw ConfigError(fmt::format("line {}: the document is not a mapping", root.Mark().line + 1));
  }
  return root;
}

YAML::Node config_section(const YAML::Node& parent, const char* name) {
  const YAML::Node section = parent[name];
  if (!section.IsDefined() || section.IsNull()) {
    return YAML::Node();
  }
  if (!section.IsMap()) {
    throw ConfigError(
        fmt::format("line {}: '{}' is not a section", section.Mark().line + 1, name));
  }
  return section;
}

void read_text(const YAML::Node& section, const char* key, std::string& value) {
  const YAML::Node node = section[key];
  if (node.IsDefined()) {
    value = node.as<std::string>();
  }
}

void read_port(const YAML::Node& section, const char* key, std::uint16_t& value) {
  const YAML::Node node = section[key];
  if (node.IsDefined()) {
    value = node.as<std::uint16_t>();
  }
}

void read_flag(const YAML::Node& section, const char* key, bool& value) {
  const YAML::Node node = section[key];
  if (node.IsDefined()) {
    value = node.as<bool>();
  }
}

}  // namespace veltraxon::gateway
