// Fan-out of the publishing loop through the real gateway: N vehicles (a light MAVLink generator on
// our codec, one UDP link each, position changing at 5 Hz) and M websocket clients reading every
// frame. Reports frames delivered per second, the gateway's CPU time per delivered frame and its
// peak resident memory, and the latency from a vehicle's position change to the WardState that
// first shows it at a client.
//
//   bench_ward_fanout [wards=100] [clients=20] [seconds=10]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Asio's inlined scheduler code trips GCC 12's null-dereference analysis (false positives).
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "veltraxon/mav/codec/frame.h"
#include "veltraxon/mav/codec/frame_parser.h"
#include "veltraxon/mav/codec/messages.h"
#include "veltraxon/v1/envelope.pb.h"

namespace {

namespace v1 = veltraxon::v1;
namespace codec = veltraxon::mav::codec;
namespace msg = veltraxon::mav::msg;
using Clock = std::chrono::steady_clock;

constexpr std::int32_t kBaseLatE7 = 473000000;
constexpr std::int32_t kBaseLonE7 = 86000000;
constexpr auto kPositionPeriod = std::chrono::milliseconds(200);
// Position changes remembered per ward, by change number; far more than can be in flight.
constexpr std::size_t kChangeWindow = 256;

// One owned socket or file descriptor.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int free_port(int type) {
  const Fd fd(::socket(AF_INET, type, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if (::bind(fd.get(), generic, length) != 0 || ::getsockname(fd.get(), generic, &length) != 0) {
    throw std::runtime_error("no free port");
  }
  return ntohs(address.sin_port);
}

class ScratchDir {
 public:
  ScratchDir()
      : path_(std::filesystem::temp_directory_path() /
              ("veltraxon-bench-fanout-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_ / "gateway/config");
  }
  ~ScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
  }

 private:
  std::filesystem::path path_;
};

// The gateway as a child process in the scratch folder, killed when this goes.
class GatewayProcess {
 public:
  GatewayProcess(const std::string& binary, const std::filesystem::path& folder) {
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int log = ::open((folder / "gateway.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log < 0 || ::chdir(folder.c_str()) != 0) ::_exit(127);
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~GatewayProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // User plus system CPU time so far, in seconds.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int index = 3; fields >> field; ++index) {
      if (index == 14) utime = std::stoull(field);
      if (index == 15) {
        stime = std::stoull(field);
        break;
      }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }

  // Peak resident set size, in MiB.
  double peak_rss_mib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
    }
    return 0.0;
  }

 private:
  pid_t pid_ = -1;
};

// N vehicles on one thread: HEARTBEAT at 1 Hz, GLOBAL_POSITION_INT at 5 Hz with a new position
// every time (its change number is in the latitude), COMMAND_ACK ACCEPTED for every command.
class VehicleFleet {
 public:
  // Binds every vehicle's socket first, so that no port picked for the gateway afterwards can
  // clash with one of them.
  explicit VehicleFleet(std::size_t count) : changes_(count) {
    for (std::size_t i = 0; i < count; ++i) {
      Vehicle vehicle{Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)), {}, {}, {}, 0, 0, {}};
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(vehicle.socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        throw std::runtime_error("cannot bind a vehicle socket");
      }
      vehicles_.push_back(std::move(vehicle));
      changes_[i].resize(kChangeWindow);
    }
  }

