#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_handle.h"
#include "platform/async_runtime.h"
#include "platform/autostart.h"
#include "platform/child_launcher.h"
#include "state.h"
#include "support/temp_dir.h"

namespace veltraxon_desktop_lib::test_support {

using veltraxon::test_support::read_text;
using veltraxon::test_support::TempDir;
using veltraxon::test_support::write_text;

// Standard error redirected into a file for the life of the object.
class CapturedStderr {
 public:
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;
  std::string text() const;

 private:
  std::filesystem::path path_;
  int saved_;
};

// The entries of `dir` whose names start with `prefix`.
std::vector<std::filesystem::path> entries_starting_with(const std::filesystem::path& dir, const std::string& prefix);

// Waits up to `timeout` for `condition`, checking it every few milliseconds.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(20));

class TestWindow : public AppWindow {
 public:
  void show() override { record("show"); }
  void hide() override { record("hide"); }
  void set_focus() override { record("focus"); }
  std::vector<std::string> calls() const;

 private:
  void record(std::string call);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The application handle of the tests: folders in a temporary directory, the executable folder
// holding a copy of the fake gateway, events recorded instead of sent to a page.
class TestApp : public AppHandle {
 public:
  TestApp();
  ~TestApp() override;

  AppState& state() override { return state_; }
  platform::AsyncRuntime& runtime() override { return runtime_; }
  platform::ChildLauncher& launcher() override { return launcher_; }
  void emit(std::string_view event, const nlohmann::json& payload) override;
  std::optional<std::filesystem::path> app_data_dir() const override { return app_data_dir_; }
  Result<std::filesystem::path> executable_dir() const override;
  std::optional<std::filesystem::path> resource_dir() const override { return resource_dir_; }
  platform::Autostart& autostart() override { return autostart_; }
  std::shared_ptr<AppWindow> get_window(std::string_view label) override;
  std::optional<tray::Icon> default_window_icon() const override { return icon; }
  std::optional<std::string> create_tray(tray::TraySpec tray_spec) override;
  void exit(int code) override;

  // Puts the fake gateway in the executable folder, with `script` as its orders in the working
  // folder (created).
  void install_gateway(const std::string& script);
  std::filesystem::path work_dir() const { return *app_data_dir_ / "gatewaywork"; }

  // Payloads of sidecar-status, in order.
  std::vector<std::string> statuses() const;
  bool wait_for_status_count(std::size_t count);

  TempDir root;
  std::optional<std::filesystem::path> app_data_dir_;
  std::optional<std::filesystem::path> exe_dir_;
  std::optional<std::filesystem::path> resource_dir_;
  std::shared_ptr<TestWindow> window = std::make_shared<TestWindow>();
  bool has_window = true;
  std::optional<int> exit_code;
  std::optional<tray::Icon> icon = tray::Icon{std::vector<std::uint8_t>(32 * 32 * 4, 0xff), 32, 32};
  std::optional<std::string> tray_failure;
  std::optional<tray::TraySpec> tray;

 private:
  AppState state_;
  platform::Autostart autostart_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
  platform::ChildLauncher launcher_;
  // Last: its tasks refer to everything above and end first.
  platform::AsyncRuntime runtime_;
};

}  // namespace veltraxon_desktop_lib::test_support
