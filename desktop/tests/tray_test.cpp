/*
 * Runs setup and handle_menu_event against a TestApp, whose recorded window calls, statuses and
 * exit code show what they did. The TraySetup tests cover the tray that is built and when a stored
 * identity makes setup start the gateway; the TrayMenu tests cover what the menu ids do. The
 * identity, the gateway script and the failures are arranged before setup runs, because it acts on
 * them during the call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "activation/identity.h"
#include "state.h"
#include "tray.h"
#include "test_app.h"

namespace veltraxon_desktop_lib::tray {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test_support::eventually;
using test_support::TestApp;
using test_support::write_text;

// A failed ASSERT in a helper returns from the helper alone, so the calling test would carry on
// without an identity.
void store_identity(const TestApp& app) {
  ASSERT_FALSE(activation::identity::save(*app.app_data_dir(), {"d", "t", "wss://r/ws", "p"}));
}

TEST(TraySetup, BuildsTheTrayWithItsMenu) {
  TestApp app;
  ASSERT_EQ(setup(app), std::nullopt);
  // Fatal, because the lines below dereference the tray.
  ASSERT_TRUE(app.tray);
  EXPECT_EQ(app.tray->tooltip, "Veltraxon Desktop");
  EXPECT_EQ(app.tray->icon.width, 32u);
  EXPECT_THAT(app.tray->menu, ElementsAre(std::pair<std::string, std::string>{"show", "Show Veltraxon Desktop"},
                                          std::pair<std::string, std::string>{"quit", "Quit"}));
  // Without an identity the window keeps its visibility and no gateway starts.
  EXPECT_THAT(app.window->calls(), IsEmpty());
  EXPECT_THAT(app.statuses(), IsEmpty());

  // The tray's handlers reach the application.
  app.tray->on_menu(MenuEvent{"show"});
  EXPECT_THAT(app.window->calls(), ElementsAre("show", "focus"));
}

TEST(TraySetup, FailsWithoutAWindowIconOrATray) {
  {
    TestApp app;
    app.icon.reset();
    EXPECT_NE(setup(app), std::nullopt);
  }
  {
    TestApp app;
    app.tray_failure = "no tray";
    EXPECT_EQ(setup(app), "no tray");
  }
}

TEST(TraySetup, WithAStoredIdentityHidesTheWindowAndStartsTheGateway) {
  TestApp app;
  store_identity(app);
  app.install_gateway("record\nhang\n");
  // Set beforehand so that the check after setup proves a boot start clears the flag.
  app.state().set_stopping();
  ASSERT_EQ(setup(app), std::nullopt);
  EXPECT_THAT(app.window->calls(), ElementsAre("hide"));
  EXPECT_FALSE(app.state().stopping());
  EXPECT_TRUE(app.state().has_child());
  // Polled, since the file may appear only after setup has returned.
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(app.work_dir() / "starts.log"); }));
}

TEST(TraySetup, ABootStartThatFailsKeepsTheProgramGoing) {
  TestApp app;
  store_identity(app);  // no gateway next to the program
  ASSERT_EQ(setup(app), std::nullopt);
  EXPECT_THAT(app.window->calls(), ElementsAre("hide"));
  // The failed start is not reported through setup's result, and the status stays at Starting.
  EXPECT_EQ(app.state().status(), sidecar::status::ConnectionStatus::Starting);
  // The tray still brings the window back.
  app.tray->on_menu(MenuEvent{"show"});
  EXPECT_THAT(app.window->calls(), ElementsAre("hide", "show", "focus"));
}

TEST(TraySetup, ADamagedIdentityOrNoDataDirectoryMeansNoBootStart) {
  {
    TestApp app;
    // A lone brace is cut-off JSON: the file exists but cannot be parsed.
    write_text(*app.app_data_dir() / "identity.json", "{");
    ASSERT_EQ(setup(app), std::nullopt);
    EXPECT_THAT(app.window->calls(), IsEmpty());
  }
  {
    TestApp app;
    app.app_data_dir_.reset();
    ASSERT_EQ(setup(app), std::nullopt);
    EXPECT_THAT(app.window->calls(), IsEmpty());
  }
}

TEST(TrayMenu, QuitStopsTheGatewayThenEndsTheProgram) {
  TestApp app;
  app.install_gateway("hang\n");
  store_identity(app);
  ASSERT_EQ(setup(app), std::nullopt);
  ASSERT_TRUE(app.state().has_child());

  handle_menu_event(app, MenuEvent{"quit"});
  EXPECT_TRUE(app.state().stopping());
  EXPECT_FALSE(app.state().has_child());
  EXPECT_EQ(app.exit_code, 0);
  // Statuses may arrive after the menu handler returns, so the test waits for the third before it
  // looks at the last.
  ASSERT_TRUE(app.wait_for_status_count(3));
  EXPECT_EQ(app.statuses().back(), "exited");
}

TEST(TrayMenu, OtherIdsDoNothing) {
  TestApp app;
  // Ids are matched exactly, including case: "Quit" is the label of the item whose id is "quit".
  for (const char* id : {"Quit", "SHOW", "", "about"}) handle_menu_event(app, MenuEvent{id});
  EXPECT_THAT(app.window->calls(), IsEmpty());
  EXPECT_FALSE(app.exit_code);
  EXPECT_FALSE(app.state().stopping());
}

TEST(TrayMenu, ShowWithoutAWindowDoesNothing) {
  TestApp app;
  app.has_window = false;
  handle_menu_event(app, MenuEvent{"show"});
  EXPECT_THAT(app.window->calls(), IsEmpty());
}

}  // namespace
}  // namespace veltraxon_desktop_lib::tray