  // Starts sending, vehicle i to the gateway's port i.
  void start(const std::vector<int>& gateway_ports) {
    std::mt19937 random(7);
    for (std::size_t i = 0; i < vehicles_.size(); ++i) {
      Vehicle& vehicle = vehicles_[i];
      vehicle.gateway.sin_family = AF_INET;
      vehicle.gateway.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      vehicle.gateway.sin_port = htons(static_cast<std::uint16_t>(gateway_ports.at(i)));
      const auto offset = std::chrono::milliseconds(random() % 200);
      vehicle.next_position = Clock::now() + offset;
      vehicle.next_heartbeat = Clock::now() + offset;
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  // When the ward's position change number `change` was sent.
  Clock::time_point change_time(std::size_t ward, std::uint32_t change) const {
    const std::lock_guard lock(mutex_);
    return changes_[ward][change % kChangeWindow];
  }

 private:
  struct Vehicle {
    Fd socket;
    sockaddr_in gateway;
    Clock::time_point next_position;
    Clock::time_point next_heartbeat;
    std::uint32_t change;
    std::uint8_t sequence;
    codec::FrameParser parser;
  };

  template <typename Msg>
  void send(Vehicle& vehicle, std::uint8_t system_id, const Msg& message) {
    codec::FrameBuffer buffer;
    const std::size_t length =
        codec::write_frame(message, {vehicle.sequence++, system_id, 1}, buffer);
    ::sendto(vehicle.socket.get(), buffer.data(), length, 0,
             reinterpret_cast<const sockaddr*>(&vehicle.gateway), sizeof(vehicle.gateway));
  }

  void run(std::stop_token stop) {
    std::vector<std::uint8_t> datagram(2048);
    while (!stop.stop_requested()) {
      const auto now = Clock::now();
      for (std::size_t i = 0; i < vehicles_.size(); ++i) {
        Vehicle& vehicle = vehicles_[i];
        const auto system_id = static_cast<std::uint8_t>(i + 1);
        if (now >= vehicle.next_heartbeat) {
          msg::Heartbeat heartbeat;
          heartbeat.type = 2;       // quadrotor
          heartbeat.autopilot = 12; // PX4
          heartbeat.base_mode = 1;  // custom mode enabled
          heartbeat.custom_mode = (4U << 16) | (3U << 24);  // AUTO.LOITER
          heartbeat.system_status = 3;
          send(vehicle, system_id, heartbeat);
          vehicle.next_heartbeat += std::chrono::seconds(1);
        }
        if (now >= vehicle.next_position) {
          const std::uint32_t change = ++vehicle.change;
          {
            const std::lock_guard lock(mutex_);
            changes_[i][change % kChangeWindow] = Clock::now();
          }
          msg::GlobalPositionInt position;
          position.lat = kBaseLatE7 + static_cast<std::int32_t>(change);
          position.lon = kBaseLonE7 + static_cast<std::int32_t>(i);
          position.alt = 500000;
          position.relative_alt = 10000;
          send(vehicle, system_id, position);
          vehicle.next_position += kPositionPeriod;
        }
        for (;;) {
          const ssize_t received =
              ::recv(vehicle.socket.get(), datagram.data(), datagram.size(), 0);
          if (received <= 0) break;
          std::vector<msg::CommandLong> commands;
          vehicle.parser.parse_datagram(
              std::span<const std::uint8_t>(datagram.data(), static_cast<std::size_t>(received)),
              [&](const codec::FrameView& frame) {
                if (frame.message_id == msg::CommandLong::kId) {
                  commands.push_back(codec::decode_payload<msg::CommandLong>(frame.payload));
                }
              });
          for (const auto& command : commands) {
            msg::CommandAck ack;
            ack.command = command.command;
            ack.result = 0;  // accepted
            ack.target_system = 245;
            ack.target_component = 190;
            send(vehicle, system_id, ack);
          }
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  std::vector<Vehicle> vehicles_;
  mutable std::mutex mutex_;
  std::vector<std::vector<Clock::time_point>> changes_;
  std::jthread thread_;  // last: stops before the vehicles go
};

// What the clients saw; shared by all client threads.
struct Tally {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> ward_states{0};
  std::atomic<bool> measuring{false};
  std::mutex mutex;
  std::vector<double> latencies_ms;
  std::vector<std::atomic<bool>> connected;
  explicit Tally(std::size_t wards) : connected(wards) {}
};

// One websocket client reading until the gateway goes away.
void read_client(int port, std::size_t wards, const VehicleFleet& fleet, Tally& tally) {
  namespace beast = boost::beast;
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  beast::websocket::stream<boost::asio::ip::tcp::socket> socket(io);
  boost::asio::connect(socket.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
  socket.handshake("127.0.0.1", "/");
  std::vector<std::uint32_t> last_change(wards, 0);
  std::vector<double> latencies;
  beast::flat_buffer buffer;
  v1::Envelope envelope;
  boost::system::error_code error;
  for (;;) {
    socket.read(buffer, error);
    if (error) break;
    const auto received = Clock::now();
    const auto data = buffer.cdata();
    envelope.Clear();
    envelope.ParseFromArray(data.data(), static_cast<int>(data.size()));
    buffer.consume(buffer.size());
    const bool measuring = tally.measuring.load();
    if (measuring) tally.frames.fetch_add(1, std::memory_order_relaxed);
    if (!envelope.has_ward_state()) continue;
    const auto& state = envelope.ward_state();
    const std::size_t ward = static_cast<std::size_t>(std::stoul(state.ward_id().substr(6)));
    if (ward >= wards || std::isnan(state.position().latitude_deg())) continue;
    if (state.connected()) tally.connected[ward].store(true);
    if (!measuring) continue;
    tally.ward_states.fetch_add(1, std::memory_order_relaxed);
    const auto change = static_cast<std::uint32_t>(
        std::lround((state.position().latitude_deg() - kBaseLatE7 / 1e7) * 1e7));
    if (change > last_change[ward]) {
      if (last_change[ward] != 0) {
        latencies.push_back(std::chrono::duration<double, std::milli>(
                                received - fleet.change_time(ward, change))
                                .count());
      }
      last_change[ward] = change;
    }
  }
  const std::lock_guard lock(tally.mutex);
  tally.latencies_ms.insert(tally.latencies_ms.end(), latencies.begin(), latencies.end());
}

double percentile(std::vector<double>& values, double fraction) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
  return values[index];
}

int run(std::size_t wards, std::size_t clients, int seconds) {
  if (wards == 0 || wards > 255) throw std::invalid_argument("wards: 1 to 255");
  const ScratchDir dir;
  VehicleFleet fleet(wards);
  const int ws_port = free_port(SOCK_STREAM);
  dir.write("gateway/config/gateway.yaml",
            "websocket:\n  port: " + std::to_string(ws_port) + "\nherald:\n  http_port: " +
                std::to_string(free_port(SOCK_STREAM)) + "\n  gt06_port: " +
                std::to_string(free_port(SOCK_STREAM)) + "\n");
  std::vector<int> ward_ports;
  std::string wards_yaml = "wards:\n";
  for (std::size_t i = 0; i < wards; ++i) {
    ward_ports.push_back(free_port(SOCK_DGRAM));
    wards_yaml += "  - ward_id: bench-" + std::to_string(i) + "\n    connection_url: udp://127.0.0.1:" +
                  std::to_string(ward_ports.back()) + "\n    mavlink_system_id: " +
                  std::to_string(i + 1) + "\n";
  }
  dir.write("gateway/config/fleet_state.yaml", wards_yaml);

  Tally tally(wards);
  // Declared before the gateway, so that on a failure the gateway goes first: its end is what
  // ends the readers.
  std::vector<std::jthread> readers;
  auto gateway = std::make_unique<GatewayProcess>(VELTRAXON_GATEWAY_BINARY, dir.path());
  fleet.start(ward_ports);

  // Clients connect once the websocket server answers.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    try {
      boost::asio::io_context io;
      boost::asio::ip::tcp::socket probe(io);
      probe.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(ws_port)});
      break;
    } catch (const std::exception&) {
      if (Clock::now() > deadline) throw std::runtime_error("the gateway did not start listening");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  for (std::size_t i = 0; i < clients; ++i) {
    readers.emplace_back([&] {
      try {
        read_client(ws_port, wards, fleet, tally);
      } catch (const std::exception& error) {
        std::fprintf(stderr, "client failed: %s\n", error.what());
      }
    });
  }
  const auto all_connected = [&] {
    return std::all_of(tally.connected.begin(), tally.connected.end(),
                       [](const auto& flag) { return flag.load(); });
  };
  while (!all_connected()) {
    if (Clock::now() > deadline + std::chrono::seconds(20)) {
      throw std::runtime_error("not every ward connected");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // settle

  const double cpu_before = gateway->cpu_seconds();
  const auto start = Clock::now();
  tally.measuring.store(true);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  tally.measuring.store(false);
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = gateway->cpu_seconds() - cpu_before;
  const double peak_rss = gateway->peak_rss_mib();
  const std::uint64_t frames = tally.frames.load();
  const std::uint64_t states = tally.ward_states.load();

  // Killing the gateway ends every client's connection; the readers then hand in their latencies.
  gateway.reset();
  readers.clear();
  std::vector<double> latencies;
  {
    const std::lock_guard lock(tally.mutex);
    latencies = std::move(tally.latencies_ms);
  }

  std::printf("ward fan-out: %zu wards x %zu websocket clients, %.1f s measured\n", wards, clients,
              elapsed);
  std::printf("  frames delivered      %10.0f /s (WardState %.0f /s; a full rate is %zu /s)\n",
              static_cast<double>(frames) / elapsed, static_cast<double>(states) / elapsed,
              wards * clients * 5);
  std::printf("  gateway CPU           %10.1f %% of one core (target < 10 %%)\n",
              100.0 * cpu / elapsed);
  std::printf("  CPU per frame         %10.2f us\n",
              frames == 0 ? NAN : 1e6 * cpu / static_cast<double>(frames));
  std::printf("  gateway peak RSS      %10.1f MiB (target < 100 MB)\n", peak_rss);
  std::printf("  position-change latency  p50 %.0f ms  p99 %.0f ms  max %.0f ms  (%zu samples; "
              "target p99 < 250 ms)\n",
              percentile(latencies, 0.5), percentile(latencies, 0.99), percentile(latencies, 1.0),
              latencies.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::size_t wards = argc > 1 ? std::stoul(argv[1]) : 100;
    const std::size_t clients = argc > 2 ? std::stoul(argv[2]) : 20;
    const int seconds = argc > 3 ? std::stoi(argv[3]) : 10;
    return run(wards, clients, seconds);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_ward_fanout: %s\n", error.what());
    return 1;
  }
}
