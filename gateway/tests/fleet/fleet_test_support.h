/*
 * Lets the store tests read and change a database file from a separate process, so they see what
 * is on disk and not what the store's own connection believes.
 */
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "log_capture.h"
#include "support/temp_dir.h"

extern char** environ;

namespace veltraxon::gateway::test_rig {

// Runs the sqlite3 command-line tool on a database file, as an outside reader or writer would,
// and returns what it printed. Throws when the tool fails.
inline std::string sqlite3_cli(const std::string& db_path, const std::string& sql) {
  std::array<int, 2> out{};
  if (::pipe(out.data()) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args{"sqlite3", "-batch", "-bail", db_path, sql};
  std::vector<char*> argv;
  // argv only points into the strings in args, so args must stay alive and unchanged until the
  // spawn call returns.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "sqlite3", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start the sqlite3 tool");
  }
  std::string output;
  std::array<char, 4096> buffer{};
  // The read ends only when every write end of the pipe is closed, which is why the parent closes
  // its own copy first. Reading comes before waitpid because a child blocked on a full pipe would
  // never exit.
  for (ssize_t n; (n = ::read(out[0], buffer.data(), buffer.size())) > 0;) {
    output.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("sqlite3 failed on '" + sql + "': " + output);
  }
  return output;
}

}  // namespace veltraxon::gateway::test_rig
