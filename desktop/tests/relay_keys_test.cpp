// The device key file and the pinned-keys store of the desktop's relay client.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "relay/crypto.h"
#include "relay/peerstore.h"
#include "test_app.h"

namespace veltraxon_desktop_lib::strelix {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;
using veltraxon::test_support::file_mode;

// 32 bytes 0x00..0x1f and their base64.
constexpr const char* kKeyText = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Makes a private key comparable by saving it and reading the file back. The result is the base64
// text with its final newline. save_to_file returns an error or nothing, so EXPECT_FALSE means
// that the save worked.
std::string key_text(const crypto::PrivateKey& key) {
  const TempDir dir;
  EXPECT_FALSE(key.save_to_file(dir.path() / "k"));
  return read_text(dir.path() / "k");
}

TEST(PrivateKeyFile, LoadsTheTextWithWhiteSpaceAround) {
  for (const std::string& text : {std::string(kKeyText) + "\n", std::string(kKeyText) + "\r\n",
                                  " \t" + std::string(kKeyText) + "\t  ", std::string(kKeyText)}) {
    const TempDir dir;
    write_text(dir.path() / "device.key", text);
    const auto key = crypto::PrivateKey::load_from_file(dir.path() / "device.key");
    ASSERT_TRUE(key.ok()) << text << ": " << key.error().text();
    // White space is dropped on loading and not kept for the next save: all four variants come
    // back as the bare text and one "\n".
    EXPECT_EQ(key_text(key.value()), std::string(kKeyText) + "\n");
  }
}

TEST(PrivateKeyFile, RefusesAnythingButCanonicalBase64Of32Bytes) {
  const std::string key = kKeyText;
  // Symbols are reported as ASCII codes with a zero-based offset, so 32 is the space and 61 is
  // "=". In the "9=" case the last symbol before the padding carries four key bits and two spare
  // bits that must be zero: "8" is 111100 and passes, "9" is 111101 and is refused. Text that
  // decodes well, even the empty one, still has to give 32 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {key.substr(0, 43), "crypto error: Invalid padding"},
      {"", "crypto error: private key must be 32 bytes"},
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", "crypto error: private key must be 32 bytes"},  // 31
      {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g", "crypto error: private key must be 32 bytes"},  // 33
      {key.substr(0, 10) + " " + key.substr(11), "crypto error: Invalid symbol 32, offset 10."},
      {key.substr(0, 42) + "9=", "crypto error: Invalid last symbol 57, offset 42."},
      {key.substr(0, 43) + "AA", "crypto error: Invalid input length: 45"},
      {key + "A", "crypto error: Invalid symbol 61, offset 43."},
      {key.substr(0, 40) + "====", "crypto error: Invalid symbol 61, offset 40."},
      {key.substr(0, 41) + "=A=", "crypto error: Invalid symbol 61, offset 41."},
  };
  for (const auto& [text, error] : cases) {
    // from_base64 gets the text directly, without a file. The space inside the key shows that
    // white space is tolerated only around the text.
    const auto decoded = crypto::PrivateKey::from_base64(text);
    ASSERT_FALSE(decoded.ok()) << text;
    EXPECT_EQ(decoded.error().kind(), errors::Kind::kCrypto);
    EXPECT_EQ(decoded.error().text(), error) << text;
  }
}

TEST(PrivateKeyFile, LoadOrGenerateCreatesOnceAndThenReuses) {
  const TempDir dir;
  // Neither "new" nor "dir" exists yet, so load_or_generate has to create the parent directories
  // as well.
  const auto path = dir.path() / "new" / "dir" / "relay_device.key";
  const auto first = crypto::PrivateKey::load_or_generate(path);
  ASSERT_TRUE(first.ok()) << first.error().text();
  const std::string text = read_text(path);
  // 32 bytes make 44 base64 characters, and the newline makes 45.
  EXPECT_EQ(text.size(), 45U);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(file_mode(path), 0600U);

  const auto second = crypto::PrivateKey::load_or_generate(path);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second.value().public_key(), first.value().public_key());
  EXPECT_EQ(read_text(path), text) << "an existing key file is never rewritten";
}

