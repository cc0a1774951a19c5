// A USB telemetry radio for tests: a pseudo-terminal whose other side is bridged to a vehicle's UDP
// port, reached through a link of a stable name (as /dev/serial/by-id/... is), that can be pulled
// out and plugged in again.
//   pty_udp_bridge <link path> <vehicle UDP port on 127.0.0.1>
// Lines on standard input:
//   plug     makes a new pty and points the link at it; prints "plugged <device>"
//   unplug   removes the link and closes the pty, so that its device hangs up and goes; prints
//            "unplugged"
// Unplugs and ends at the end of its input, on SIGTERM, or when its parent dies.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

class Radio {
 public:
  explicit Radio(std::string link) : link_(std::move(link)) {}
  ~Radio() { unplug(); }
  Radio(const Radio&) = delete;
  Radio& operator=(const Radio&) = delete;

  int master() const { return master_; }

  std::string plug() {
    unplug();
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    const std::string device = ::ptsname(master_);
    // Held open so that the master never sees a hang-up while the program under test has the
    // device closed; raw from the start, so nothing is echoed before that program sets it.
    held_slave_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tty{};
    if (held_slave_ < 0 || ::tcgetattr(held_slave_, &tty) != 0) throw std::runtime_error("cannot open " + device);
    ::cfmakeraw(&tty);
    ::tcsetattr(held_slave_, TCSANOW, &tty);
    const std::string fresh = link_ + ".new";
    ::unlink(fresh.c_str());
    if (::symlink(device.c_str(), fresh.c_str()) != 0 || ::rename(fresh.c_str(), link_.c_str()) != 0) {
      throw std::runtime_error("cannot link " + link_);
    }
    return device;
  }

  void unplug() {
    if (master_ < 0) return;
    ::unlink(link_.c_str());
    ::close(held_slave_);
    ::close(master_);
    master_ = held_slave_ = -1;
  }

 private:
  const std::string link_;
  int master_ = -1;
  int held_slave_ = -1;
};

int run(const std::string& link, int port) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() == 1) return 0;  // the parent is gone already
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  ::sigprocmask(SIG_BLOCK, &signals, nullptr);
  const int signal_fd = ::signalfd(-1, &signals, SFD_CLOEXEC);

  const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (udp < 0 || ::bind(udp, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    throw std::runtime_error("no UDP socket");
  }
  sockaddr_in vehicle = local;
  vehicle.sin_port = htons(static_cast<std::uint16_t>(port));

  Radio radio(link);
  std::string input;
  char buffer[4096];
  for (;;) {
    pollfd fds[4] = {{STDIN_FILENO, POLLIN, 0}, {signal_fd, POLLIN, 0}, {udp, POLLIN, 0}, {radio.master(), POLLIN, 0}};
    if (::poll(fds, radio.master() >= 0 ? 4 : 3, -1) < 0) continue;
    if (fds[1].revents != 0) return 0;
    if (fds[0].revents != 0) {
      const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof(buffer));
      if (n <= 0) return 0;
      input.append(buffer, static_cast<std::size_t>(n));
      for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
        const std::string line = input.substr(0, end);
        input.erase(0, end + 1);
        if (line == "plug") {
          std::printf("plugged %s\n", radio.plug().c_str());
        } else if (line == "unplug") {
          radio.unplug();
          std::printf("unplugged\n");
        } else {
          std::printf("unknown command\n");
        }
        std::fflush(stdout);
      }
    }
    if (fds[2].revents != 0) {
      // From the vehicle to the radio; dropped while it is unplugged, as on the air.
      const ssize_t n = ::recv(udp, buffer, sizeof(buffer), 0);
      if (n > 0 && radio.master() >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(radio.master(), buffer, static_cast<std::size_t>(n));
      }
    }
    if (radio.master() >= 0 && fds[3].revents != 0) {
      const ssize_t n = ::read(radio.master(), buffer, sizeof(buffer));
      if (n > 0) {
        ::sendto(udp, buffer, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&vehicle),
                 sizeof(vehicle));
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: pty_udp_bridge <link path> <vehicle UDP port>\n");
    return 2;
  }
  try {
    return run(argv[1], std::atoi(argv[2]));
  } catch (const std::exception& error) {
    std::fprintf(stderr, "pty_udp_bridge: %s\n", error.what());
    return 1;
  }
}
