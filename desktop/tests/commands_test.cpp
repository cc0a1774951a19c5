/*
 * Drives a CommandHandler by command name and JSON arguments over a TestApp, then checks the one
 * reply together with what the command leaves behind: the app's state, its list of statuses,
 * autostart and the files in its data directory. Enrolment is replaced by a FakeActivation handed
 * to the handler, and its fields decide whether it succeeds, fails, hangs or finishes on cue. They
 * have to be set before activate is sent, because the activation can still be running after the
 * call has returned. Tests use start_call when they must act during a command, and call when they
 * only need its outcome.
 */
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "activation/identity.h"
#include "command_handler.h"
#include "mavlink/config.h"
#include "sidecar/supervisor.h"
#include "test_app.h"
#include "tray.h"

namespace veltraxon_desktop_lib {
namespace {

using ::testing::ElementsAre;
using test_support::eventually;
using test_support::TestApp;
using test_support::write_text;
using Json = nlohmann::json;

// Stands in for enrolment: records its arguments and, when it succeeds, leaves behind what the
// real one does (the identity and the gateway's configuration).
struct FakeActivation {
  // Atomic because a test reads it while an activation is still running.
  std::atomic<int> calls{0};
  // Error text to answer with; unset means success. It is looked at only when hang is off.
  std::optional<std::string> failure;
  // Waits until it is called off, as a registration nobody answers does.
  bool hang = false;
  // When set, succeeds once this is ready, called off or not: a pairing that the cloud completes
  // just as the call-off comes.
  std::shared_future<void> finish_when;
  // Set after the plain fields below are written, so a thread that sees it true on the first call
  // also sees those arguments.
  std::atomic<bool> started{false};
  // Arguments of the latest call. They have no lock, so a test reads them once the reply has come.
  std::filesystem::path dir;
  std::string code, relay_url;
  std::optional<mavlink::MavlinkSource> source;

