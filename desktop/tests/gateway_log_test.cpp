/*
 * Checks on real files that GatewayLog appends line by line, keeps its files private to their
 * owner and moves a full log aside to gateway.log.1. A log is opened on a path before lines are
 * appended, and the files are read while it is still open, so each line has to reach the file at
 * once.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "sidecar/gateway_log.h"
#include "test_app.h"

namespace veltraxon_desktop_lib::sidecar {
namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;
using veltraxon::test_support::file_mode;

TEST(GatewayLog, IsPrivateAlsoWhenAnOlderFileWasNot) {
  const TempDir dir;
  const auto path = dir.path() / "gateway.log";
  write_text(path, "older line\n");
  // Set outright, so that the 0600 below can only come from the log.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);

  GatewayLog log;
  log.open(path);
  log.append_line("new line");
  EXPECT_EQ(read_text(path), "older line\nnew line\n");
  EXPECT_EQ(file_mode(path), 0600u);

  const auto fresh = dir.path() / "fresh.log";
  // The same object moves on to another path.
  log.open(fresh);
  log.append_line("first");
  EXPECT_EQ(read_text(fresh), "first\n");
  EXPECT_EQ(file_mode(fresh), 0600u);
}

TEST(GatewayLog, RotatesBeforeALineWouldPassTheLimitKeepingOneOldFile) {
  const TempDir dir;
  const auto path = dir.path() / "gateway.log";
  const auto old = dir.path() / "gateway.log.1";
  // Nine characters and a line feed make ten bytes, so three lines fill the limit exactly without
  // passing it.
  GatewayLog log(30);  // three lines of ten bytes
  log.open(path);
  for (const char* line : {"line-0001", "line-0002", "line-0003"}) log.append_line(line);
  EXPECT_FALSE(std::filesystem::exists(old));

  log.append_line("line-0004");
  EXPECT_EQ(read_text(old), "line-0001\nline-0002\nline-0003\n");
  EXPECT_EQ(read_text(path), "line-0004\n");
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(file_mode(old), 0600u);

  // The next rotation replaces the old file; a line longer than the limit still gets written.
  for (const char* line : {"line-0005", "line-0006"}) log.append_line(line);
  // With its line feed 51 bytes: the full file is moved away first, then the line stands alone.
  log.append_line(std::string(50, 'x'));
  EXPECT_EQ(read_text(old), "line-0004\nline-0005\nline-0006\n");
  EXPECT_EQ(read_text(path), std::string(50, 'x') + "\n");
  EXPECT_EQ(test_support::entries_starting_with(dir.path(), "gateway.log").size(), 2u);
}

TEST(GatewayLog, AnExistingFileCountsTowardsTheLimit) {
  const TempDir dir;
  const auto path = dir.path() / "gateway.log";
  // 26 bytes with the line feed; ten more would make 36, over 30, so the first append already
  // rotates.
  write_text(path, std::string(25, 'o') + "\n");
  GatewayLog log(30);
  log.open(path);
  log.append_line("next-line");
  EXPECT_EQ(read_text(dir.path() / "gateway.log.1"), std::string(25, 'o') + "\n");
  EXPECT_EQ(read_text(path), "next-line\n");
}

}  // namespace
}  // namespace veltraxon_desktop_lib::sidecar
