/*
 * Supplies the application handle that the desktop tests run against, along with helpers for
 * capturing stderr, polling a condition and listing files. TestApp builds its folders under a
 * temporary root and records events in a list under a mutex, because background threads emit while
 * the test thread reads. wait_for_status_count sleeps on the condition variable that emit
 * notifies, and statuses() then returns a copy. Failures are simulated through the public fields,
 * for example by resetting a folder.
 */
#include "test_app.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/text_file.h"

namespace veltraxon_desktop_lib::test_support {

// The file name holds only the pid, so separate test processes do not collide, but one process may
// have just one such object at a time.
CapturedStderr::CapturedStderr()
    : path_(std::filesystem::temp_directory_path() / ("stderr-" + std::to_string(::getpid()))) {
  // Text still buffered belongs to the old stderr and must leave before descriptor 2 changes.
  std::fflush(stderr);
  saved_ = ::dup(2);
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(fd, 2);
  ::close(fd);
}

CapturedStderr::~CapturedStderr() {
  // The same flush in reverse: captured text must land in the file before descriptor 2 points back
  // to the saved stream.
  std::fflush(stderr);
  ::dup2(saved_, 2);
  ::close(saved_);
  std::filesystem::remove(path_);
}

std::string CapturedStderr::text() const {
  std::fflush(stderr);
  return read_text(path_);
}

std::vector<std::filesystem::path> entries_starting_with(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::filesystem::path> found;
  // With an error code, a missing folder gives an empty result instead of an exception.
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
  }
  return found;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so it runs at least once, and a late success
  // still counts. Its own running time is not limited.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> TestWindow::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

void TestWindow::record(std::string call) {
  const std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

TestApp::TestApp()
    : app_data_dir_(root.path() / "data" / "com.quor.veltraxon.desktop"),
      exe_dir_(root.path() / "bin"),
      resource_dir_(root.path() / "resources"),
      autostart_(root.path() / "config" / "autostart", "veltraxon-desktop.desktop", "Veltraxon Desktop",
                 root.path() / "bin" / "veltraxon-desktop") {
  // Only the executable folder is created. The data folder stays missing until something needs it.
  std::filesystem::create_directories(*exe_dir_);
}

TestApp::~TestApp() {
  // Leave no gateway behind, then let the pumps end before the folders go.
  state_.set_stopping();
  // The stopping flag has to be set by now, because an end without it counts as a crash and leads
  // to a restart.
  state_.kill_child();
  runtime_.shutdown();
}

void TestApp::emit(std::string_view event, const nlohmann::json& payload) {
  {
    const std::lock_guard lock(mutex_);
    // A string payload is stored bare, so a test compares with running. dump() would put JSON
    // quotes around it.
    events_.emplace_back(std::string(event), payload.is_string() ? payload.get<std::string>() : payload.dump());
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  changed_.notify_all();
}

Result<std::filesystem::path> TestApp::executable_dir() const {
  if (!exe_dir_) return Result<std::filesystem::path>::failure("current executable path has no parent");
  return Result<std::filesystem::path>::success(*exe_dir_);
}

std::shared_ptr<AppWindow> TestApp::get_window(std::string_view label) {
  if (!has_window || label != "main") return nullptr;
  return window;
}

// Records the code only, since really exiting would end the test program.
void TestApp::exit(int code) { exit_code = code; }

std::optional<std::string> TestApp::create_tray(tray::TraySpec tray_spec) {
  // A preset failure is returned before the spec is stored, so tray stays as it was.
  if (tray_failure) return tray_failure;
  tray = std::move(tray_spec);
  return std::nullopt;
}

void TestApp::install_gateway(const std::string& script) {
  std::filesystem::copy_file(DESKTOP_FAKE_GATEWAY, *exe_dir_ / "veltraxon_gateway",
                             std::filesystem::copy_options::overwrite_existing);
  // The script goes into the working folder because the gateway is started with that folder as its
  // current directory.
  write_text(work_dir() / "fake_gateway.txt", script);
}

std::vector<std::string> TestApp::statuses() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [event, payload] : events_) {
    if (event == "sidecar-status") out.push_back(payload);
  }
  return out;
}

bool TestApp::wait_for_status_count(std::size_t count) {
  std::unique_lock lock(mutex_);
  // Counts all statuses since construction, not just new ones, so a count already reached returns
  // at once. After 20 seconds the result is false.
  return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
    std::size_t n = 0;
    for (const auto& entry : events_) n += entry.first == "sidecar-status" ? 1 : 0;
    return n >= count;
  });
}

}  // namespace veltraxon_desktop_lib::test_support
