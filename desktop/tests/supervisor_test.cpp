/*
 * Runs the supervisor against a scripted fake gateway, a real child process, and checks what can
 * be seen from outside. Each test writes the script with install_gateway, starts it with spawn or
 * spawn_once, and then compares the emitted statuses, the gateway.log file and the starts.log
 * file, where the "record" order leaves a line for each start. Output, exits and restarts are
 * handled in the background, so the tests wait for a condition before they compare. Where nothing
 * more may happen, they sleep first and then look.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sidecar/supervisor.h"
#include "test_app.h"

namespace veltraxon_desktop_lib::sidecar::supervisor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_support::eventually;
using test_support::read_text;
using test_support::TestApp;

using namespace std::chrono_literals;

// One line of starts.log without its pid. The rest keeps the space that follows the time, so
// expected texts begin with a space.
struct Start {
  long long monotonic_ns;
  std::string rest;
};

std::vector<Start> starts(const TestApp& app) {
  std::vector<Start> out;
  std::istringstream lines(read_text(app.work_dir() / "starts.log"));
  std::string pid;
  Start start;
  while (lines >> pid >> start.monotonic_ns && std::getline(lines, start.rest)) out.push_back(start);
  return out;
}

// A final newline adds no empty entry, but an unfinished last line counts as a line.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(NextRestartDelay, DoublesUpToThirtySeconds) {
  std::vector<long long> delays;
  // Collects eight delays, beginning with the first one itself. Doubling 16000 would give 32000,
  // which is capped at 30000 and stays there.
  for (auto d = kFirstRestartDelay; delays.size() < 8; d = next_restart_delay(d)) delays.push_back(d.count());
  EXPECT_THAT(delays, ElementsAre(1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000));
}

TEST(Supervisor, StartsTheGatewayByTheProcessContractAndLogsItsOutput) {
  TestApp app;
  ::setenv("LD_LIBRARY_PATH", "/inherited/lib", 1);
  app.install_gateway(
      "record\n"
      "out [info] transport: relay (wss://r/ws), credentials from 'x'\n"
      "out bad \\xff byte\n"
      "out connected to relay\n"
      "err stderr line\n"
      "hang\n");
  // Leaves the flag as an earlier stop would. spawn has to clear it, or the new gateway would not
  // be restarted after a crash.
  app.state().set_stopping();

  ASSERT_EQ(spawn(app, app.work_dir()), std::nullopt);
  EXPECT_FALSE(app.state().stopping());
  ASSERT_TRUE(app.wait_for_status_count(4));
  // The first "running" comes from the start of the process and the second from the transport
  // line. The line with the bad byte and the one on stderr add nothing.
  EXPECT_THAT(app.statuses(), ElementsAre("starting", "running", "running", "connected"));
  EXPECT_EQ(app.state().status(), status::ConnectionStatus::Connected);

  const auto recorded = starts(app);
  ASSERT_EQ(recorded.size(), 1u);
  // The library path is exactly the bundled folder: the inherited value set above is replaced, not
  // extended.
  EXPECT_EQ(recorded[0].rest, " cwd=" + app.work_dir().string() + " args=0 ld=" +
                                  (*app.resource_dir_ / "gateway-libs" / "lib").string());

  const auto log = *app.app_data_dir() / "gateway.log";
  // The log may lag behind the statuses, and stdout and stderr are separate streams. The test
  // therefore waits for all four lines and compares them without regard to order.
  ASSERT_TRUE(eventually([&] { return lines_of(read_text(log)).size() == 4; }));
  EXPECT_EQ(veltraxon::test_support::file_mode(log), 0600u) << "it carries device ids and the relay URL";
  EXPECT_THAT(lines_of(read_text(log)),
              ::testing::IsSupersetOf({"[info] transport: relay (wss://r/ws), credentials from 'x'",
                                       "bad \xEF\xBF\xBD byte", "connected to relay", "stderr line"}));

  stop(app);
  EXPECT_TRUE(app.state().stopping());
  // The end of the killed process is noticed in the background, so "exited" can arrive after
  // stop() has returned.
  ASSERT_TRUE(app.wait_for_status_count(5));
  EXPECT_EQ(app.statuses().back(), "exited");
  EXPECT_FALSE(app.state().has_child());
}

TEST(Supervisor, WithoutAResourceDirTheInheritedLibraryPathStays) {
  TestApp app;
  // Makes resource_dir() return nothing, so there is no bundled folder to put into the library
  // path.
  app.resource_dir_.reset();
  ::setenv("LD_LIBRARY_PATH", "/inherited/lib", 1);
  app.install_gateway("record\nhang\n");
  const test_support::CapturedStderr err;

  ASSERT_EQ(spawn(app, app.work_dir()), std::nullopt);
  // spawn returns before the gateway has necessarily written its line, so the file is polled.
  ASSERT_TRUE(eventually([&] { return starts(app).size() == 1; }));
  EXPECT_THAT(starts(app)[0].rest, HasSubstr(" ld=/inherited/lib"));
  EXPECT_EQ(err.text(),
            "veltraxon-desktop: could not resolve resource dir for the gateway's runtime libraries; "
            "spawning anyway\n");
}

TEST(Supervisor, AFailedStartLeavesStartingAndNoChild) {
  {
    TestApp app;  // no gateway next to the program
    // The working folder has to exist here, so that the missing program is the only possible cause
    // of the error.
    std::filesystem::create_directories(app.work_dir());
    EXPECT_EQ(spawn(app, app.work_dir()), "No such file or directory (os error 2)");
    EXPECT_THAT(app.statuses(), ElementsAre("starting"));
    EXPECT_FALSE(app.state().has_child());
  }
  {
    TestApp app;  // no working folder
    app.install_gateway("hang\n");
    // install_gateway creates the working folder for its script, so it is removed afterwards. The
    // program is present this time, yet the error text is the same.
    std::filesystem::remove_all(app.work_dir());
    EXPECT_EQ(spawn(app, app.work_dir()), "No such file or directory (os error 2)");
    EXPECT_THAT(app.statuses(), ElementsAre("starting"));
  }
  {
    TestApp app;
    app.exe_dir_.reset();
    // The text comes from executable_dir() and must reach the caller unchanged.
    EXPECT_EQ(spawn(app, app.work_dir()), "current executable path has no parent");
  }
}

TEST(Supervisor, RestartsAfterADelayThatDoublesWithEveryRestart) {
  TestApp app;
  app.install_gateway("record\nout started\nexit 3\n");
  constexpr auto first = 40ms;

  // spawn_once takes the delay before the first restart, which keeps the test short: the four gaps
  // are at least 40, 80, 160 and 320 ms.
  ASSERT_EQ(spawn_once(app, app.work_dir(), first), std::nullopt);
  ASSERT_TRUE(eventually([&] { return starts(app).size() >= 5; }));
  stop(app);

  const auto recorded = starts(app);
  auto delay = first;
  for (std::size_t i = 1; i < 5; ++i) {
    const auto gap = std::chrono::nanoseconds(recorded[i].monotonic_ns - recorded[i - 1].monotonic_ns);
    // Only the lower bound is checked, because a gap also contains the gateway's own run and any
    // scheduling delay.
    EXPECT_GE(gap, delay) << "restart " << i;
    delay = next_restart_delay(delay);
  }
  ASSERT_TRUE(eventually([&] { return !app.state().has_child(); }));
  const auto statuses = app.statuses();
  // Four complete runs give three statuses each. The fifth may be cut short by the stop, so
  // nothing after the twelfth is compared.
  ASSERT_GE(statuses.size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(statuses[i], (std::array<const char*, 3>{"starting", "running", "exited"}[i % 3])) << i;
  }
  // Every start's output went to the same log. The stop may end the last start before it writes
  // its line; the four before it ended on their own, so each wrote one.
  const auto log_lines = [&] { return lines_of(read_text(*app.app_data_dir() / "gateway.log")).size(); };
  ASSERT_TRUE(eventually([&] { return log_lines() >= 4; }));
  EXPECT_LE(log_lines(), starts(app).size());
}

TEST(Supervisor, StopDuringTheRestartDelayPreventsTheRestart) {
  TestApp app;
  app.install_gateway("record\nexit 1\n");
  ASSERT_EQ(spawn_once(app, app.work_dir(), 300ms), std::nullopt);
  // The third status is "exited", so the stop falls into the 300 ms before the restart.
  ASSERT_TRUE(app.wait_for_status_count(3));
  stop(app);
  // More than twice the delay: a restart that was not cancelled would have left a second line by
  // now.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(starts(app).size(), 1u);
  EXPECT_THAT(app.statuses(), ElementsAre("starting", "running", "exited"));
}

TEST(Supervisor, ARestartThatCannotStartIsTriedAgainAfterTheNextDelay) {
  TestApp app;
  // The pause keeps the first gateway alive until its folder has been removed, so the first
  // restart already fails.
  app.install_gateway("record\nsleep 300\nexit 1\n");
  const test_support::CapturedStderr err;
  constexpr auto first = 20ms;
  ASSERT_EQ(spawn_once(app, app.work_dir(), first), std::nullopt);
  ASSERT_TRUE(eventually([&] { return starts(app).size() == 1; }));
  std::filesystem::remove_all(app.work_dir());

  // Each failed attempt says so and leaves the status at "exited" until the next one.
  const std::string failed = "veltraxon-desktop: sidecar restart failed: No such file or directory (os error 2)\n";
  // The texts are compared for equality, so the poll has to see the moment after the second
  // failure and before the third attempt adds its line.
  ASSERT_TRUE(eventually([&] { return err.text() == failed + failed; })) << err.text();
  ASSERT_TRUE(app.wait_for_status_count(7));
  const auto statuses = app.statuses();
  // The first run gives three statuses and each failed attempt two, "starting" and "exited", which
  // makes seven. Further attempts may already have added more, hence the cut.
  EXPECT_THAT(std::vector<std::string>(statuses.begin(), statuses.begin() + 7),
              ElementsAre("starting", "running", "exited", "starting", "exited", "starting", "exited"));

  // Once the folder is back, the next attempt starts the gateway again.
  app.install_gateway("record\nhang\n");
  // The old starts.log went with the folder, so the count begins again at 1.
  ASSERT_TRUE(eventually([&] { return starts(app).size() == 1 && app.state().has_child(); }));
  EXPECT_EQ(app.state().status(), status::ConnectionStatus::Running);
  stop(app);
}

TEST(Supervisor, AConnectedRelayStaysConnectedThroughTheGatewaysLaterLines) {
  TestApp app;
  app.install_gateway(
      "out [info] transport: relay (wss://r/ws), credentials from 'x'\n"
      "out [info] relay transport connected to wss://r/ws (device_id=d)\n"
      "out [info] loaded 1 ward(s) from 'gateway/config/fleet_state.yaml'\n"
      "out [warn] relay transport lost connection to wss://r/ws: connection closed\n"
      "out [info] relay transport reconnected to wss://r/ws\n"
      "out [info] mission uploaded\n"
      "hang\n");
  ASSERT_EQ(spawn(app, app.work_dir()), std::nullopt);
  ASSERT_TRUE(app.wait_for_status_count(6));
  // The sixth status comes from the reconnection, one line before the end. Waiting for the whole
  // log gives the last line, "mission uploaded", its chance to add a status, which it must not do.
  ASSERT_TRUE(eventually([&] {
    return lines_of(read_text(*app.app_data_dir() / "gateway.log")).size() == 6;
  }));
  EXPECT_THAT(app.statuses(), ElementsAre("starting", "running", "running", "connected", "running", "connected"));
  EXPECT_EQ(app.state().status(), status::ConnectionStatus::Connected);
}

TEST(Supervisor, ANewStartReplacesAGatewayStillRunning) {
  TestApp app;
  app.install_gateway("record\nhang\n");
  ASSERT_EQ(spawn(app, app.work_dir()), std::nullopt);
  ASSERT_TRUE(eventually([&] { return starts(app).size() == 1; }));
  // The pid opens the line and stoi stops at the space behind it. The probe with signal 0 below
  // keeps succeeding for a killed process until it has been reaped.
  const pid_t first = std::stoi(read_text(app.work_dir() / "starts.log"));

  ASSERT_EQ(spawn(app, app.work_dir()), std::nullopt);
  // The older gateway is killed and reaped; its end does not touch the newer one's status.
  ASSERT_TRUE(eventually([&] { return ::kill(first, 0) != 0; }));
  ASSERT_TRUE(eventually([&] { return starts(app).size() == 2; }));
  // Leaves time for a late "exited" from the first gateway, which would show up in the list below.
  std::this_thread::sleep_for(200ms);
  EXPECT_THAT(app.statuses(), ElementsAre("starting", "running", "starting", "running"));
  EXPECT_TRUE(app.state().has_child());
}

}  // namespace
}  // namespace veltraxon_desktop_lib::sidecar::supervisor