TEST(PrivateKeyFile, AnExistingPathThatIsNoKeyFileIsAnError) {
  const TempDir dir;
  std::filesystem::create_directories(dir.path() / "key-dir");
  // A new key may be generated only when nothing exists at the path. Any other failure must come
  // back as an error, or a damaged or unreadable key file would be replaced and the device's key
  // lost.
  const auto from_dir = crypto::PrivateKey::load_or_generate(dir.path() / "key-dir");
  ASSERT_FALSE(from_dir.ok());
  EXPECT_EQ(from_dir.error().kind(), errors::Kind::kIo);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "key-dir"));

  write_text(dir.path() / "garbage.key", "not a key");
  const auto garbage = crypto::PrivateKey::load_or_generate(dir.path() / "garbage.key");
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.error().kind(), errors::Kind::kCrypto);
  EXPECT_EQ(read_text(dir.path() / "garbage.key"), "not a key");

  // A lone 0xE9 at the end is not valid UTF-8. That counts as a failure to read the file (kIo),
  // while readable text that is no key, as above, is kCrypto.
  write_text(dir.path() / "latin1.key", std::string(kKeyText) + "\xE9");
  const auto latin1 = crypto::PrivateKey::load_from_file(dir.path() / "latin1.key");
  ASSERT_FALSE(latin1.ok());
  EXPECT_EQ(latin1.error().kind(), errors::Kind::kIo);

  write_text(dir.path() / "file", "x");
  // The parent is a regular file, so no directory can be created there and no key can be saved.
  const auto below_file = crypto::PrivateKey::load_or_generate(dir.path() / "file" / "device.key");
  ASSERT_FALSE(below_file.ok());
  EXPECT_EQ(below_file.error().kind(), errors::Kind::kIo);
}

TEST(PrivateKeyFile, SavingTightensAWiderFile) {
  const TempDir dir;
  write_text(dir.path() / "device.key", "old text that is longer than a key line, to be truncated away");
  // The mode given when opening a file applies only to a file that is being created. This one
  // exists with 0644, so saving has to change its mode explicitly to reach 0600.
  ASSERT_EQ(::chmod((dir.path() / "device.key").c_str(), 0644), 0);
  const auto key = crypto::PrivateKey::from_base64(kKeyText);
  ASSERT_TRUE(key.ok());
  ASSERT_FALSE(key.value().save_to_file(dir.path() / "device.key"));
  EXPECT_EQ(read_text(dir.path() / "device.key"), std::string(kKeyText) + "\n");
  EXPECT_EQ(file_mode(dir.path() / "device.key"), 0600U);
}

TEST(PublicKey, FromBytesAndBase64) {
  const auto key = crypto::PrivateKey::generate().public_key().to_base64();
  EXPECT_EQ(key.size(), 44U);
  EXPECT_EQ(key.back(), '=');
  // The X25519 public key of the scalar 0x00..0x1f, as OpenSSL derives it.
  EXPECT_EQ(crypto::PrivateKey::from_base64(kKeyText).value().public_key().to_base64(),
            "j0DFrbaPJWJK5bIU6nZ6bslNgp09e14a0bpvPiE4KF8=");
  // from_bytes checks the length: 31, 33 and 0 bytes are refused, while 32 arbitrary bytes are
  // accepted.
  for (const std::size_t size : {31U, 33U, 0U}) {
    const std::vector<std::uint8_t> bytes(size, 7);
    const auto refused = crypto::PublicKey::from_bytes(bytes);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "crypto error: public key must be 32 bytes");
  }
  EXPECT_TRUE(crypto::PublicKey::from_bytes(std::vector<std::uint8_t>(32, 7)).ok());
}

