// Pinned peer keys and the pinned-keys file.
#include <strelix/peer_store.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>

#include <nlohmann/json.hpp>
#include <strelix/error.h>

#include "support/temp_dir.h"

namespace strelix {
namespace {

using veltraxon::test_support::file_mode;
using veltraxon::test_support::read_text;
using veltraxon::test_support::TempDir;
using veltraxon::test_support::write_text;

// The layout pattern in FirstUsePinsAndWritesTheFile spells out both keys again, so a change here
// must be made there too. A key with a + in it would need escaping in that pattern.
constexpr const char* kKeyA = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";
constexpr const char* kKeyB = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";

// Sets or unsets HOME for one test and puts the old value back.
class ScopedHome {
 public:
  // The old value is copied into a string before setenv runs, since the pointer from getenv may
  // not outlive a change to the variable. A null value means unset, which is not the same as an
  // empty HOME.
  explicit ScopedHome(const char* value) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value) {
      ::setenv("HOME", value, 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  ~ScopedHome() {
    // An empty old_ means HOME was not set before, so it is removed again and not left as an empty
    // string.
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  // A copy would restore HOME a second time, perhaps after another test has set it.
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;

 private:
  // Holds no value if HOME was unset when the object was made.
  std::optional<std::string> old_;
};

// Each row writes its content to the same path and loads it. Rows without a refusal must load; the
// others must throw an Error with code kIo whose text names the file and then the reason. An empty
// file is refused, while "{}" and "null" load as a store without entries.
TEST(PeerStoreLoad, FileContents) {
  struct Case {
    const char* name;
    std::string content;
    std::string refusal;  // how the error goes on after naming the file; empty: it loads
    std::size_t entries = 0;
  };
  const Case cases[] = {
      {"empty object", "{}", ""},
      {"null", "null", ""},
      {"one entry, extra members ignored",
       R"({"p": {"pinned_at": "2024-01-02T03:04:05Z", "static_key": "k", "note": 1}})", "", 1},
      {"missing members read as empty", R"({"p": {}, "q": {"static_key": "k"}})", "", 2},
      {"empty file", "", "is empty"},
      {"blanks only", " \n", "is empty"},
      {"not JSON", "peers", "is not valid JSON: parse error at line 1, column 1: syntax error"},
      {"truncated", R"({"p": {"static_key": )", "is not valid JSON: parse error at line 1, column 22"},
      {"a bare number", "42", "must hold a JSON object of peer entries, not a number"},
      {"an array", "[]", "must hold a JSON object of peer entries, not an array"},
      {"an entry that is a string", R"({"p": "k"})", "entry \"p\" must be an object, not a string"},
      {"an entry that is null", R"({"p": null})", "entry \"p\" must be an object, not a null"},
      {"static_key a number", R"({"p": {"static_key": 5}})",
       "entry \"p\" has \"static_key\" as a number, not a string"},
      {"pinned_at null", R"({"p": {"static_key": "k", "pinned_at": null}})",
       "entry \"p\" has \"pinned_at\" as a null, not a string"},
  };
  const TempDir dir;
  const auto path = (dir / "peers.json").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_text(path, c.content);
    if (c.refusal.empty()) {
      const PeerStore store = PeerStore::Load(path);
      EXPECT_EQ(store.path(), path);
      if (c.entries > 0) {
        EXPECT_TRUE(store.Get("p").has_value());
      }
      EXPECT_FALSE(store.Get("absent").has_value());
      continue;
    }
    try {
      PeerStore::Load(path);
      ADD_FAILURE() << "loaded";
    } catch (const Error& error) {
      EXPECT_EQ(error.code(), ErrorCode::kIo);
      // Only the start is compared, because the JSON parser adds its own details after the
      // position. In the truncated row the content is 21 characters long, so column 22 is the
      // place just past its end.
      EXPECT_TRUE(std::string(error.what()).starts_with("strelix: pinned-keys file '" + path + "' " + c.refusal))
          << error.what();
    }
  }
  write_text(path, R"({"p": {"pinned_at": "t", "static_key": "k"}, "q": {}})");
  const PeerStore store = PeerStore::Load(path);
  EXPECT_EQ(store.Get("p"), "k");
  // An entry without static_key is still an entry: Get returns an empty string, not nullopt as for
  // an unknown peer.
  EXPECT_EQ(store.Get("q"), "");
}

TEST(PeerStoreLoad, MissingAndUnreadableFiles) {
  const TempDir dir;
  // Even the parent folder is missing. That counts as a first run and gives an empty store, and
  // loading creates nothing on disk.
  const PeerStore missing = PeerStore::Load((dir / "none" / "peers.json").string());
  EXPECT_FALSE(missing.Get("p").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "none"));

  // A file that exists but cannot be read is an error, never an empty store
  // that the next pin would write over.
  std::filesystem::create_directory(dir / "peers.json");
  // A directory in the file's place fails to read for every user, while permission bits would not
  // stop a test run as root.
  try {
    PeerStore::Load((dir / "peers.json").string());
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), ErrorCode::kIo);
  }
}

