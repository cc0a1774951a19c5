/*
 * Tests child processes with real ones: a fake gateway program that acts on a script placed in its
 * working folder. They cover the order and completeness of output events, killing, how long a
 * child lives relative to its handle, thread and launcher, the search for leftover processes,
 * inherited descriptors and error texts. Most tests write a script, start the child and drain its
 * event queue until it closes, then check what was gathered. Scripts that say "hang" keep the
 * child alive until something kills it.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/child_command.h"
#include "platform/child_launcher.h"
#include "platform/leftover_processes.h"
#include "test_app.h"

namespace veltraxon_desktop_lib::platform {
namespace {

using test_support::TempDir;
using test_support::write_text;
using Kind = ChildEvent::Kind;

// What one child's queue delivered: its lines in arrival order, and its end event, which stays
// empty when the queue closes without one.
struct Collected {
  std::vector<ChildEvent> lines;
  std::optional<ChildEvent> end;
};

// The stop token is never triggered, so the loop ends only when the queue itself has nothing more
// to give. It therefore blocks for as long as the child keeps the queue open.
Collected collect(ChildEvents& events) {
  Collected out;
  std::stop_source never;
  while (auto event = events.next(never.get_token())) {
    if (event->kind == Kind::Stdout || event->kind == Kind::Stderr) {
      EXPECT_FALSE(out.end) << "a line after the end";
      out.lines.push_back(std::move(*event));
    } else {
      out.end = std::move(*event);
    }
  }
  return out;
}

// The script has to be in place before the spawn, since the child looks for it in its working
// folder as soon as it runs.
Result<SpawnedChild> start(const TempDir& dir, const std::string& script) {
  write_text(dir.path() / "fake_gateway.txt", script);
  return ChildCommand(DESKTOP_FAKE_GATEWAY).current_dir(dir.path()).spawn();
}

TEST(ChildCommand, DeliversEveryLineBeforeTheEnd) {
  const TempDir dir;
  // The doubled backslash passes \x0d to the fake gateway as text, which writes it as a carriage
  // return. The 3000 numbered lines make the output large enough to show lines lost or overtaken
  // by the end event, and "raw" leaves the last line without a line feed.
  std::string script = "out first\nerr on stderr\nout crlf\\x0d\n";
  for (int i = 0; i < 3000; ++i) script += "out line " + std::to_string(i) + "\n";
  script += "raw no line feed\nexit 7\n";
  auto child = start(dir, script);
  ASSERT_TRUE(child.ok()) << child.error();

  const auto got = collect(child.value().events);
  // Each pipe keeps its order; how the two interleave depends on when the reader gets to them.
  std::vector<std::string> out;
  std::vector<std::string> err;
  for (const auto& line : got.lines) (line.kind == Kind::Stdout ? out : err).push_back(line.text);
  // 3003 is "first", "crlf", the 3000 numbered lines and the unfinished last one. The numbered
  // lines therefore sit at index 2 to 3001, and the carriage return is gone from "crlf".
  ASSERT_EQ(out.size(), 3003u);
  EXPECT_EQ(out[0], "first");
  EXPECT_EQ(out[1], "crlf");
  EXPECT_EQ(out[2], "line 0");
  EXPECT_EQ(out[3001], "line 2999");
  EXPECT_EQ(out[3002], "no line feed");
  EXPECT_EQ(err, std::vector<std::string>{"on stderr"});
  ASSERT_TRUE(got.end);
  EXPECT_EQ(got.end->kind, Kind::Terminated);
  EXPECT_EQ(got.end->exit_code, 7);
}

TEST(ChildCommand, KillEndsTheChildWithSigkill) {
  const TempDir dir;
  auto child = start(dir, "out up\nhang\n");
  ASSERT_TRUE(child.ok()) << child.error();
  std::stop_source never;
  // Waiting for this line makes sure that the child is already running its script when the kill
  // comes.
  ASSERT_EQ(child.value().events.next(never.get_token())->text, "up");

  // kill returns something that tests true on failure, so false here means that the signal was
  // sent.
  EXPECT_FALSE(child.value().handle.kill());
  // Draining the queue to its end also makes sure that the child has been reaped before the second
  // kill below.
  const auto got = collect(child.value().events);
  ASSERT_TRUE(got.end);
  EXPECT_EQ(got.end->signal, SIGKILL);
  // Killing a child that has ended and been reaped is refused, and harms nothing.
  EXPECT_TRUE(child.value().handle.kill());
}

TEST(ChildCommand, DroppingTheHandleAndTheQueueLeavesTheChildRunning) {
  const TempDir dir;
  pid_t pid = 0;
  {
    // The inner scope destroys both the handle and the event queue, and only the process id
    // outlives it.
    auto child = start(dir, "hang\n");
    ASSERT_TRUE(child.ok()) << child.error();
    pid = child.value().handle.pid();
  }
  // Signal 0 sends nothing and only checks that the process exists. The real kill after it keeps
  // the hanging child from outliving the test.
  EXPECT_EQ(::kill(pid, 0), 0);
  ::kill(pid, SIGKILL);
}

TEST(ChildCommand, TheChildEndsWithTheThreadThatStartedIt) {
  const TempDir dir;
  std::optional<SpawnedChild> child;
  // An ASSERT inside the lambda leaves only the lambda, so the test checks `child` again after the
  // join.
  std::thread([&] {
    auto started = start(dir, "hang\n");
    ASSERT_TRUE(started.ok()) << started.error();
    child.emplace(std::move(started).value());
  }).join();
  ASSERT_TRUE(child);
  EXPECT_TRUE(child->handle.wait_exited(std::chrono::seconds(5)));
  const auto got = collect(child->events);
  ASSERT_TRUE(got.end);
  // Nothing in this test kills the child, so the SIGKILL came with the end of the starting thread.
  EXPECT_EQ(got.end->signal, SIGKILL);
}

TEST(ChildLauncher, ItsChildrenOutliveTheThreadThatAskedAndEndWithTheLauncher) {
  const TempDir dir;
  write_text(dir.path() / "fake_gateway.txt", "hang\n");
  const ChildCommand command = ChildCommand(DESKTOP_FAKE_GATEWAY).current_dir(dir.path());
  std::optional<SpawnedChild> child;
  {
    // The launcher lives only in this scope, so its destruction at the closing brace is what the
    // last wait observes.
    ChildLauncher launcher;
    std::thread([&] {
      auto started = launcher.spawn(command);
      ASSERT_TRUE(started.ok()) << started.error();
      child.emplace(std::move(started).value());
    }).join();
    ASSERT_TRUE(child);
    // The asking thread has been joined by now. A child bound to that thread would end within
    // these 300 ms, so false shows that it is bound to the launcher instead.
    EXPECT_FALSE(child->handle.wait_exited(std::chrono::milliseconds(300)));
    // Failures come back to the caller as from a start of its own.
    const auto failed = launcher.spawn(ChildCommand(dir.path() / "nothing"));
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
  }
  EXPECT_TRUE(child->handle.wait_exited(std::chrono::seconds(5)));
}

// Four processes are started: two that match in both program and folder, one that differs only in
// folder and one that differs only in program. Only the first two may be ended.
TEST(LeftoverProcesses, EndsOnlyProcessesOfThatProgramInThatFolder) {
  const TempDir root;
  const auto program = root.path() / "bin" / "veltraxon_gateway";
  const auto other_program = root.path() / "bin" / "other";
  const auto work = root.path() / "work";
  const auto elsewhere = root.path() / "elsewhere";
  for (const auto& dir : {work, elsewhere}) write_text(dir / "fake_gateway.txt", "hang\n");
  std::filesystem::create_directories(program.parent_path());
  std::filesystem::copy_file(DESKTOP_FAKE_GATEWAY, program);
  std::filesystem::copy_file(DESKTOP_FAKE_GATEWAY, other_program);
  const auto run = [](const std::filesystem::path& file, const std::filesystem::path& dir) {
    auto started = ChildCommand(file).current_dir(dir).spawn();
    EXPECT_TRUE(started.ok()) << started.error();
    return std::move(started).value();
  };

  // Started from a program file that was replaced since (an update): still this folder's gateway.
  auto left_by_older_build = run(program, work);
  // The file is removed first because copy_file without options refuses an existing target. The
  // running process keeps the deleted file, while the same path now names a new one.
  std::filesystem::remove(program);
  std::filesystem::copy_file(DESKTOP_FAKE_GATEWAY, program);
  auto left = run(program, work);
  auto same_program_elsewhere = run(program, elsewhere);
  auto other_program_here = run(other_program, work);

  const auto found = end_processes_running(program, work, std::chrono::seconds(5));
  std::vector<pid_t> expected{left.handle.pid(), left_by_older_build.handle.pid()};
  // The result is compared as a list in ascending order, and process ids need not rise in the
  // order of the starts.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(found.ended, expected);
  EXPECT_TRUE(found.not_ended.empty());
  EXPECT_EQ(collect(left.events).end->signal, SIGKILL);
  // A wait of zero only asks whether the child has ended; false means that it is still running.
  EXPECT_FALSE(same_program_elsewhere.handle.wait_exited(std::chrono::milliseconds(0)));
  EXPECT_FALSE(other_program_here.handle.wait_exited(std::chrono::milliseconds(0)));
  // This cleans up the two survivors, and a successful kill confirms once more that they were left
  // alone.
  for (auto* child : {&same_program_elsewhere, &other_program_here}) EXPECT_FALSE(child->handle.kill());

  // A second search has to come back empty: processes ended before are neither found nor reported
  // again.
  EXPECT_EQ(end_processes_running(program, work, std::chrono::seconds(5)).ended, std::vector<pid_t>{});
}

TEST(ChildCommand, TheChildGetsItsThreeStreamsAndNoOtherDescriptor) {
  const TempDir dir;
  // Open in this process and not close-on-exec, as a library's socket or file may be.
  const int inherited = ::open("/dev/null", O_RDONLY);
  // Plain pipe and open set no close-on-exec flag, so these descriptors would pass into the child
  // unless the spawn closes them.
  int pipe_ends[2];
  ASSERT_EQ(::pipe(pipe_ends), 0);
  auto child = start(dir, "fds\nexit 0\n");
  ASSERT_TRUE(child.ok()) << child.error();
  // Waiting for the end makes sure that fds.log is completely written before it is read.
  ASSERT_TRUE(collect(child.value().events).end);
  EXPECT_EQ(test_support::read_text(dir.path() / "fds.log"), "0\n1\n2\n");
  ::close(inherited);
  ::close(pipe_ends[0]);
  ::close(pipe_ends[1]);
}

TEST(ChildCommand, ReportsTheSystemErrorOfAFailedStart) {
  const TempDir dir;
  const auto missing_program = ChildCommand(dir.path() / "nothing").current_dir(dir.path()).spawn();
  ASSERT_FALSE(missing_program.ok());
  EXPECT_EQ(missing_program.error(), "No such file or directory (os error 2)");

  // The program exists this time, so the same error text can only come from the missing working
  // folder.
  const auto missing_dir = ChildCommand(DESKTOP_FAKE_GATEWAY).current_dir(dir.path() / "gone").spawn();
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_EQ(missing_dir.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace veltraxon_desktop_lib::platform
