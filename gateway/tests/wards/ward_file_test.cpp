/*
 * Runs WardFile on real temporary folders to pin down the bytes it writes, what it reads back and
 * what is left on disk after a failure. write() fills a ".tmp" neighbour and renames it over the
 * target, so the failure tests block one of those two names; it returns nullopt on success and an
 * error text otherwise. read() reports Read, Absent or Unreadable, and flags entries it had to
 * skip. After Unreadable, keep_aside() must move the file away before the next write; if that move
 * fails, the same object refuses to write.
 */
#include "wards/ward_file.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "support/temp_dir.h"

namespace veltraxon::gateway {
namespace {

namespace v1 = veltraxon::v1;
using test_rig::LogCapture;
using test_support::read_text;
using test_support::TempDir;
using spdlog::level::err;
using spdlog::level::warn;

// Returns bare names, so expectations do not depend on where the temporary folder lies. Directory
// order is unspecified, which does not matter here because the callers expect one entry at most.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    files.push_back(entry.path().filename());
  }
  return files;
}

// The two wards differ in every field. The empty name has to be written as "" to remain a text,
// while "Survey 2" and the URLs with their colons can stand unquoted.
const WardConfig kSeed{"sitl-1", "udp://:24540", 1, v1::WARD_CLASS_MULTIROTOR, ""};
const WardConfig kSurvey{"survey-2", "serial:///dev/ttyUSB0:57600", 7, v1::WARD_CLASS_FIXED_WING,
                         "Survey 2"};

TEST(WardFileTest, WritesTheDocumentByteForByte) {
  TempDir dir;
  WardFile file(dir.path() / "fleet_state.yaml");
  ASSERT_EQ(file.write({kSeed, kSurvey}), std::nullopt);
  EXPECT_EQ(read_text(file.path()),
            "wards:\n"
            "  - ward_id: sitl-1\n"
            "    connection_url: udp://:24540\n"
            "    mavlink_system_id: 1\n"
            "    name: \"\"\n"
            "    ward_class: WARD_CLASS_MULTIROTOR\n"
            "  - ward_id: survey-2\n"
            "    connection_url: serial:///dev/ttyUSB0:57600\n"
            "    mavlink_system_id: 7\n"
            "    name: Survey 2\n"
            "    ward_class: WARD_CLASS_FIXED_WING\n");
  // Nothing but the file itself is left behind.
  EXPECT_EQ(files_in(dir.path()), std::vector<std::filesystem::path>{"fleet_state.yaml"});

  // Writing no wards replaces the two from before. The explicit [] matters: a bare "wards:" would
  // be null in YAML, not an empty list.
  ASSERT_EQ(file.write({}), std::nullopt);
  EXPECT_EQ(read_text(file.path()), "wards:\n  []\n");
}

