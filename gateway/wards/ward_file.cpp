/*
 * Stores the list of wards as one YAML file and reads it back entry by entry. read() tells a file
 * with nothing in it from one that cannot be used, so that the owner can call keep_aside() before
 * write() replaces it. If that move fails, keep_aside() sets a flag that makes later writes
 * refuse. With an empty path, all three return without touching the disk. File names and file
 * content pass through log_text() before they are logged.
 */
#include "ward_file.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include "log_text.h"
#include "relaycommon/private_file.h"
#include "ward_events.h"

namespace veltraxon::gateway {

namespace {

// A rename in the folder that may not be on disk yet. Logged, not fatal: the file itself is complete.
void warn_unsynced(const std::filesystem::path& folder, const std::error_code& error) {
  spdlog::warn("failed to sync folder '{}' of the persisted fleet state: {}", log_text(folder.string()),
               error.message());
}

std::filesystem::path folder_of(const std::filesystem::path& path) {
  // A bare file name has an empty parent path, which cannot be opened as a folder:
  // "fleet_state.yaml" gives ".", while "/data/fleet_state.yaml" gives "/data".
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

std::string class_name(veltraxon::v1::WardClass ward_class) {
  // Values outside the enumeration have no name and are written as an empty text.
  return veltraxon::v1::WardClass_Name(ward_class);
}

// A text the default style would write plain, where YAML drops a carriage return at the end of the
// line ("x\r" would come back as "x", "\r" as null), goes in double quotes with escapes; so does
// any other control character, to be safe.
bool needs_double_quotes(const std::string& text) {
  return std::any_of(text.begin(), text.end(), [](char c) {
    // Where char is signed, the UTF-8 byte 0xC3 is -61 and would pass for a control character
    // below 0x20; as an unsigned byte it is 195.
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

void write_text(YAML::Emitter& out, const char* key, const std::string& text) {
  out << YAML::Key << key << YAML::Value;
  if (needs_double_quotes(text)) {
    // This setting holds for the next value written only, so the texts after it go back to the
    // default style.
    out << YAML::DoubleQuoted;
  }
  out << text;
}

// One entry of the file, or nothing when it is malformed (logged).
std::optional<WardConfig> read_entry(const YAML::Node& entry) {
  WardConfig config;
  std::string class_text;
  // A missing key gives a node whose as<>() throws, so the first three fields are required. The
  // name and class are tested first and may be absent.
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
  // No client can send such a text, and YAML cannot hold it in quotes: a file edited by hand.
  for (const auto& [key, text] : {std::pair{"ward_id", &config.ward_id},
                                  std::pair{"connection_url", &config.connection_url},
                                  std::pair{"name", &config.name}}) {
    if (!is_valid_utf8(*text)) {
      spdlog::warn("skipping malformed persisted ward entry: {} '{}' is not valid UTF-8", key,
                   log_text(*text));
      return std::nullopt;
    }
  }
  // Empty means the key is absent or class_name() had no name for the value. Either way, as with
  // an unknown name, the ward is kept with the class a new WardConfig has.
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

}  // namespace

WardFile::WardFile(std::filesystem::path path) : path_(std::move(path)) {}

WardFile::Contents WardFile::read() const {
  Contents contents;
  if (path_.empty()) {
    return contents;
  }
  // Done before the file itself is looked at, so a leftover is removed even when there is no ward
  // file. No write may be under way here, as its temporary file would be deleted.
  remove_leftover_temporary();
  std::error_code status_error;
  const auto status = std::filesystem::status(path_, status_error);
  if (status_error || !std::filesystem::exists(status)) {
    return contents;
  }
  // Zero bytes hold nothing at all: no wards, nothing to keep.
  std::error_code size_error;
  // If the size cannot be read, the file is not taken for empty but goes on to the parser.
  if (std::filesystem::is_regular_file(status) &&
      std::filesystem::file_size(path_, size_error) == 0 && !size_error) {
    return contents;
  }

  // Set before parsing so that each early return below reports the file as unreadable, including
  // when LoadFile() cannot open it.
  contents.state = Contents::State::Unreadable;
  YAML::Node root;
  try {
    root = YAML::LoadFile(path_.string());
  } catch (const YAML::Exception& error) {
    spdlog::error("failed to parse persisted fleet state '{}': {}", log_text(path_.string()),
                  log_text(error.what()));
    return contents;
  }
  // Looking up a key in a plain scalar throws, and this is outside the try block, so a root that
  // is not a map is replaced by a null node. A file holding only comments ends here too, while
  // "wards: []" is a valid list of none.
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
      // The state stays Read: of three entries with a malformed second one, wards holds two and
      // this flag tells the owner that the file has more than was loaded.
      contents.entries_skipped = true;
    }
  }
  return contents;
}

// The suffix is added to the whole name, giving "fleet_state.yaml.tmp". ReplaceFile() is not
// passed this path, so the cleanup and the log lines in write() rely on it using the same name.
std::filesystem::path WardFile::temporary_path() const {
  std::filesystem::path temporary = path_;
  temporary += ".tmp";
  return temporary;
}

void WardFile::remove_leftover_temporary() const {
  const std::filesystem::path temporary = temporary_path();
  std::error_code error;
  // remove() returns false without an error when there is nothing to remove, the usual case, which
  // is not logged. A failed removal is logged and does not stop the read.
  if (!std::filesystem::remove(temporary, error)) {
    if (error) {
      spdlog::warn("failed to remove '{}' left by an interrupted write: {}",
                   log_text(temporary.string()), error.message());
    }
    return;
  }
  spdlog::info("removed '{}' left by an interrupted write", log_text(temporary.string()));
}

void WardFile::keep_aside() {
  if (path_.empty()) {
    return;
  }
  std::filesystem::path aside = path_;
  // The milliseconds keep copies from different starts apart, and staying in the same folder keeps
  // the rename within one file system.
  aside += ".unreadable-" + std::to_string(wall_clock_ms());
  std::error_code error;
  std::filesystem::rename(path_, aside, error);
  if (error) {
    // Nothing in this class clears the flag, so the block lasts as long as the object.
    writes_blocked_ = true;
    spdlog::error("failed to keep unreadable persisted fleet state '{}' aside: {}; it will not be "
                  "written until the gateway restarts",
                  log_text(path_.string()), error.message());
    return;
  }
  // The move has already happened, so a failed sync is only warned about and writes stay allowed.
  if (const std::error_code sync_error = relaycommon::SyncFolder(folder_of(path_))) {
    warn_unsynced(folder_of(path_), sync_error);
  }
  spdlog::error("kept unreadable persisted fleet state '{}' aside as '{}'", log_text(path_.string()),
                log_text(aside.string()));
}

std::string WardFile::render(const std::vector<WardConfig>& wards) {
  YAML::Emitter out;
  out << YAML::BeginMap << YAML::Key << "wards" << YAML::Value << YAML::BeginSeq;
  for (const WardConfig& ward : wards) {
    out << YAML::BeginMap;
    write_text(out, "ward_id", ward.ward_id);
    write_text(out, "connection_url", ward.connection_url);
    out << YAML::Key << "mavlink_system_id" << YAML::Value << ward.mavlink_system_id;
    write_text(out, "name", ward.name);
    out << YAML::Key << "ward_class" << YAML::Value << class_name(ward.ward_class);
    out << YAML::EndMap;
  }
  out << YAML::EndSeq << YAML::EndMap;
  // The emitter does not end the last line itself, so the line feed is added here.
  return std::string(out.c_str(), out.size()) + "\n";
}

std::optional<std::string> WardFile::write(const std::vector<WardConfig>& wards) const {
  if (path_.empty()) {
    return std::nullopt;
  }
  // Checked before any temporary file is made, since a replacement would destroy the only copy of
  // the unreadable data.
  if (writes_blocked_) {
    spdlog::error("not writing persisted fleet state: '{}' could not be kept aside",
                  log_text(path_.string()));
    return "the unreadable ward file could not be kept aside";
  }
  const std::filesystem::path temporary = temporary_path();
  using Step = relaycommon::ReplaceFailure::Step;
  const auto failure = relaycommon::ReplaceFile(path_, render(wards), relaycommon::FileReaders::kEveryone);
  if (!failure) {
    return std::nullopt;
  }
  // A failure to open, write or rename leaves the old file in place, so the system's error text
  // goes back to the caller.
  switch (failure->step) {
    case Step::kOpen:
      spdlog::error("failed to open '{}' for writing persisted fleet state", log_text(temporary.string()));
      return failure->error.message();
    case Step::kWrite:
      spdlog::error("failed to write persisted fleet state to '{}'", log_text(temporary.string()));
      return failure->error.message();
    case Step::kRename:
      spdlog::error("failed to replace '{}' with the freshly written '{}': {}", log_text(path_.string()),
                    log_text(temporary.string()), failure->error.message());
      return failure->error.message();
    // The rename has succeeded by now and the new content is in place, so this counts as written;
    // an error would wrongly tell the caller that the old file still stands.
    case Step::kSyncFolder:
      warn_unsynced(folder_of(path_), failure->error);
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace veltraxon::gateway
