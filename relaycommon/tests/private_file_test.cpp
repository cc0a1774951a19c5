// The file replacement that the relay clients' secrets and the gateway's ward file go through.
// Its failure paths are told through its users' tests (the ward file's, the key and pin stores').
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "relaycommon/private_file.h"
#include "support/temp_dir.h"

namespace veltraxon::relaycommon {
namespace {

using test_support::file_mode;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

// Sets the process's umask for one test.
class Umask {
 public:
  // umask returns the mask it replaces, which is kept so that the destructor can put it back even
  // when an assertion ends the test early.
  explicit Umask(mode_t mask) : previous_(::umask(mask)) {}
  ~Umask() { ::umask(previous_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t previous_;
};

// The mask is fixed at 022 so that the result does not hang on the caller's environment: 0644 less
// 022 is still 0644, while the owner's file stays at 0600.
TEST(ReplaceFile, ReadersDecideTheMode) {
  const Umask umask(022);
  const TempDir dir;
  EXPECT_EQ(ReplaceFile(dir / "secret", "s", FileReaders::kOwner), std::nullopt);
  EXPECT_EQ(file_mode(dir / "secret"), 0600u);
  EXPECT_EQ(ReplaceFile(dir / "shared", "x", FileReaders::kEveryone), std::nullopt);
  EXPECT_EQ(file_mode(dir / "shared"), 0644u);
  EXPECT_EQ(read_text(dir / "shared"), "x");
  EXPECT_FALSE(std::filesystem::exists(dir / "shared.tmp"));
}

TEST(ReplaceFile, ALeftoverWideTemporaryIsNarrowedBeforeTheSecretGoesIn) {
  const TempDir dir;
  // Longer than "new", so a write that did not truncate the leftover would leave its tail behind
  // the new text and fail the content check.
  write_text(dir / "key.tmp", "an older, longer leftover");
  std::filesystem::permissions(dir / "key.tmp", std::filesystem::perms(0666));
  write_text(dir / "key", "old");
  std::filesystem::permissions(dir / "key", std::filesystem::perms(0644));

  EXPECT_EQ(ReplaceFile(dir / "key", "new", FileReaders::kOwner), std::nullopt);
  EXPECT_EQ(read_text(dir / "key"), "new");
  EXPECT_EQ(file_mode(dir / "key"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir / "key.tmp"));
}

TEST(ReplaceFile, ASecretIsNeverWrittenThroughALink) {
  const TempDir dir;
  write_text(dir / "elsewhere", "untouched");
  // The link stands at the name ReplaceFile opens for its temporary file, so following it would
  // put the secret into `elsewhere`.
  std::filesystem::create_symlink(dir / "elsewhere", dir / "key.tmp");

  const auto failure = ReplaceFile(dir / "key", "secret", FileReaders::kOwner);
  ASSERT_NE(failure, std::nullopt);
  EXPECT_EQ(failure->step, ReplaceFailure::Step::kOpen);
  EXPECT_EQ(failure->error, std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(read_text(dir / "elsewhere"), "untouched");
  // Checks that the refusal came before the rename, as `key` never comes into being.
  EXPECT_FALSE(std::filesystem::exists(dir / "key"));
}

}  // namespace
}  // namespace veltraxon::relaycommon