// The two files hold different static_key values, "home" and "cwd", so Get shows which of them was
// read.
TEST(PeerStoreLoad, TildeIsTheHomeDirectory) {
  const TempDir dir;
  std::filesystem::create_directories(dir / "home" / ".strelix");
  write_text(dir / "home" / ".strelix" / "peers.json", R"({"p": {"pinned_at": "t", "static_key": "home"}})");
  {
    // The path's temporary may die at the end of this line, since setenv keeps its own copy.
    const ScopedHome home((dir / "home").c_str());
    const PeerStore store = PeerStore::Load("~/.strelix/peers.json");
    EXPECT_EQ(store.path(), (dir / "home" / ".strelix" / "peers.json").string());
    EXPECT_EQ(store.Get("p"), "home");
  }
  {
    // Without HOME the path is literal, relative to the working directory.
    const ScopedHome home(nullptr);
    // The working directory belongs to the whole process, so it is changed just around Load and
    // put back before TempDir removes the folder.
    const auto old_cwd = std::filesystem::current_path();
    std::filesystem::create_directories(dir / "cwd" / "~" / ".strelix");
    write_text(dir / "cwd" / "~" / ".strelix" / "peers.json", R"({"p": {"pinned_at": "t", "static_key": "cwd"}})");
    std::filesystem::current_path(dir / "cwd");
    const PeerStore store = PeerStore::Load("~/.strelix/peers.json");
    std::filesystem::current_path(old_cwd);
    // The path stays as given, tilde included; it is not made absolute.
    EXPECT_EQ(store.path(), "~/.strelix/peers.json");
    EXPECT_EQ(store.Get("p"), "cwd");
  }
}

// The folder does not exist at first, so the first pin has to create it along with the file. Both
// get modes for the owner alone.
TEST(PeerStorePin, FirstUsePinsAndWritesTheFile) {
  const TempDir dir;
  const auto folder = dir / "state";
  const auto path = folder / "peers.json";
  PeerStore store = PeerStore::Load(path.string());
  // Pinned b before a, yet the layout below expects a first: entries are written in key order, not
  // in the order of pinning.
  store.PinOrVerify("b", kKeyB);
  store.PinOrVerify("a", kKeyA);

  const std::string text = read_text(path);
  const std::regex layout(
      "\\{\n"
      "  \"a\": \\{\n    \"pinned_at\": \"(\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ)\",\n"
      "    \"static_key\": \"hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=\"\n  \\},\n"
      "  \"b\": \\{\n    \"pinned_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\",\n"
      "    \"static_key\": \"dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=\"\n  \\}\n"
      "\\}");
  // regex_match has to cover the whole text, so even a newline after the closing brace would fail.
  EXPECT_TRUE(std::regex_match(text, layout)) << text;
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(file_mode(folder), 0700u);
  // Saving goes through this neighbouring file, which is renamed over the real one and so must be
  // gone afterwards.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  // The file parses back with its pins.
  PeerStore reloaded = PeerStore::Load(path.string());
  EXPECT_EQ(reloaded.Get("a"), kKeyA);
  EXPECT_EQ(reloaded.Get("b"), kKeyB);
  EXPECT_NO_THROW(reloaded.PinOrVerify("a", kKeyA));
  // A pin read from the file binds just as one made in this process does.
  EXPECT_THROW(reloaded.PinOrVerify("a", kKeyB), PeerKeyMismatchError);
}

