#include "ward_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "log_text.h"
#include "ward_events.h"

namespace veltraxon::gateway {

namespace {

// Owns one open file descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now and reports whether the close succeeded (a delayed write error shows here).
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Makes a rename in the folder durable. Logged, not fatal: the file itself is already complete.
void sync_folder(const std::filesystem::path& folder) {
  const Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid() || ::fsync(dir.get()) != 0) {
    spdlog::warn("failed to sync folder '{}' of the persisted fleet state: {}",
                 log_text(folder.string()), std::generic_category().message(errno));
  }
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

std::string class_name(veltraxon::v1::WardClass ward_class) {
  // Values outside the enumeration have no name and are written as an empty text.
  return veltraxon::v1::WardClass_Name(ward_class);
}

// One entry of the file, or nothing when it is malformed (logged).
std::optional<WardConfig> read_entry(const YAML::Node& entry) {
  WardConfig config;
  std::string class_text;
  try {
    config.ward_id = entry["ward_id"].as<std::string>();
    config.connection_url = entry["connection_url"].as<std::string>();
    config.mavlink_system_id = entry["mavlink_system_id"].as<std::uint32_t>();
    if (const YAML::Node name = entry["name"]) {
      config.name = name.as<std::string>();
    }
    if (const YAML::Node ward_class = entry["ward_class"]) {
      class_text = ward_class.as<std::string>();
    }
  } catch (const YAML::Exception& error) {
    spdlog::warn("skipping malformed persisted ward entry: {}", log_text(error.what()));
    return std::nullopt;
  }
  if (!class_text.empty()) {
    veltraxon::v1::WardClass ward_class = veltraxon::v1::WARD_CLASS_UNSPECIFIED;
    if (veltraxon::v1::WardClass_Parse(class_text, &ward_class)) {
      config.ward_class = ward_class;
    } else {
      spdlog::warn("persisted ward '{}' has unknown class '{}', defaulting to unspecified",
                   log_text(config.ward_id), log_text(class_text));
    }
  }
  return config;
}

std::string error_text(int error_number) { return std::generic_category().message(error_number); }

}  // namespace

WardFile::WardFile(std::filesystem::path path) : path_(std::move(path)) {}

WardFile::Contents WardFile::read() const {
  Contents contents;
  if (path_.empty()) {
    return contents;
  }
  std::error_code status_error;
  const auto status = std::filesystem::status(path_, status_error);
  if (status_error || !std::filesystem::exists(status)) {
    return contents;
  }
  // Zero bytes hold nothing at all: no wards, nothing to keep.
  std::error_code size_error;
  if (std::filesystem::is_regular_file(status) &&
      std::filesystem::file_size(path_, size_error) == 0 && !size_error) {
    return contents;
  }

  contents.state = Contents::State::Unreadable;
  YAML::Node root;
  try {
    root = YAML::LoadFile(path_.string());
  } catch (const YAML::Exception& error) {
    spdlog::error("failed to parse persisted fleet state '{}': {}", log_text(path_.string()),
                  log_text(error.what()));
    return contents;
  }
  const YAML::Node wards = root.IsMap() ? root["wards"] : YAML::Node();
  if (!wards.IsSequence()) {
    spdlog::error("persisted fleet state '{}' has no list of wards", log_text(path_.string()));
    return contents;
  }

  contents.state = Contents::State::Read;
  for (const YAML::Node& entry : wards) {
    if (auto config = read_entry(entry)) {
      contents.wards.push_back(std::move(*config));
    } else {
      contents.entries_skipped = true;
    }
  }
  return contents;
}

void WardFile::keep_aside() {
  if (path_.empty()) {
    return;
  }
  std::filesystem::path aside = path_;
  aside += ".unreadable-" + std::to_string(wall_clock_ms());
  std::error_code error;
  std::filesystem::rename(path_, aside, error);
  if (error) {
    writes_blocked_ = true;
    spdlog::error("failed to keep unreadable persisted fleet state '{}' aside: {}; it will not be "
                  "written until the gateway restarts",
                  log_text(path_.string()), error.message());
    return;
  }
  sync_folder(folder_of(path_));
  spdlog::error("kept unreadable persisted fleet state '{}' aside as '{}'", log_text(path_.string()),
                log_text(aside.string()));
}

std::string WardFile::render(const std::vector<WardConfig>& wards) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "wards" << YAML::Value << YAML::BeginSeq;
  for (const WardConfig& ward : wards) {
    out << YAML::BeginMap;
    out << YAML::Key << "ward_id" << YAML::Value << ward.ward_id;
    out << YAML::Key << "connection_url" << YAML::Value << ward.connection_url;
    out << YAML::Key << "mavlink_system_id" << YAML::Value << ward.mavlink_system_id;
    out << YAML::Key << "name" << YAML::Value << ward.name;
    out << YAML::Key << "ward_class" << YAML::Value << class_name(ward.ward_class);
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  return std::string(out.c_str(), out.size());
}

std::optional<std::string> WardFile::write(const std::vector<WardConfig>& wards) const {
  if (path_.empty()) {
    return std::nullopt;
  }
  if (writes_blocked_) {
    spdlog::error("not writing persisted fleet state: '{}' could not be kept aside",
                  log_text(path_.string()));
    return "the unreadable ward file could not be kept aside";
  }
  const std::string text = render(wards);
  std::filesystem::path temporary = path_;
  temporary += ".tmp";

  Descriptor file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!file.valid()) {
    const int open_error = errno;
    spdlog::error("failed to open '{}' for writing persisted fleet state",
                  log_text(temporary.string()));
    return error_text(open_error);
  }
  if (!write_all(file.get(), text) || ::fsync(file.get()) != 0 || !file.close()) {
    const int write_error = errno;
    spdlog::error("failed to write persisted fleet state to '{}'", log_text(temporary.string()));
    // A partial copy is of no use, and on a full disk it holds space the next attempt needs.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    return error_text(write_error);
  }

  const std::filesystem::path folder = folder_of(path_);
  sync_folder(folder);
  std::error_code error;
  std::filesystem::rename(temporary, path_, error);
  if (error) {
    spdlog::error("failed to replace '{}' with the freshly written '{}': {}",
                  log_text(path_.string()), log_text(temporary.string()), error.message());
    return error.message();
  }
  sync_folder(folder);
  return std::nullopt;
}

}  // namespace veltraxon::gateway
