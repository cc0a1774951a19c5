// Device keys: base64 form and the device key file.
#include <strelix/crypto.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <strelix/error.h>

#include "support/temp_dir.h"

namespace strelix {
namespace {

using veltraxon::test_support::file_mode;
using veltraxon::test_support::read_text;
using veltraxon::test_support::TempDir;
using veltraxon::test_support::write_text;

// RFC 7748 section 6.1: Alice's key pair.
constexpr const char* kAlicePrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
constexpr const char* kAlicePublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

// Runs the call and returns the code of the strelix::Error it throws, or nullopt when it returns
// normally. Any other exception passes through and fails the test, so calls expected to throw
// filesystem_error are checked with EXPECT_THROW instead. The text is written only when an Error
// is caught; otherwise it keeps its earlier value.
std::optional<ErrorCode> CodeOf(const std::function<void()>& call, std::string* text = nullptr) {
  try {
    call();
  } catch (const Error& e) {
    if (text) *text = e.what();
    return e.code();
  }
  return std::nullopt;
}

// Each key has exactly one accepted spelling: 32 bytes make 43 characters and one '='. Decoding
// and encoding again must therefore give back the same text, and near misses are refused rather
// than repaired.
TEST(KeyText, OnlyCanonicalBase64OfThirtyTwoBytes) {
  EXPECT_EQ(PrivateKey::FromBase64(kAlicePrivate).ToBase64(), kAlicePrivate);
  EXPECT_EQ(PublicKey::FromBase64(kAlicePublic).ToBase64(), kAlicePublic);

  const std::string canonical = kAlicePrivate;
  const char* const refused[] = {
      "",
      "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo",     // padding missing
      "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCoA",    // 44 characters without padding: 33 bytes
      "dwdtCnMYpX08FsFy bJmRd9ML4frwJkqsXf7pR25LCo=",    // a space inside
      " dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=",   // a blank around it
      "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=\n",
      "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCp=",    // unused low bits not zero
      "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LC==",    // 31 bytes
      "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCoAAAA=",  // 35 bytes
      "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25L-o=",    // URL-safe alphabet
      "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25L*o=",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    std::string what;
    // All malformed texts give the same message, whether the length, the alphabet or the padding
    // is wrong.
    EXPECT_EQ(CodeOf([&] { PrivateKey::FromBase64(text); }, &what), ErrorCode::kCrypto);
    EXPECT_EQ(what, "key must be 32 bytes of base64");
    EXPECT_EQ(CodeOf([&] { PublicKey::FromBase64(text); }), ErrorCode::kCrypto);
  }
}

// The fixed pair checks the derivation against known values; generated keys can only be checked
// for shape and for differing from each other.
TEST(PrivateKey, PublicKeyAndGeneration) {
  EXPECT_EQ(PrivateKey::FromBase64(kAlicePrivate).GetPublicKey().ToBase64(), kAlicePublic);
  const PrivateKey a = PrivateKey::Generate();
  const PrivateKey b = PrivateKey::Generate();
  EXPECT_NE(a.bytes, b.bytes);
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
  // characters. The last group holds only 2 bytes, which leaves one '=' at the end.
  EXPECT_EQ(a.ToBase64().size(), 44u);
  EXPECT_EQ(a.GetPublicKey().ToBase64().back(), '=');
}

// The folder does not exist at first, so SaveToFile has to create it as well as the file, both
// closed to group and others.
TEST(KeyFile, SavedFileIsOneLineWithTightModes) {
  const TempDir dir;
  const auto folder = dir / "keys";
  const auto path = folder / "device.key";
  const PrivateKey key = PrivateKey::Generate();
  key.SaveToFile(path);
  EXPECT_EQ(read_text(path), key.ToBase64() + "\n");
  // 44 characters of base64 plus the newline.
  EXPECT_EQ(std::filesystem::file_size(path), 45u);
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(file_mode(folder), 0700u);
  EXPECT_EQ(PrivateKey::LoadFromFile(path).bytes, key.bytes);

  // An existing wider file and folder are narrowed.
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  // Saving over an existing file must reset the modes too, not only set them on creation.
  PrivateKey::Generate().SaveToFile(path);
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(file_mode(folder), 0700u);
}

// Blanks, tabs and line ends before and after the key are stripped, so a hand-edited file still
// loads. What remains must pass the same strict check as FromBase64, which is why a blank inside
// the key fails.
TEST(KeyFile, LoadAcceptsBlanksAroundTheTextOnly) {
  const TempDir dir;
  const auto path = dir / "device.key";
  const std::string text = kAlicePrivate;
  const std::pair<std::string, bool> cases[] = {
      {text + "\n", true},
      {text, true},
      {"  \t" + text + "\r\n", true},
      {"\n\n" + text + " \n\n", true},
      {text.substr(0, 43) + "\n", false},                       // no padding
      {text.substr(0, 20) + " " + text.substr(20) + "\n", false},  // blank inside
      {text.substr(0, 43) + "A\n", false},                      // 44 characters, 33 bytes
      {"", false},
      {" \r\n\t", false},
  };
  for (const auto& [content, loads] : cases) {
    SCOPED_TRACE(content);
    write_text(path, content);
    if (loads) {
      // Encoding the loaded key again gives the bare text, without the blanks that stood around
      // it.
      EXPECT_EQ(PrivateKey::LoadFromFile(path).ToBase64(), text);
    } else {
      // An empty or blank file could be read, so it counts as a bad key (kCrypto) and not as a
      // read failure (kIo).
      EXPECT_EQ(CodeOf([&] { PrivateKey::LoadFromFile(path); }), ErrorCode::kCrypto);
    }
  }
}

// Failures to read or write the key file itself are reported as kIo with the path in the message,
// while a failure to create its folder surfaces as a filesystem_error.
TEST(KeyFile, IoFailures) {
  const TempDir dir;
  std::string what;
  EXPECT_EQ(CodeOf([&] { PrivateKey::LoadFromFile(dir / "missing.key"); }, &what), ErrorCode::kIo);
  EXPECT_EQ(what, "failed to open key file: " + (dir / "missing.key").string());
  // A directory in place of the key file is an I/O failure, not a malformed key.
  EXPECT_EQ(CodeOf([&] { PrivateKey::LoadFromFile(dir.path()); }, &what), ErrorCode::kIo);

  std::filesystem::create_directory(dir / "taken");
  EXPECT_EQ(CodeOf([&] { PrivateKey::Generate().SaveToFile(dir / "taken"); }, &what), ErrorCode::kIo);
  EXPECT_EQ(what, "failed to write key file: " + (dir / "taken").string());

  // A parent that is a file cannot become a directory.
  write_text(dir / "plain", "x");
  EXPECT_THROW(PrivateKey::Generate().SaveToFile(dir / "plain" / "device.key"), std::filesystem::filesystem_error);
}

// The first call creates the folder and the key; the second must return that same key, or a device
// would change its identity at each start.
TEST(KeyFile, LoadOrGenerate) {
  const TempDir dir;
  const auto folder = dir / "new" / "folder";
  const auto path = folder / "device.key";
  const PrivateKey first = PrivateKey::LoadOrGenerate(path);
  EXPECT_EQ(file_mode(folder), 0700u);
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(std::filesystem::file_size(path), 45u);
  EXPECT_EQ(PrivateKey::LoadOrGenerate(path).bytes, first.bytes);

  // An existing path is loaded, never replaced, whatever it holds.
  write_text(dir / "broken.key", "not a key\n");
  EXPECT_EQ(CodeOf([&] { PrivateKey::LoadOrGenerate(dir / "broken.key"); }), ErrorCode::kCrypto);
  // The refused content is still there, so a damaged key file is left for its owner to deal with.
  EXPECT_EQ(read_text(dir / "broken.key"), "not a key\n");
  std::filesystem::create_directory(dir / "dir.key");
  EXPECT_EQ(CodeOf([&] { PrivateKey::LoadOrGenerate(dir / "dir.key"); }), ErrorCode::kIo);
}

// When the directory cannot be searched, it is unknown whether a key exists. That must end in an
// error and not be taken for a missing file, which would lead to a new key.
TEST(KeyFile, UnsearchableDirectoryGeneratesNothing) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores directory permissions";
  const TempDir dir;
  std::filesystem::create_directory(dir / "closed");
  std::filesystem::permissions(dir / "closed", std::filesystem::perms::none);
  EXPECT_THROW(PrivateKey::LoadOrGenerate(dir / "closed" / "device.key"), std::filesystem::filesystem_error);
  // Access has to be restored before the next check, because exists() itself throws when it may
  // not search the directory.
  std::filesystem::permissions(dir / "closed", std::filesystem::perms::owner_all);
  EXPECT_FALSE(std::filesystem::exists(dir / "closed" / "device.key"));
}

}  // namespace
}  // namespace strelix