TEST(PeerStorePin, KnownPeers) {
  const TempDir dir;
  const auto path = dir / "peers.json";
  PeerStore store = PeerStore::Load(path.string());
  store.PinOrVerify("cloud", kKeyA);

  // The same key again: accepted without touching the file.
  write_text(path, "marker");
  // Had this call saved the store, JSON would have replaced the marker.
  store.PinOrVerify("cloud", kKeyA);
  EXPECT_EQ(read_text(path), "marker");

  // Another key: refused, the pin unchanged. So is another spelling of the same key.
  try {
    store.PinOrVerify("cloud", kKeyB);
    ADD_FAILURE() << "no mismatch";
  } catch (const PeerKeyMismatchError& e) {
    EXPECT_EQ(std::string(e.what()),
              "strelix: peer's authenticated key does not match the pinned key (peer cloud)");
  }
  // Keys are compared as text, byte for byte, so one trailing newline is already a mismatch.
  EXPECT_THROW(store.PinOrVerify("cloud", std::string(kKeyA) + "\n"), PeerKeyMismatchError);
  EXPECT_EQ(store.Get("cloud"), kKeyA);
  EXPECT_EQ(read_text(path), "marker");
}

TEST(PeerStoreSave, EmptyStoreAndUnicode) {
  const TempDir dir;
  const auto path = dir / "peers.json";
  PeerStore::Load(path.string()).Save();
  // An empty store is written as an empty object, which loads again; a file of zero bytes would be
  // refused.
  EXPECT_EQ(read_text(path), "{}");

  PeerStore store = PeerStore::Load(path.string());
  store.PinOrVerify("caf\xc3\xa9", kKeyA);
  EXPECT_NE(read_text(path).find("\"caf\xc3\xa9\""), std::string::npos);
}

// Makes saving fail at both of its steps, first creating the temporary file and then renaming it,
// and checks what is left on disk and in memory.
TEST(PeerStoreSave, FailedWriteKeepsTheOldFile) {
  const TempDir dir;
  const auto path = dir / "peers.json";
  PeerStore store = PeerStore::Load(path.string());
  store.PinOrVerify("a", kKeyA);
  const std::string before = read_text(path);

  // The temporary file cannot be created: it is taken by a directory.
  std::filesystem::create_directory(path.string() + ".tmp");
  EXPECT_THROW(store.PinOrVerify("b", kKeyB), std::filesystem::filesystem_error);
  EXPECT_EQ(read_text(path), before);
  // Not pinned in memory either: a pin that was never saved does not count.
  EXPECT_FALSE(store.Get("b").has_value());
  // A different key on purpose: if the failed pin of kKeyB had stayed in memory, this would throw
  // PeerKeyMismatchError and not the file error.
  EXPECT_THROW(store.PinOrVerify("b", kKeyA), std::filesystem::filesystem_error);
  std::filesystem::remove(path.string() + ".tmp");
  // With the obstacle gone, kKeyB can be pinned, so the failed try with kKeyA left nothing behind
  // either.
  EXPECT_NO_THROW(store.PinOrVerify("b", kKeyB));
  EXPECT_EQ(PeerStore::Load(path.string()).Get("b"), kKeyB);

  // The rename cannot replace a directory.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_THROW(store.Save(), std::filesystem::filesystem_error);
  // When the rename fails, the temporary file is cleaned up; left behind, it would hold a stray
  // copy of the pins.
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));
}

}  // namespace
}  // namespace strelix
