// relay_credentials.yaml: the three keys, a missing file and one that cannot be read.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "log_capture.h"
#include "support/temp_dir.h"
#include "transport/relay_credentials.h"

namespace veltraxon::gateway {
namespace {

using test_rig::LogCapture;
using test_support::TempDir;

// Writes small YAML files into a temporary directory, reads them with read_relay_credentials, and
// checks both the returned fields and what was logged. Absent data is tolerated: a missing key
// leaves its field empty in silence, and a missing file does so with a warning. A path that exists
// but cannot be read as credentials throws RelayCredentialsError instead. Each LogCapture is
// created before the read it observes, since it has to be in place when the lines are written.
TEST(RelayCredentials, ReadsTheThreeKeys) {
  TempDir dir;
  // The extra key x must be ignored without a log line, and the path comes back with its ~
  // unexpanded.
  const std::string path = dir.write(
      "creds.yaml", "device_id: dev-1\nprivate_key_path: ~/keys/dev.key\ndevice_token: tok\nx: 1\n");
  LogCapture log;
  const auto credentials = read_relay_credentials(path);
  EXPECT_EQ(credentials.device_id, "dev-1");
  EXPECT_EQ(credentials.private_key_path, "~/keys/dev.key");
  EXPECT_EQ(credentials.device_token, "tok");
  EXPECT_TRUE(log.lines().empty());
}

TEST(RelayCredentials, AMissingKeyStaysEmptyWithoutALine) {
  TempDir dir;
  LogCapture log;
  const auto credentials = read_relay_credentials(dir.write("creds.yaml", "device_id: dev-1\n"));
  EXPECT_EQ(credentials.device_id, "dev-1");
  EXPECT_EQ(credentials.device_token, "");
  EXPECT_TRUE(log.lines().empty());
}

TEST(RelayCredentials, AMissingFileIsAWarning) {
  TempDir dir;
  const std::string path = (dir.path() / "none.yaml").string();
  LogCapture log;
  const auto credentials = read_relay_credentials(path);
  EXPECT_TRUE(credentials.device_id.empty());
  EXPECT_TRUE(log.has(spdlog::level::warn,
                      "relay credentials file '" + path +
                          "' not found; starting with empty credentials (see "
                          "gateway/docs/relay-transport.md)"));
}

TEST(RelayCredentials, AFileThatCannotBeReadThrowsWithoutShowingTheToken) {
  TempDir dir;
  // In turn: a list where a text belongs, broken indentation, the token as the whole document, and
  // nullptr for a path that is a directory. The element type is spelled out because it cannot be
  // deduced from literals mixed with nullptr.
  for (const char* file : std::initializer_list<const char*>{"device_token: s3cret-token\ndevice_id: dev-1\nprivate_key_path: [a]\n",
                           "device_id: dev-1\ndevice_token: s3cret-token\n  bad: indent\n",
                           "s3cret-token\n", nullptr}) {
    SCOPED_TRACE(file == nullptr ? "a directory" : file);
    const std::string path = file == nullptr ? dir.path().string() : dir.write("creds.yaml", file);
    LogCapture log;
    try {
      read_relay_credentials(path);
      ADD_FAILURE() << "no error";
    } catch (const RelayCredentialsError& error) {
      const std::string text = error.what();
      EXPECT_TRUE(text.starts_with("failed to parse relay credentials '" + path + "': ")) << text;
      // Searching for the start of the token also catches a message that quotes it cut short.
      EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    }
    // The exception is the only report, so a caller that swallows it leaves no trace of the
    // failure.
    EXPECT_TRUE(log.lines().empty());
  }
}

}  // namespace
}  // namespace veltraxon::gateway