TEST(WardFileTest, EveryTextSurvivesTheRoundTrip) {
  // Texts that YAML would otherwise read as something else, or that need escapes.
  const std::vector<std::string> texts{
      "null", "~", "true", "yes", "123", "0x10", "a: b", "- x", "#c", "a #b", "x\ny", "tab\there",
      " lead", "trail ", "\"quoted\"", "'single'", "[x", "{y", "é ünïcode", "*alias", "&anchor",
      "!tag", "%percent", "@at", "`tick", "|", ">", "?", ":", "-", "a:", "\x01\x7f",
      // A carriage return at the end of a plain line is dropped by YAML.
      "x\r", "\r", "\r\r", "x\r\ny", "x\r ", std::string("nul\0id", 6), std::string(1, '\0'),
      "---", "...", "\xef\xbb\xbf" "bom", "nel\xc2\x85", "line\xe2\x80\xa8sep", "\xe2\x80\xa9",
      "\xf0\x9f\x9a\x81 drone", std::string(70'000, 'w')};
  TempDir dir;
  WardFile file(dir.path() / "fleet_state.yaml");
  std::vector<WardConfig> wards;
  std::uint32_t system_id = 1;
  // One document holds all the texts, so a badly quoted one could also damage its neighbours. The
  // texts with NUL bytes were built with explicit lengths, since a plain C string would end at the
  // NUL.
  for (const auto& text : texts) {
    wards.push_back({text, "udp://:" + text, system_id++, v1::WARD_CLASS_GROUND, text});
  }
  ASSERT_EQ(file.write(wards), std::nullopt);
  const auto read = file.read();
  EXPECT_EQ(read.state, WardFile::Contents::State::Read);
  // Comparing whole vectors also pins the order of the wards and their number.
  EXPECT_EQ(read.wards, wards);
  EXPECT_FALSE(read.entries_skipped);
}

TEST(WardFileTest, ClassesOutsideTheEnumerationAreWrittenEmptyAndReadAsUnspecified) {
  TempDir dir;
  WardFile file(dir.path() / "fleet_state.yaml");
  WardConfig odd = kSeed;
  // 42 has no name in the enumeration, so there is no text to write for it. The empty text then
  // reads back as unspecified without a warning, unlike an unknown class name, which is warned
  // about.
  odd.ward_class = static_cast<v1::WardClass>(42);
  ASSERT_EQ(file.write({odd}), std::nullopt);
  EXPECT_NE(read_text(file.path()).find("ward_class: \"\""), std::string::npos);

  // Starts after the write, so the count covers what read() logs and nothing else.
  LogCapture log;
  const auto read = file.read();
  ASSERT_EQ(read.wards.size(), 1U);
  EXPECT_EQ(read.wards.front().ward_class, v1::WARD_CLASS_UNSPECIFIED);
  EXPECT_EQ(log.count(warn), 0U);
}

TEST(WardFileTest, MissingEmptyOrDisabledFilesAreAbsentSilently) {
  TempDir dir;
  LogCapture log;
  WardFile missing(dir.path() / "fleet_state.yaml");
  EXPECT_EQ(missing.read().state, WardFile::Contents::State::Absent);
  // Braces are needed here: with parentheses this line would declare a function. An empty path
  // turns persistence off, so reading finds nothing and both write() and keep_aside() do nothing.
  WardFile disabled{std::filesystem::path()};
  EXPECT_EQ(disabled.read().state, WardFile::Contents::State::Absent);
  EXPECT_EQ(disabled.write({kSeed}), std::nullopt);  // nothing to write to is no failure
  disabled.keep_aside();
  // Checked before the empty file is created below, while the folder must still be untouched.
  EXPECT_TRUE(files_in(dir.path()).empty());

  // Zero bytes hold nothing: no wards, nothing to report, nothing to keep.
  const std::string path = dir.write("fleet_state.yaml", "");
  WardFile empty(path);
  const auto read = empty.read();
  EXPECT_EQ(read.state, WardFile::Contents::State::Absent);
  EXPECT_TRUE(read.wards.empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(files_in(dir.path()), std::vector<std::filesystem::path>{"fleet_state.yaml"});
}

TEST(WardFileTest, MalformedEntriesAreSkippedAndTheRestKept) {
  struct Case {
    const char* what;
    // The YAML of one list item, already indented to sit directly under "wards:".
    const char* entry;
  };
  // 4294967296 is 2^32, one more than a 32-bit id can hold. The byte FF never occurs in UTF-8, C3
  // opens a two-byte character that the line end cuts short, and ED A0 80 encodes a surrogate,
  // which UTF-8 forbids.
  const std::vector<Case> cases{
      {"missing ward_id", "  - connection_url: udp://:1\n    mavlink_system_id: 1\n"},
      {"missing connection_url", "  - ward_id: x\n    mavlink_system_id: 1\n"},
      {"missing system id", "  - ward_id: x\n    connection_url: udp://:1\n"},
      {"negative system id", "  - ward_id: x\n    connection_url: udp://:1\n    mavlink_system_id: -1\n"},
      {"text system id", "  - ward_id: x\n    connection_url: udp://:1\n    mavlink_system_id: one\n"},
      {"system id above 32 bits",
       "  - ward_id: x\n    connection_url: udp://:1\n    mavlink_system_id: 4294967296\n"},
      {"id given as a list", "  - ward_id: [a, b]\n    connection_url: udp://:1\n    mavlink_system_id: 1\n"},
      {"entry not a map", "  - just text\n"},
      // Nothing the gateway accepts, and nothing it could write back in quotes.
      {"id not UTF-8", "  - ward_id: x\xff\n    connection_url: udp://:1\n    mavlink_system_id: 1\n"},
      {"URL not UTF-8", "  - ward_id: x\n    connection_url: udp://:1\xc3\n    mavlink_system_id: 1\n"},
      {"name not UTF-8",
       "  - ward_id: x\n    connection_url: udp://:1\n    mavlink_system_id: 1\n    name: \xed\xa0\x80\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // The good entry follows the bad one, so the reader has to carry on after the failure to find
    // it.
    const std::string path = dir.write(
        "fleet_state.yaml", std::string("wards:\n") + c.entry +
                                "  - ward_id: good\n    connection_url: udp://:2\n    "
                                "mavlink_system_id: 2\n");
    LogCapture log;
    WardFile file(path);
    const auto read = file.read();
    EXPECT_EQ(read.state, WardFile::Contents::State::Read);
    // The file as a whole still counts as Read; this flag is what tells the caller that the list
    // is incomplete.
    EXPECT_TRUE(read.entries_skipped);
    ASSERT_EQ(read.wards.size(), 1U);
    EXPECT_EQ(read.wards.front().ward_id, "good");
    EXPECT_EQ(log.count(warn, "skipping malformed persisted ward entry: "), 1U);
  }
}

// A kill between writing the temporary file and renaming it leaves the temporary file; that write
// was never acknowledged.
TEST(WardFileTest, ATemporaryFileLeftByAKillIsRemovedWhenTheFileIsRead) {
  TempDir dir;
  WardFile file(dir.path() / "fleet_state.yaml");
  ASSERT_EQ(file.write({kSeed}), std::nullopt);
  const std::string before = read_text(file.path());
  // Cut off in the middle of an entry, as an interrupted write could leave it. Its name must match
  // the one write() uses for read() to recognise it.
  dir.write("fleet_state.yaml.tmp", "wards:\n  - ward_id: half");
  LogCapture log;
  const auto read = file.read();
  // The half-written ward is neither adopted nor merged; the finished file alone decides.
  EXPECT_EQ(read.wards, std::vector<WardConfig>{kSeed});
  EXPECT_EQ(files_in(dir.path()), std::vector<std::filesystem::path>{"fleet_state.yaml"});
  EXPECT_EQ(read_text(file.path()), before);
  EXPECT_TRUE(log.has(spdlog::level::info, "fleet_state.yaml.tmp' left by an interrupted write"));
}

TEST(WardFileTest, OptionalKeysDefaultAndUnknownClassesWarn) {
  TempDir dir;
  // The first entry leaves out the optional keys and the second fills them, one with a class
  // nobody knows. Unknown keys appear both inside an entry and beside "wards", and both are
  // ignored. The unquoted 0x10 is read as hexadecimal, giving 16.
  const std::string path = dir.write("fleet_state.yaml",
                                     "wards:\n"
                                     "  - ward_id: bare\n"
                                     "    connection_url: udp://:1\n"
                                     "    mavlink_system_id: 0\n"
                                     "    extra: ignored\n"
                                     "  - ward_id: odd\n"
                                     "    connection_url: udp://:2\n"
                                     "    mavlink_system_id: 0x10\n"
                                     "    name: Odd One\n"
                                     "    ward_class: WARD_CLASS_SPACESHIP\n"
                                     "other: ignored\n");
  LogCapture log;
  WardFile file(path);
  const auto read = file.read();
  // An unknown class costs the ward its class, not its place in the list, so nothing counts as
  // skipped.
  EXPECT_FALSE(read.entries_skipped);
  const std::vector<WardConfig> expected{
      {"bare", "udp://:1", 0, v1::WARD_CLASS_UNSPECIFIED, ""},
      {"odd", "udp://:2", 16, v1::WARD_CLASS_UNSPECIFIED, "Odd One"}};
  EXPECT_EQ(read.wards, expected);
  EXPECT_TRUE(log.has(
      warn, "persisted ward 'odd' has unknown class 'WARD_CLASS_SPACESHIP', defaulting to unspecified"));
}

// A file the gateway cannot use is someone's data: reading leaves it as it is, and keeping it
// aside moves it out of the way of the next write.
TEST(WardFileTest, UnusableFilesAreReportedAndKeptAsideNotOverwritten) {
  struct Case {
    const char* what;
    const char* content;
    const char* error;
  };
  // The first text fails to parse. The other four are valid YAML without a list under "wards",
  // hence the different message. A file with only a comment belongs here although it names no
  // wards: it has content to preserve, whereas zero bytes count as Absent.
  const std::vector<Case> cases{
      {"not YAML", "wards: [unclosed\n", "failed to parse persisted fleet state '"},
      {"only a comment", "# wards: []\n", "has no list of wards"},
      {"top level is a list", "- ward_id: a\n", "has no list of wards"},
      {"no wards key", "vehicles: []\n", "has no list of wards"},
      {"wards is not a list", "wards: sitl-1\n", "has no list of wards"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.write("fleet_state.yaml", c.content);
    LogCapture log;
    WardFile file(path);
    const auto read = file.read();
    EXPECT_EQ(read.state, WardFile::Contents::State::Unreadable);
    EXPECT_TRUE(read.wards.empty());
    EXPECT_TRUE(log.has(err, c.error));
    EXPECT_EQ(read_text(path), c.content);

    file.keep_aside();
    // The path is followed by ".unreadable-" and a varying ending, so the test matches the
    // beginning here and looks up the real name in the folder.
    EXPECT_TRUE(log.has(err, "kept unreadable persisted fleet state '" + path + "' aside as '" + path +
                                 ".unreadable-"));
    const auto files = files_in(dir.path());
    ASSERT_EQ(files.size(), 1U);
    EXPECT_TRUE(files.front().string().starts_with("fleet_state.yaml.unreadable-"));
    EXPECT_EQ(read_text(dir.path() / files.front()), c.content);

    // With the old file out of the way, the same object can write and read again, and the copy
    // kept aside must not change.
    ASSERT_EQ(file.write({kSeed}), std::nullopt);
    EXPECT_EQ(read_text(dir.path() / files.front()), c.content);
    EXPECT_EQ(file.read().wards.size(), 1U);
  }
}

TEST(WardFileTest, AFileThatCannotBeKeptAsideIsNeverWritten) {
  // The test depends on a permission being denied, which does not happen to root.
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root ignores folder permissions";
  }
  TempDir dir;
  const std::string path = dir.write("config/fleet_state.yaml", "wards: [unclosed\n");
  const auto folder = dir.path() / "config";
  // Read and execute on the folder still let the file be opened, but renaming needs write
  // permission on the folder, so keep_aside() fails.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_exec);
  LogCapture log;
  WardFile file(path);
  EXPECT_EQ(file.read().state, WardFile::Contents::State::Unreadable);
  file.keep_aside();
  // Restored before the write, so that the refusal below comes from WardFile remembering the
  // failed keep_aside() and not from the file system.
  std::filesystem::permissions(folder, std::filesystem::perms::owner_all);

  EXPECT_EQ(file.write({kSeed}), "the unreadable ward file could not be kept aside");
  EXPECT_TRUE(log.has(err, "failed to keep unreadable persisted fleet state"));
  EXPECT_TRUE(log.has(err, "not writing persisted fleet state"));
  EXPECT_EQ(read_text(path), "wards: [unclosed\n");
}

TEST(WardFileTest, AFailedWriteLeavesTheFileAsItWas) {
  TempDir dir;
  // Has no final newline, unlike what write() produces for an empty list, so even a rewrite with
  // the same meaning would be noticed.
  const std::string path = dir.write("fleet_state.yaml", "wards:\n  []");
  // The temporary file's name is taken by a folder, so it cannot be opened for writing.
  std::filesystem::create_directories(path + ".tmp");
  LogCapture log;
  WardFile file(path);
  // The system's own error text is handed to the caller, while the log adds which file was
  // concerned.
  EXPECT_EQ(file.write({kSeed}), "Is a directory");
  EXPECT_TRUE(log.has(err, "failed to open '" + path + ".tmp' for writing persisted fleet state"));
  EXPECT_EQ(read_text(path), "wards:\n  []");
}

TEST(WardFileTest, AFullDiskLeavesTheFileAndNoPartialCopy) {
  if (!std::filesystem::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full here";
  }
  TempDir dir;
  const std::string path = dir.write("fleet_state.yaml", "wards:\n  []");
  // Every write to /dev/full fails as on a full disk.
  std::filesystem::create_symlink("/dev/full", path + ".tmp");
  LogCapture log;
  WardFile file(path);
  // Opening /dev/full succeeds, so this failure appears when the bytes are written or flushed, a
  // later stage than in the test above. Success must not be reported before that stage has been
  // checked.
  EXPECT_EQ(file.write({kSeed}), "No space left on device");
  EXPECT_TRUE(log.has(err, "failed to write persisted fleet state to '" + path + ".tmp'"));
  EXPECT_EQ(read_text(path), "wards:\n  []");
  // The temporary name is gone too: after a failed write it is removed, here the link itself.
  EXPECT_EQ(files_in(dir.path()), std::vector<std::filesystem::path>{"fleet_state.yaml"});
}

TEST(WardFileTest, AFailedRenameLeavesTheFileAsItWas) {
  TempDir dir;
  // The target is a non-empty folder: the rename onto it fails.
  const auto path = dir.path() / "fleet_state.yaml";
  // Creates fleet_state.yaml as a folder with a file in it. The temporary file beside it can be
  // written in full, so the rename is the first step to fail.
  dir.write("fleet_state.yaml/keep", "x");
  LogCapture log;
  WardFile file(path);
  // Any error text will do, since the reason given for a failed rename depends on the system.
  EXPECT_NE(file.write({kSeed}), std::nullopt);
  EXPECT_TRUE(log.has(err, "failed to replace '" + path.string() + "' with the freshly written '" +
                               path.string() + ".tmp': "));
  EXPECT_EQ(read_text(path / "keep"), "x");
}

}  // namespace
}  // namespace veltraxon::gateway
