#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/child_events.h"
#include "platform/child_handle.h"
#include "result.h"

namespace veltraxon_desktop_lib::platform {

// A started child: its event queue and its handle.
struct SpawnedChild {
  ChildEvents events;
  ChildHandle handle;
};

// How to start one child process: a program run with no arguments, three pipes for its standard
// streams and no other descriptor, a working directory and the parent's environment with one
// variable replaced.
//
// The child never outlives its parent: the kernel sends it SIGKILL when the thread that started it
// ends (and it does not start at all when the parent is already gone). A child that has to run
// longer than the calling thread is therefore started through a ChildLauncher.
class ChildCommand {
 public:
  explicit ChildCommand(std::filesystem::path program) : program_(std::move(program)) {}

  ChildCommand& current_dir(std::filesystem::path dir) {
    current_dir_ = std::move(dir);
    return *this;
  }
  // Replaces any inherited value of `name`.
  ChildCommand& env(std::string name, std::string value) {
    env_name_ = std::move(name);
    env_value_ = std::move(value);
    return *this;
  }

  // Starts the child. A failure (a missing program or working directory, missing rights) is the
  // system's error text.
  Result<SpawnedChild> spawn() const;

 private:
  std::filesystem::path program_;
  std::optional<std::filesystem::path> current_dir_;
  std::optional<std::string> env_name_;
  std::string env_value_;
};

}  // namespace veltraxon_desktop_lib::platform
