/*
 * Checks how identity.json is loaded, saved and cleared in a directory that each case gets fresh.
 * What save writes, load has to read back. A file that load cannot use is renamed and reported on
 * standard error, while a missing one simply means no identity. save and clear return a value that
 * is true on failure, so ASSERT_FALSE around them means success.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "activation/identity.h"
#include "test_app.h"

namespace veltraxon_desktop_lib::activation::identity {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// The form is checked, not the content: any key order, white space around the object, unknown keys
// (even repeated) and empty values all load. A missing or repeated known key, a value that is not
// a string, text after the object or a byte that is not UTF-8 makes the whole file unusable.
TEST(IdentityLoad, ReadsOnlyAWellFormedFile) {
  const std::string good = R"({"device_id":"d","device_token":"t","relay_url":"wss://r/ws","peer_id":"p"})";
  const struct {
    std::string text;
    bool loads;
  } cases[] = {
      {good, true},
      {"\n\t " + good + "\r\n\n", true},
      {R"({"peer_id":"p","extra":{"a":[1,null]},"relay_url":"u","device_token":"t","device_id":"d"})", true},
      {R"({"x":1,"device_id":"d","device_token":"t","x":[2],"relay_url":"u","peer_id":"p"})", true},
      {R"({"device_id":"","device_token":"","relay_url":"","peer_id":""})", true},
      {"", false},
      {"{}", false},
      {"[]", false},
      {R"({"device_id":"d","device_token":"t","relay_url":"u"})", false},
      {R"({"device_id":"d","device_id":"d","device_token":"t","relay_url":"u","peer_id":"p"})", false},
      {R"({"device_id":1,"device_token":"t","relay_url":"u","peer_id":"p"})", false},
      {R"({"device_id":null,"device_token":"t","relay_url":"u","peer_id":"p"})", false},
      {good + " x", false},
      {good + good, false},
      {R"({"device_id":"d)" "\xFF" R"(","device_token":"t","relay_url":"u","peer_id":"p"})", false},
  };
  for (const auto& c : cases) {
    const TempDir dir;
    write_text(dir.path() / "identity.json", c.text);
    // Made anew for each case and before load, so the text compared below belongs to this load
    // alone.
    const test_support::CapturedStderr err;
    EXPECT_EQ(load(dir.path()).has_value(), c.loads) << c.text;
    if (c.loads) {
      EXPECT_EQ(err.text(), "");
      continue;
    }
    // A file that is there but unusable is reported and kept aside, never taken for absent in silence.
    const auto aside = test_support::entries_starting_with(dir.path(), "identity.json.unreadable-");
    // An ASSERT, because aside[0] is used next.
    ASSERT_EQ(aside.size(), 1u) << c.text;
    // The text is kept byte for byte, so nothing is lost by moving the file.
    EXPECT_EQ(read_text(aside[0]), c.text);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "identity.json"));
    EXPECT_EQ(err.text(), "veltraxon-desktop: " + (dir.path() / "identity.json").string() +
                              " is unreadable (not an identity of this program); moved aside to " + aside[0].string() +
                              "\n");
  }
  const TempDir empty;
  const test_support::CapturedStderr err;
  EXPECT_FALSE(load(empty.path()));
  // A missing directory counts the same as a missing file.
  EXPECT_FALSE(load(empty.path() / "not-there"));
  EXPECT_EQ(err.text(), "") << "no file is no identity, silently";
}

TEST(IdentityLoad, AnIdentityThatCannotBeReadIsMovedAsideToo) {
  const TempDir dir;
  // A directory under the file's name cannot be read as a file. The message then carries the
  // system's error in place of the "not an identity" text, and the rename works all the same.
  std::filesystem::create_directories(dir.path() / "identity.json");
  const test_support::CapturedStderr err;
  EXPECT_FALSE(load(dir.path()));
  EXPECT_EQ(test_support::entries_starting_with(dir.path(), "identity.json.unreadable-").size(), 1u);
  EXPECT_NE(err.text().find("identity.json is unreadable (Is a directory (os error 21)); moved aside to "),
            std::string::npos)
      << err.text();
}

TEST(IdentitySave, WritesTheFixedLayoutPrivatelyAndReadsBack) {
  const TempDir dir;
  const auto app_dir = dir.path() / "a" / "b";
  // Longer than the new text, so a write over it without cutting it off would leave a tail behind.
  write_text(app_dir / "identity.json", "old and longer than the new text will be, by quite a margin.........");
  // Open to others beforehand, so the private mode checked below has to come from save.
  ASSERT_EQ(::chmod((app_dir / "identity.json").c_str(), 0644), 0);

  // The quote, the backslash and the line feed must be escaped; the UTF-8 bytes of the last value
  // must stay as they are.
  const Identity identity{"dev-1", "to\"k\\en\n", "wss://relay.example/ws", "caf\xC3\xA9"};
  ASSERT_FALSE(save(app_dir, identity));
  // Key order, the indent of two blanks and the missing line feed at the end are all part of the
  // layout.
  EXPECT_EQ(read_text(app_dir / "identity.json"),
            "{\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"device_token\": \"to\\\"k\\\\en\\n\",\n"
            "  \"relay_url\": \"wss://relay.example/ws\",\n"
            "  \"peer_id\": \"caf\xC3\xA9\"\n"
            "}");
  EXPECT_EQ(veltraxon::test_support::file_mode(app_dir / "identity.json"), 0600u);

  EXPECT_EQ(veltraxon::test_support::file_mode(app_dir), 0700u);
  // The text goes through this file beside the real one, which must not be left over after
  // success.
  EXPECT_FALSE(std::filesystem::exists(app_dir / "identity.json.tmp"));

  const auto loaded = load(app_dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->device_token, identity.device_token);
  EXPECT_EQ(loaded->peer_id, identity.peer_id);
}

TEST(IdentitySave, AWriteThatFailsLeavesTheStoredIdentityWhole) {
  const TempDir dir;
  const Identity first{"dev-1", "tok-1", "wss://r/ws", "cloud-1"};
  ASSERT_FALSE(save(dir.path(), first));
  const std::string stored = read_text(dir.path() / "identity.json");
  // The new text can only be written beside the file; here it cannot be.
  std::filesystem::create_directories(dir.path() / "identity.json.tmp");
  EXPECT_TRUE(save(dir.path(), Identity{"dev-2", "tok-2", "wss://r/ws", "cloud-1"}));
  // Compared as text, so even a partial write would show.
  EXPECT_EQ(read_text(dir.path() / "identity.json"), stored);
  ASSERT_TRUE(load(dir.path()));
  EXPECT_EQ(load(dir.path())->device_id, "dev-1");
}

TEST(IdentityClear, RemovesTheThreeFilesAndStopsAtTheFirstFailure) {
  {
    const TempDir dir;
    for (const char* name : {"identity.json", "relay_device.key", "peers.json", "gateway.log"}) {
      write_text(dir.path() / name, "x");
    }
    // gateway.log is not among the files removed, although it lies in the same directory.
    ASSERT_FALSE(clear(dir.path()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "identity.json"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "relay_device.key"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "peers.json"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "gateway.log"));
    // Needed so that clearing can be repeated, also after a run that stopped halfway.
    EXPECT_FALSE(clear(dir.path())) << "nothing left to remove is no error";
  }
  {
    const TempDir dir;
    // Makes the first removal fail: a directory cannot be removed as a file.
    std::filesystem::create_directories(dir.path() / "identity.json");
    write_text(dir.path() / "relay_device.key", "k");
    const auto error = clear(dir.path());
    EXPECT_EQ(error, std::error_code(EISDIR, std::system_category()));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "identity.json"));
    // Comes after identity.json in the order of removal, so it must be untouched.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "relay_device.key"));
  }
}

}  // namespace
}  // namespace veltraxon_desktop_lib::activation::identity