  // The callable holds a plain pointer to this fake, so the fake has to live for as long as
  // activate may be sent. Tests that pass a temporary FakeActivation send no activate.
  commands::Activation function() {
    return [this](const std::filesystem::path& app_dir, const std::string& c, const std::string& url,
                  const mavlink::MavlinkSource& s, std::stop_token stop) {
      ++calls;
      dir = app_dir, code = c, relay_url = url, source = s;
      started = true;
      using R = Result<activation::pairing::ActivationResult>;
      // Tested first, so hang wins over failure, and failure over finish_when.
      if (hang) {
        std::mutex mutex;
        // The _any variant is needed: std::condition_variable has no wait that takes a stop token.
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        // Nobody notifies and the predicate stays false, so only the stop request or the 30
        // seconds end the wait. The two texts below tell these apart, and the limit keeps a missed
        // call-off from blocking the test run for good.
        wake.wait_for(lock, stop, std::chrono::seconds(30), [] { return false; });
        return R::failure(stop.stop_requested() ? "activation cancelled" : "never called off");
      }
      // Leaves before anything is written, so a failed enrolment stores no identity.
      if (failure) return R::failure(*failure);
      // A default shared_future has no state and must not be waited on, hence the valid() test.
      if (finish_when.valid()) finish_when.wait();
      const activation::identity::Identity identity{"dev-1", "tok", url + "/ws", "cloud-peer"};
      // The result is true on error, so EXPECT_FALSE means saved. This file is what makes
      // is_activated answer true later.
      EXPECT_FALSE(activation::identity::save(app_dir, identity));
      EXPECT_FALSE(mavlink::config::write_gateway_yaml(app_dir / "gatewaywork", identity.relay_url));
      return R::success({"cloud-peer", identity});
    };
  }
};

// Calls the handler; the future gets its one reply.
std::future<Result<Json>> start_call(CommandHandler& handler, std::string_view name,
                                     const Json& args = Json::object()) {
  // Shared because the reply can come long after this function has returned; the callback then
  // keeps the promise alive.
  auto promise = std::make_shared<std::promise<Result<Json>>>();
  auto reply = promise->get_future();
  // A second reply would make set_value throw, so the "one reply" rule is checked here too.
  const bool handled = handler.handle(name, args, [promise](Result<Json> r) { promise->set_value(std::move(r)); });
  EXPECT_TRUE(handled) << name;
  // A refused command never calls back. Without this the caller's get() would have no result to
  // return.
  if (!handled) promise->set_value(Result<Json>::failure("not handled"));
  return reply;
}

// Calls the handler and waits for its one reply.
Result<Json> call(CommandHandler& handler, std::string_view name, const Json& args = Json::object()) {
  auto reply = start_call(handler, name, args);
  // Only an EXPECT: a late reply is marked as a failure, but get() below still waits for it.
  EXPECT_EQ(reply.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  return reply.get();
}

// A source that parses, so that in the refusal cases using it only the other argument can be at
// fault.
const Json kSerial = {{"kind", "serial"}, {"port", "/dev/ttyUSB0"}, {"baud", 57600}};

// The names differ from real commands in case or in a hyphen for an underscore, belong to a
// plugin, or are empty. For these handle returns false and leaves the callback alone: either it
// takes a command and replies, or it does neither.
TEST(CommandHandler, HandlesOnlyItsFiveCommandsByExactName) {
  TestApp app;
  FakeActivation activation;
  CommandHandler handler(app, activation.function());
  for (const char* name : {"Activate", "IS_ACTIVATED", "sidecar-status", "plugin:autostart|enable", ""}) {
    bool replied = false;
    // Calls handle directly, since start_call would count a refused name as a failure.
    EXPECT_FALSE(handler.handle(name, Json::object(), [&](Result<Json>) { replied = true; })) << name;
    EXPECT_FALSE(replied);
  }
  EXPECT_EQ(call(handler, "sidecar_status").value(), "not_activated");
}

// The empty object lacks all three arguments and the reply names `code`, so that one is checked
// first. The texts are compared whole, including the key's spelling `relayUrl`. A port of 70000 is
// refused because u16 ends at 65535.
TEST(CommandHandler, ActivateRefusesBadArgumentsBeforeAnythingRuns) {
  TestApp app;
  FakeActivation activation;
  CommandHandler handler(app, activation.function());
  const struct {
    Json args;
    const char* message;
  } cases[] = {
      {Json::object(), "invalid args `code` for command `activate`: command activate missing required key code"},
      {{{"code", "123456"}, {"source", kSerial}},
       "invalid args `relayUrl` for command `activate`: command activate missing required key relayUrl"},
      {{{"code", 123456}, {"relayUrl", ""}, {"source", kSerial}},
       "invalid args `code` for command `activate`: invalid type: integer `123456`, expected a string"},
      {{{"code", "1"}, {"relayUrl", nullptr}, {"source", kSerial}},
       "invalid args `relayUrl` for command `activate`: invalid type: null, expected a string"},
      {{{"code", "1"}, {"relayUrl", "wss://r"}},
       "invalid args `source` for command `activate`: command activate missing required key source"},
      {{{"code", "1"}, {"relayUrl", "wss://r"}, {"source", {{"kind", "Serial"}, {"port", "a"}, {"baud", 1}}}},
       "invalid args `source` for command `activate`: unknown variant `Serial`, expected `serial` or `udp`"},
      {{{"code", "1"}, {"relayUrl", "wss://r"}, {"source", {{"kind", "udp"}, {"host", "h"}, {"port", 70000}}}},
       "invalid args `source` for command `activate`: invalid value: integer `70000`, expected u16"},
  };
  for (const auto& c : cases) {
    const auto reply = call(handler, "activate", c.args);
    ASSERT_FALSE(reply.ok()) << c.args.dump();
    EXPECT_EQ(reply.error(), c.message);
  }
  // No enrolment was tried and no status was announced, so a refused call has no effect beyond its
  // reply.
  EXPECT_EQ(activation.calls, 0);
  EXPECT_TRUE(app.statuses().empty());
}

TEST(CommandHandler, ActivateEnrolsStartsTheGatewayAndTurnsOnAutostart) {
  TestApp app;
  // "record" leaves a line in starts.log as proof of the start; "hang" keeps the process alive, so
  // that the checks for a child and for "running" below do not race with its end.
  app.install_gateway("record\nhang\n");
  // As after an earlier disconnect. A successful activate has to lift this stop, which is checked
  // below.
  app.state().set_stopping();
  FakeActivation activation;
  CommandHandler handler(app, activation.function());

  // The blanks round the code and the slash at the end of the URL would show up any trimming on
  // the way.
  const auto reply = call(handler, "activate", {{"code", " 123 "}, {"relayUrl", "wss://r/"}, {"source", kSerial}});
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value(), "cloud-peer");
  // The arguments reach activation as the page sent them.
  EXPECT_EQ(activation.dir, *app.app_data_dir());
  EXPECT_EQ(activation.code, " 123 ");
  EXPECT_EQ(activation.relay_url, "wss://r/");
  EXPECT_EQ(activation.source, (mavlink::MavlinkSource{mavlink::MavlinkSource::Serial{"/dev/ttyUSB0", 57600}}));

  EXPECT_FALSE(app.state().stopping());
  // Checked without waiting: by the time activate replies, the gateway has been started.
  EXPECT_TRUE(app.state().has_child());
  EXPECT_EQ(call(handler, "sidecar_status").value(), "running");
  EXPECT_EQ(call(handler, "is_activated").value(), true);
  EXPECT_TRUE(app.autostart().is_enabled());
  // Polled, because the child writes the file in its own time, after it already counts as running.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(app.work_dir() / "starts.log"); }));
}

// Two stages can fail. If enrolment fails, no status is announced. If the start of the gateway
// fails, the identity is already stored and stays. Autostart stays off both times, so it must not
// be turned on before the gateway has started.
TEST(CommandHandler, ActivateReportsFailuresAsTheirText) {
  {
    TestApp app;
    FakeActivation activation;
    activation.failure = "pairing timed out waiting for veltraxon-cloud to accept";
    CommandHandler handler(app, activation.function());
    const auto reply = call(handler, "activate", {{"code", "1"}, {"relayUrl", "wss://r"}, {"source", kSerial}});
    EXPECT_EQ(reply.error(), "pairing timed out waiting for veltraxon-cloud to accept");
    EXPECT_TRUE(app.statuses().empty());
    EXPECT_FALSE(app.autostart().is_enabled());
  }
  {
    TestApp app;  // enrolled, but no gateway next to the program
    FakeActivation activation;
    CommandHandler handler(app, activation.function());
    const auto reply = call(handler, "activate", {{"code", "1"}, {"relayUrl", "wss://r"}, {"source", kSerial}});
    // Error 2 is ENOENT, from the attempt to run a program that is not there.
    EXPECT_EQ(reply.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(call(handler, "is_activated").value(), true);
    // "starting" is announced before the attempt and not taken back when it fails.
    EXPECT_EQ(call(handler, "sidecar_status").value(), "starting");
    EXPECT_FALSE(app.autostart().is_enabled());
  }
}

TEST(CommandHandler, DisconnectStopsTheGatewayAndForgetsTheEnrolment) {
  TestApp app;
  app.install_gateway("record\nhang\n");
  FakeActivation activation;
  CommandHandler handler(app, activation.function());
  ASSERT_TRUE(call(handler, "activate", {{"code", "1"}, {"relayUrl", "wss://r"}, {"source", kSerial}}).ok());
  const auto dir = *app.app_data_dir();
  // The fake writes neither of the next two files, so they are put here by hand for disconnect to
  // remove. gateway.log is the counterpart that has to survive.
  write_text(dir / "relay_device.key", "key\n");
  write_text(dir / "peers.json", "{}");
  write_text(dir / "gateway.log", "kept\n");
  // The gateway creates the file before it writes its line.
  ASSERT_TRUE(eventually([&] {
    return test_support::read_text(app.work_dir() / "starts.log").find('\n') != std::string::npos;
  }));
  // The line begins with the process id and stoi stops at the blank after it: "4711 98765 cwd=..."
  // gives 4711.
  const pid_t gateway = std::stoi(test_support::read_text(app.work_dir() / "starts.log"));

  const auto reply = call(handler, "disconnect");
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply.value(), nullptr);
  // The gateway had ended (it is gone, or a zombie not yet reaped) before its files went.
  const std::string stat = test_support::read_text("/proc/" + std::to_string(gateway) + "/stat");
  // In /proc the state letter follows the bracketed program name, as in "4711 (name) Z 1", so ") Z
  // " finds a zombie.
  EXPECT_TRUE(stat.empty() || stat.find(") Z ") != std::string::npos) << stat;
  for (const char* gone : {"identity.json", "relay_device.key", "peers.json", "gatewaywork"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / gone)) << gone;
  }
  EXPECT_EQ(test_support::read_text(dir / "gateway.log"), "kept\n");
  EXPECT_FALSE(app.autostart().is_enabled());
  EXPECT_EQ(call(handler, "is_activated").value(), false);
  // The exit need not be recorded yet when disconnect replies, so the list is compared only once
  // it has three entries.
  ASSERT_TRUE(app.wait_for_status_count(3));
  EXPECT_THAT(app.statuses(), ElementsAre("starting", "running", "exited"));
}

// There is one slot for an activation. A second request is turned away at once, neither queued nor
// allowed to disturb the first.
TEST(CommandHandler, ASecondActivateWhileOneRunsIsRefused) {
  TestApp app;
  FakeActivation activation;
  activation.hang = true;
  CommandHandler handler(app, activation.function());
  const Json args = {{"code", "1"}, {"relayUrl", "wss://r"}, {"source", kSerial}};
  auto first = start_call(handler, "activate", args);
  // Only when the fake has begun is it certain that the first call holds the slot.
  ASSERT_TRUE(eventually([&] { return activation.started.load(); }));

  EXPECT_EQ(call(handler, "activate", args).error(), "an activation is already running");
  EXPECT_EQ(activation.calls, 1);
  // A wait of zero just looks: the first call is still unanswered.
  EXPECT_EQ(first.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // The program's end calls the running activation off.
  app.runtime().shutdown();
  EXPECT_EQ(first.get().error(), "activation cancelled");
}

TEST(CommandHandler, DisconnectCallsOffARunningActivationAndNoGatewayStarts) {
  TestApp app;
  // This gateway would start if asked to, so the missing child below shows that the activation
  // never got that far.
  app.install_gateway("record\nhang\n");
  FakeActivation activation;
  activation.hang = true;
  CommandHandler handler(app, activation.function());
  auto activating = start_call(handler, "activate", {{"code", "1"}, {"relayUrl", "wss://r"}, {"source", kSerial}});
  ASSERT_TRUE(eventually([&] { return activation.started.load(); }));

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call(handler, "disconnect").value(), nullptr);
  // Far below the fake's own 30 seconds, so only the call-off can explain a reply this quick.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  // Zero wait on purpose: disconnect may reply only after the activation it called off has
  // replied.
  ASSERT_EQ(activating.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(activating.get().error(), "activation cancelled");
  EXPECT_FALSE(app.state().has_child());
  EXPECT_TRUE(app.statuses().empty());

  // The slot is free again.
  activation.hang = false;
  EXPECT_TRUE(call(handler, "activate", {{"code", "1"}, {"relayUrl", "wss://r"}, {"source", kSerial}}).ok());
}

TEST(CommandHandler, QuitCallsOffARunningActivationAtOnceAndNothingStartsAGatewayAfterIt) {
  const Json args = {{"code", "1"}, {"relayUrl", "wss://r"}, {"source", kSerial}};
  {
    // Ended by the Quit itself, not only once the program's tasks are shut down.
    TestApp app;
    FakeActivation activation;
    activation.hang = true;
    CommandHandler handler(app, activation.function());
    auto activating = start_call(handler, "activate", args);
    ASSERT_TRUE(eventually([&] { return activation.started.load(); }));
    tray::handle_menu_event(app, tray::MenuEvent{"quit"});
    // The app's runtime has not been shut down at this point, so the end must come from the menu
    // event.
    ASSERT_EQ(activating.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(activating.get().error(), "activation cancelled");
  }
  {
    // The pairing completes just after the Quit: still no gateway.
    TestApp app;
    app.install_gateway("record\nhang\n");
    FakeActivation activation;
    std::promise<void> cloud_accepts;
    // Here the fake ignores the stop token and returns success, so the handler itself has to
    // notice the Quit after activation returns and before it starts a gateway.
    activation.finish_when = cloud_accepts.get_future().share();
    CommandHandler handler(app, activation.function());
    auto activating = start_call(handler, "activate", args);
    ASSERT_TRUE(eventually([&] { return activation.started.load(); }));
    tray::handle_menu_event(app, tray::MenuEvent{"quit"});
    // Has to come after the Quit; the other way round the activation could finish normally first.
    cloud_accepts.set_value();
    ASSERT_EQ(activating.wait_for(std::chrono::seconds(2)), std::future_status::ready);
    EXPECT_EQ(activating.get().error(), "activation cancelled");
    EXPECT_FALSE(app.state().has_child());
    // A second witness besides has_child: a gateway that had run even briefly could have left this
    // file.
    EXPECT_FALSE(std::filesystem::exists(app.work_dir() / "starts.log"));
    EXPECT_TRUE(app.statuses().empty());

    // Nothing new begins either, and a stop once made for the program's end stays.
    EXPECT_EQ(call(handler, "activate", args).error(), "the program is shutting down");
    EXPECT_EQ(call(handler, "disconnect").error(), "the program is shutting down");
    // Lifts an ordinary stop, but must have no effect once the Quit has been made.
    app.state().clear_stopping();
    EXPECT_TRUE(app.state().stopping());
    // spawn refuses by itself, so a caller that does not go through the handler cannot start a
    // gateway either.
    EXPECT_EQ(sidecar::supervisor::spawn(app, app.work_dir()), "the program is shutting down");
    EXPECT_FALSE(app.state().has_child());
  }
}

TEST(CommandHandler, DisconnectEdgeCases) {
  {
    TestApp app;  // nothing stored, nothing running
    CommandHandler handler(app, FakeActivation().function());
    EXPECT_EQ(call(handler, "disconnect").value(), nullptr);
    EXPECT_TRUE(app.statuses().empty());
  }
  {
    TestApp app;  // a removal that fails stops there
    CommandHandler handler(app, FakeActivation().function());
    // A directory in the file's place makes the removal fail with EISDIR, which is 21.
    std::filesystem::create_directories(*app.app_data_dir() / "identity.json");
    write_text(*app.app_data_dir() / "relay_device.key", "k");
    EXPECT_EQ(call(handler, "disconnect").error(), "Is a directory (os error 21)");
    // The key comes after the identity in the order of removal, so it is still there.
    EXPECT_TRUE(std::filesystem::exists(*app.app_data_dir() / "relay_device.key"));
    // The stop is made before the removal and is not undone by its failure.
    EXPECT_TRUE(app.state().stopping());
  }
}

TEST(CommandHandler, WithoutAnAppDataDirectory) {
  TestApp app;
  // From here on the app has no data directory to offer, and each command that needs one answers
  // with the same text.
  app.app_data_dir_.reset();
  FakeActivation activation;
  CommandHandler handler(app, activation.function());
  EXPECT_EQ(call(handler, "activate", {{"code", "1"}, {"relayUrl", "wss://r"}, {"source", kSerial}}).error(),
            "unknown path");
  EXPECT_EQ(call(handler, "is_activated").error(), "unknown path");
  EXPECT_EQ(call(handler, "disconnect").error(), "unknown path");
  EXPECT_TRUE(app.state().stopping()) << "disconnect stops the gateway before anything can fail";
  // The directory is looked up before enrolment, so no pairing is spent on a result that could not
  // be stored.
  EXPECT_EQ(activation.calls, 0);
}

// Damage is answered with a plain false, not with an error as for a missing data directory.
TEST(CommandHandler, IsActivatedReadsADamagedIdentityAsNotActivated) {
  TestApp app;
  CommandHandler handler(app, FakeActivation().function());
  // Cut off after the first key, as a half-written file would be.
  write_text(*app.app_data_dir() / "identity.json", "{\"device_id\":");
  EXPECT_EQ(call(handler, "is_activated").value(), false);
}

// The ports depend on the machine, so only their shape is checked; an empty list passes.
TEST(CommandHandler, ListSerialPortsGivesObjectsWithOnlyAName) {
  TestApp app;
  CommandHandler handler(app, FakeActivation().function());
  const auto reply = call(handler, "list_serial_ports");
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_TRUE(reply.value().is_array());
  for (const auto& port : reply.value()) {
    ASSERT_EQ(port.size(), 1u) << port.dump();
    // rfind with position 0 can match only at the start, which makes this a test for the prefix.
    EXPECT_EQ(port.at("name").get<std::string>().rfind("/dev/", 0), 0u) << port.dump();
  }
}

}  // namespace
}  // namespace veltraxon_desktop_lib
