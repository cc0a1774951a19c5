#include <sys/stat.h>

#include <gtest/gtest.h>

#include "activation/identity.h"
#include "test_app.h"

namespace veltraxon_desktop_lib::activation::identity {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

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
    EXPECT_EQ(load(dir.path()).has_value(), c.loads) << c.text;
  }
  const TempDir empty;
  EXPECT_FALSE(load(empty.path()));
}

TEST(IdentitySave, WritesTheFixedLayoutPrivatelyAndReadsBack) {
  const TempDir dir;
  const auto app_dir = dir.path() / "a" / "b";
  write_text(app_dir / "identity.json", "old and longer than the new text will be, by quite a margin.........");
  ASSERT_EQ(::chmod((app_dir / "identity.json").c_str(), 0644), 0);

  const Identity identity{"dev-1", "to\"k\\en\n", "wss://relay.example/ws", "caf\xC3\xA9"};
  ASSERT_FALSE(save(app_dir, identity));
  EXPECT_EQ(read_text(app_dir / "identity.json"),
            "{\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"device_token\": \"to\\\"k\\\\en\\n\",\n"
            "  \"relay_url\": \"wss://relay.example/ws\",\n"
            "  \"peer_id\": \"caf\xC3\xA9\"\n"
            "}");
  EXPECT_EQ(veltraxon::test_support::file_mode(app_dir / "identity.json"), 0600u);

  const auto loaded = load(app_dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->device_token, identity.device_token);
  EXPECT_EQ(loaded->peer_id, identity.peer_id);
}

TEST(IdentityClear, RemovesTheThreeFilesAndStopsAtTheFirstFailure) {
  {
    const TempDir dir;
    for (const char* name : {"identity.json", "relay_device.key", "peers.json", "gateway.log"}) {
      write_text(dir.path() / name, "x");
    }
    ASSERT_FALSE(clear(dir.path()));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "identity.json"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "relay_device.key"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "peers.json"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "gateway.log"));
    EXPECT_FALSE(clear(dir.path())) << "nothing left to remove is no error";
  }
  {
    const TempDir dir;
    std::filesystem::create_directories(dir.path() / "identity.json");
    write_text(dir.path() / "relay_device.key", "k");
    const auto error = clear(dir.path());
    EXPECT_EQ(error, std::error_code(EISDIR, std::system_category()));
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "identity.json"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "relay_device.key"));
  }
}

}  // namespace
}  // namespace veltraxon_desktop_lib::activation::identity
