// Stands in for veltraxon_gateway in the supervisor's tests. Takes its orders from the file
// fake_gateway.txt in its working directory, one per line:
//   record      append "pid monotonic-ns cwd=... args=N ld=..." to starts.log
//   fds         write the numbers of its open descriptors, one a line, to fds.log
//   out TEXT    TEXT and a line feed on standard output (\xNN escapes allowed)
//   err TEXT    the same on standard error
//   raw TEXT    TEXT without a line feed on standard output
//   sleep MS    pause
//   exit CODE   end with that exit code
//   hang        wait until killed
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() + 0 && text[i + 1] == 'x') {
      out += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace

int main(int argc, char**) {
  // Read whole and closed before any order runs, so that the orders see no descriptor of it.
  std::vector<std::string> orders;
  {
    std::ifstream script("fake_gateway.txt");
    for (std::string line; std::getline(script, line);) orders.push_back(line);
  }
  for (const std::string& line : orders) {
    const auto space = line.find(' ');
    const std::string order = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (order == "record") {
      const char* ld = std::getenv("LD_LIBRARY_PATH");
      const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count();
      std::ofstream log("starts.log", std::ios::app);
      log << getpid() << " " << now << " cwd=" << std::filesystem::current_path().string() << " args=" << argc - 1
          << " ld=" << (ld != nullptr ? ld : "(unset)") << "\n";
    } else if (order == "fds") {
      // Listed before fds.log is opened; the listing's own descriptor is left out.
      std::string numbers;
      if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(dir)) {
          const std::string name = entry->d_name;
          if (name == "." || name == ".." || name == std::to_string(::dirfd(dir))) continue;
          numbers += name + "\n";
        }
        ::closedir(dir);
      }
      std::ofstream("fds.log") << numbers;
    } else if (order == "out" || order == "raw") {
      std::fputs(unescape(rest).c_str(), stdout);
      if (order == "out") std::fputc('\n', stdout);
      std::fflush(stdout);
    } else if (order == "err") {
      std::fputs((unescape(rest) + "\n").c_str(), stderr);
      std::fflush(stderr);
    } else if (order == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
    } else if (order == "exit") {
      return std::stoi(rest);
    } else if (order == "hang") {
      for (;;) pause();
    }
  }
  return 0;
}
