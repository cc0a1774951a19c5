#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace veltraxon::test_support {

// A child process with pipes to its stdin and stdout (stderr is inherited). The destructor ends
// it (SIGTERM, then SIGKILL) and reaps it. One thread may read while another writes or kills.
class ChildProcess {
 public:
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write(const std::string& data);
  void close_stdin();
  // One line without its newline; nothing on timeout or end of output.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // Everything until the child closes its stdout.
  std::string read_all(std::chrono::milliseconds timeout);
  // The child closed its stdout and every line was read.
  bool at_end() const { return eof_ && buffer_.find('\n') == std::string::npos; }
  // Waits for the exit; the exit status, or -1 on timeout.
  int wait(std::chrono::milliseconds timeout);
  // SIGKILL, then reaps it.
  void kill();

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  bool eof_ = false;
  std::string buffer_;
};

}  // namespace veltraxon::test_support