// Sets HOME, or removes it for nullptr, while the object lives, and puts the former state back at
// the end of the scope. The environment belongs to the whole process, so a value left behind would
// reach later tests. Copying is deleted because two owners would both restore it.
class HomeVariable {
 public:
  explicit HomeVariable(const char* value) {
    // The old value is copied before HOME changes, because setenv and unsetenv may invalidate the
    // pointer that getenv returned.
    if (const char* old = std::getenv("HOME")) old_ = old;
    if (value == nullptr) {
      ::unsetenv("HOME");
    } else {
      ::setenv("HOME", value, 1);
    }
  }
  ~HomeVariable() {
    if (old_) {
      ::setenv("HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  HomeVariable(const HomeVariable&) = delete;
  HomeVariable& operator=(const HomeVariable&) = delete;

 private:
  // Empty when HOME was not set at all, which differs from set to an empty string: the destructor
  // then removes the variable.
  std::optional<std::string> old_;
};

// Moves the process into a directory and returns to the former one at the end of the scope. The
// old path is read in the initializer list, before the body changes the directory.
class WorkingDirectory {
 public:
  explicit WorkingDirectory(const std::filesystem::path& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~WorkingDirectory() { std::filesystem::current_path(old_); }
  WorkingDirectory(const WorkingDirectory&) = delete;
  WorkingDirectory& operator=(const WorkingDirectory&) = delete;

 private:
  std::filesystem::path old_;
};

peerstore::PeerStore loaded_store(const std::filesystem::path& path) {
  auto store = peerstore::PeerStore::load(path);
  // The streamed text is evaluated only when the check fails, so error() is not called on a store
  // that loaded.
  EXPECT_TRUE(store.ok()) << store.error().text();
  return std::move(store).value();
}

// Returns the error text from loading the given file content. If the load succeeds, the check
// fails and an empty string comes back, so that error() is not called on a good result.
std::string load_error(const std::string& text) {
  const TempDir dir;
  write_text(dir.path() / "peers.json", text);
  const auto store = peerstore::PeerStore::load(dir.path() / "peers.json");
  EXPECT_FALSE(store.ok()) << text;
  return store.ok() ? std::string() : store.error().text();
}

TEST(PeerStoreLoad, EmptyForMissingBlankOrEmptyObject) {
  const TempDir dir;
  EXPECT_TRUE(loaded_store(dir.path() / "missing" / "peers.json").peers().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing")) << "loading creates nothing";
  for (const char* text : {"", " \n\t ", "{}", " {}\n"}) {
    write_text(dir.path() / "peers.json", text);
    EXPECT_TRUE(loaded_store(dir.path() / "peers.json").peers().empty()) << text;
  }
}

TEST(PeerStoreLoad, ReadsEitherProgramsLayout) {
  const TempDir dir;
  // The gateway's library writes members sorted (pinned_at first); other members are skipped, an
  // entry may be a two-string array, and a repeated peer id keeps the later entry.
  write_text(dir.path() / "peers.json", R"({
  "a": {"pinned_at": "2024-01-02T03:04:05Z", "static_key": "ka", "note": [1, {"x": null}]},
  "b": ["kb", "2024-01-01T00:00:00Z"],
  "a": {"static_key": "ka2", "pinned_at": "2025-01-01T00:00:00Z"}
})");
  const auto store = loaded_store(dir.path() / "peers.json");
  // Three entries give two peers. The repeated "a" is replaced as a whole by the later entry, not
  // merged with the first.
  EXPECT_EQ(store.peers().size(), 2U);
  EXPECT_EQ(store.peers().at("a"), (peerstore::PinnedPeer{"ka2", "2025-01-01T00:00:00Z"}));
  // In the array form position decides: the key comes first, then the time.
  EXPECT_EQ(store.peers().at("b"), (peerstore::PinnedPeer{"kb", "2024-01-01T00:00:00Z"}));
}

TEST(PeerStoreLoad, RefusesWhatDoesNotParseAsCrypto) {
  // The fixed prefix is 34 characters long; the parser's own reason follows it and is not compared
  // here.
  EXPECT_EQ(load_error("[]").substr(0, 34), "crypto error: invalid peer store: ");
  EXPECT_NE(load_error(R"({"a":{"static_key":"k"}})").find("missing field `pinned_at`"), std::string::npos);
  EXPECT_NE(load_error(R"({"a":{}})").find("missing field `static_key`"), std::string::npos);
  // A field repeated inside one entry is an error, unlike a repeated peer id, where the later
  // entry wins.
  EXPECT_NE(load_error(R"({"a":{"static_key":"k","static_key":"k","pinned_at":"t"}})").find("duplicate field `static_key`"),
            std::string::npos);
  EXPECT_NE(load_error(R"({"a":{"static_key":1,"pinned_at":"t"}})").find("invalid type: integer `1`"), std::string::npos);
  EXPECT_NE(load_error(R"({"a":["k"]})").find("struct PinnedPeer with 2 elements"), std::string::npos);
  EXPECT_NE(load_error(R"({"a":"k"})").find("expected struct PinnedPeer"), std::string::npos);
  EXPECT_NE(load_error("{\n  \"a\": {\n").find("at line 3 column 0"), std::string::npos);

  const TempDir dir;
  std::filesystem::create_directories(dir.path() / "peers.json");
  // Only a missing file counts as an empty store. A path that exists but cannot be read is an
  // error, so that existing pins are not silently ignored.
  const auto from_dir = peerstore::PeerStore::load(dir.path() / "peers.json");
  ASSERT_FALSE(from_dir.ok());
  EXPECT_EQ(from_dir.error().kind(), errors::Kind::kIo);
}

TEST(PeerStorePin, PinsOnFirstSightAndVerifiesAfterwards) {
  const TempDir dir;
  const auto path = dir.path() / "app" / "peers.json";
  auto store = loaded_store(path);

  // pin_or_verify returns an error or nothing, so false means that the key was accepted.
  ASSERT_FALSE(store.pin_or_verify("cloud-1", "key-1"));
  const std::string pinned_at = store.peers().at("cloud-1").pinned_at;
  // The layout is fixed: two spaces per level, static_key before pinned_at, and no newline at the
  // end. The time comes from the clock, so it is taken from the store.
  EXPECT_EQ(read_text(path),
            "{\n  \"cloud-1\": {\n    \"static_key\": \"key-1\",\n    \"pinned_at\": \"" + pinned_at + "\"\n  }\n}");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "app" / "peers.json.tmp"));
  EXPECT_EQ(file_mode(path), 0600U);
  EXPECT_EQ(file_mode(dir.path() / "app"), 0700U);

  // With the file gone, any write by the next call would show, because it would bring the file
  // back.
  std::filesystem::remove(path);
  ASSERT_FALSE(store.pin_or_verify("cloud-1", "key-1"));
  EXPECT_FALSE(std::filesystem::exists(path)) << "a key that is pinned already writes nothing";

  // A new pin writes the whole store from memory, so cloud-1 returns to the file although the file
  // was removed above.
  ASSERT_FALSE(store.pin_or_verify("cloud-2", "key-2"));
  const auto mismatch = store.pin_or_verify("cloud-1", "other-key");
  ASSERT_TRUE(mismatch);
  EXPECT_EQ(mismatch->kind(), errors::Kind::kPinMismatch);
  EXPECT_EQ(mismatch->text(), "peer's authenticated key does not match the pinned key (cloud-1)");

  // The file holds both entries, each with its first key, and reads back as it was written.
  const auto reread = loaded_store(path);
  EXPECT_EQ(reread.peers(), store.peers());
  EXPECT_EQ(reread.peers().at("cloud-1").static_key, "key-1");
}

TEST(PeerStorePin, UnknownMembersAreGoneAfterTheNextWrite) {
  const TempDir dir;
  write_text(dir.path() / "peers.json", R"({"a":{"static_key":"ka","pinned_at":"t","note":1}})");
  auto store = loaded_store(dir.path() / "peers.json");
  // The write is built from the entries in memory, which hold only the key and the time, so the
  // skipped "note" is not carried over.
  ASSERT_FALSE(store.pin_or_verify("b", "kb"));
  EXPECT_EQ(read_text(dir.path() / "peers.json").find("note"), std::string::npos);
  EXPECT_EQ(loaded_store(dir.path() / "peers.json").peers().at("a").static_key, "ka");
}

TEST(PeerStorePin, AFailedWriteKeepsThePinInMemory) {
  const TempDir dir;
  std::filesystem::create_directories(dir.path() / "peers.json.tmp");  // the temporary file cannot be made
  auto store = loaded_store(dir.path() / "peers.json");
  // The write fails but the pin stays in memory. A caller that gets kIo here must not conclude
  // that the key is unpinned: this store accepts "k" and refuses another key from now on.
  const auto failed = store.pin_or_verify("p", "k");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->kind(), errors::Kind::kIo);
  EXPECT_FALSE(store.pin_or_verify("p", "k")) << "pinned in memory: the same key is accepted";
  EXPECT_TRUE(store.pin_or_verify("p", "other"));
}

TEST(PeerStorePath, TildeStandsForHome) {
  const TempDir dir;
  {
    const HomeVariable home(dir.path().c_str());
    auto store = loaded_store("~/.strelix/peers.json");
    EXPECT_EQ(store.path(), dir.path() / ".strelix" / "peers.json");
    ASSERT_FALSE(store.pin_or_verify("p", "k"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / ".strelix" / "peers.json"));
  }
  {
    const HomeVariable home(nullptr);
    // Without HOME the "~" stays an ordinary directory name in a relative path, so the test moves
    // into its temporary directory first. Objects are destroyed in reverse order: the working
    // directory is restored before HOME, and both before the temporary directory object goes.
    const WorkingDirectory cwd(dir.path());
    auto store = loaded_store("~/.strelix/peers.json");
    EXPECT_EQ(store.path(), "~/.strelix/peers.json");
    ASSERT_FALSE(store.pin_or_verify("p", "k"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "~" / ".strelix" / "peers.json"));
  }
  {
    const HomeVariable home(dir.path().c_str());
    // Only a leading "~/" is expanded. HOME is set here, so these paths stay unchanged because of
    // their form and not for lack of a value.
    EXPECT_EQ(peerstore::expand_home("~"), "~");
    EXPECT_EQ(peerstore::expand_home("~user/x"), "~user/x");
    EXPECT_EQ(peerstore::expand_home("/abs/~/x"), "/abs/~/x");
  }
}

TEST(PeerStoreTime, Rfc3339InWholeSecondsAndNeverBeforeTheEpoch) {
  using std::chrono::seconds;
  using std::chrono::system_clock;
  // One day before the epoch is raised to the epoch itself.
  EXPECT_EQ(peerstore::rfc3339(system_clock::time_point(seconds(-86400))), "1970-01-01T00:00:00Z");
  EXPECT_EQ(peerstore::rfc3339(system_clock::time_point(seconds(0))), "1970-01-01T00:00:00Z");
  // Fractions are cut off, not rounded: 999 ms past 03:04:05 still gives 05.
  EXPECT_EQ(peerstore::rfc3339(system_clock::time_point(seconds(1704164645)) + std::chrono::milliseconds(999)),
            "2024-01-02T03:04:05Z");
  EXPECT_EQ(peerstore::rfc3339(system_clock::time_point(seconds(951782400))), "2000-02-29T00:00:00Z");
  // Ten characters for the date, "T", eight for the time and "Z" make 20.
  EXPECT_EQ(peerstore::now_rfc3339().size(), 20U);
}

}  // namespace
}  // namespace veltraxon_desktop_lib::strelix
