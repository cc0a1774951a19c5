// Fan-out of the publishing loop through the real gateway, beside a plain Node.js peer gateway
// (ward_peer_gateway.mjs) under the same driver: N vehicles (a light MAVLink generator on our codec,
// one UDP link each, a new position at 5 Hz or 1 Hz) and M websocket clients reading every frame.
// Reports for each server the time from its start until a client sees every ward connected at
// once, the links it dropped (a ward shown connected, then not), the frames delivered per second and the share of the 5 Hz
// WardStates among them, its CPU time per delivered frame, its peak resident memory and peak
// thread count, and the latency from a vehicle's position change to the WardState that first shows
// it at a client; then ours against the peer's.
//
// Two more kinds of point: intake (vehicles and no client, ours against the floor program
// intake_floor.cpp on the same sockets: CPU per frame received; also against the floor that sends
// every vehicle a ground station's heartbeat, which tells how much of the ratio those heartbeats
// are) and silent wards (wards without
// vehicles and no client, ours alone: CPU and log lines a minute).
//
// The server runs on two CPUs and the driver on the others, when there are four or more. Both get
// the hard open-file limit as their soft one (a ward is a socket on each side), and the machine's
// process and mapping limits are printed, since threads count against kernel.pid_max.
//
//   bench_ward_fanout              the points 100x20, 1000x1, 1000x20 (positions at 5 Hz), 5000x1
//                                  and 10000x1 (positions at 1 Hz), intake of 5000 vehicles
//                                  (positions at 1 Hz) and 5000 silent wards
//   bench_ward_fanout wards clients [seconds [position Hz]]
//                                  one fan-out point
//   bench_ward_fanout intake vehicles [seconds [position Hz]]
//   bench_ward_fanout silent wards [seconds]
// VELTRAXON_BENCH_GATEWAY=<binary> measures another build of the gateway (one kept from before a
// change, say) instead of this build's; VELTRAXON_BENCH_ROUNDS=N repeats every point N times.
#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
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
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "boost_quiet/beast.h"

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
// Position changes remembered per ward, by change number; far more than can be in flight.
constexpr std::size_t kChangeWindow = 256;
constexpr std::uint16_t kRequestMessage = 512;  // MAV_CMD_REQUEST_MESSAGE
// Wards beyond the MAVLink system ids bind whatever autopilot their own link carries.
constexpr std::size_t kSystemIds = 255;
// How long a server may take, from its start, until every ward is connected; past it the point
// reports how many were and measures the rest anyway.
constexpr auto kConnectLimit = std::chrono::seconds(60);
constexpr auto kListenLimit = std::chrono::seconds(60);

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

// Free loopback ports for the server's listeners. Each probe socket stays bound until every port is chosen,
// so no two picks can be the same port; release() frees them all just before the server starts.
class PortReservation {
 public:
  int take(int type) {
    Fd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    if (fd.get() < 0 || ::bind(fd.get(), generic, length) != 0 ||
        ::getsockname(fd.get(), generic, &length) != 0) {
      throw std::runtime_error("no free port");
    }
    held_.push_back(std::move(fd));
    return ntohs(address.sin_port);
  }
  void release() { held_.clear(); }

 private:
  std::vector<Fd> held_;
};

// Free loopback UDP ports for the wards, below the kernel's ephemeral range. A port found free
// there stays free until the server binds it, since the kernel never hands it to a socket bound
// to port 0 (as the vehicles' are); so the search holds no descriptor, where holding one per
// ward would double the driver's descriptors at ten thousand wards.
std::vector<int> ward_ports_below_ephemeral(std::size_t count) {
  int ephemeral_start = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_start;
  std::vector<int> ports;
  for (int port = ephemeral_start - 1; port >= 1024 && ports.size() < count; --port) {
    Fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (fd.get() >= 0 && ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      ports.push_back(port);
    }
  }
  if (ports.size() < count) {
    throw std::runtime_error("only " + std::to_string(ports.size()) + " free UDP ports below " +
                             std::to_string(ephemeral_start) + " for " + std::to_string(count) + " wards");
  }
  return ports;
}

// The CPUs of the server and of the driver (vehicles and clients): apart when there are enough.
struct CpuPlan {
  std::optional<cpu_set_t> server;
  std::optional<cpu_set_t> driver;
  std::string text = "not pinned (fewer than 4 CPUs)";

  static CpuPlan make() {
    CpuPlan plan;
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof(allowed), &allowed) != 0 || CPU_COUNT(&allowed) < 4) return plan;
    cpu_set_t server;
    cpu_set_t driver;
    CPU_ZERO(&server);
    CPU_ZERO(&driver);
    std::string server_cpus;
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &allowed)) continue;
      if (taken < 2) {
        CPU_SET(cpu, &server);
        server_cpus += (taken++ == 0 ? "" : ",") + std::to_string(cpu);
      } else {
        CPU_SET(cpu, &driver);
      }
    }
    plan.server = server;
    plan.driver = driver;
    plan.text = "server on CPUs " + server_cpus + ", driver on the other " +
                std::to_string(CPU_COUNT(&driver));
    return plan;
  }
};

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

// A server (our gateway or the Node peer) as a child process in the scratch folder, on the
// server's CPUs, killed when this goes.
class ServerProcess {
 public:
  ServerProcess(const std::vector<std::string>& argv, const std::filesystem::path& folder,
                const std::string& log_name, const std::optional<cpu_set_t>& cpus) {
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const std::string log_path = (folder / log_name).string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      const int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (log < 0 || ::chdir(folder.c_str()) != 0) ::_exit(127);
      if (cpus && ::sched_setaffinity(0, sizeof(*cpus), &*cpus) != 0) ::_exit(127);
      ::dup2(log, STDOUT_FILENO);
      ::dup2(log, STDERR_FILENO);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~ServerProcess() {
    if (ended_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // False once the child has ended (and then reaps it, so it must not be asked again).
  bool running() {
    if (ended_) return false;
    ended_ = ::waitpid(pid_, nullptr, WNOHANG) != 0;
    return !ended_;
  }

  // User plus system CPU time so far, in seconds.
  double cpu_seconds() const {
    std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
    // One line; getline, since GCC 12 takes istreambuf_iterator's inlined code for a null dereference.
    std::string text;
    std::getline(stat, text);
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

  // A number field of /proc/<pid>/status (VmHWM in KiB, Threads).
  double status_field(const std::string& name) const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.starts_with(name + ":")) return std::stod(line.substr(name.size() + 1));
    }
    return NAN;
  }

  // The soft open-file limit the child runs with, from /proc/<pid>/limits.
  std::string descriptor_limit() const {
    std::ifstream limits("/proc/" + std::to_string(pid_) + "/limits");
    std::string line;
    while (std::getline(limits, line)) {
      if (line.starts_with("Max open files")) {
        std::istringstream fields(line.substr(std::string("Max open files").size()));
        std::string soft;
        fields >> soft;
        return soft;
      }
    }
    return "?";
  }

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

// The highest thread count of a server, sampled every 100 ms while this lives.
class ThreadPeak {
 public:
  explicit ThreadPeak(const ServerProcess& process)
      : thread_([this, &process](std::stop_token stop) {
          while (!stop.stop_requested()) {
            const double threads = process.status_field("Threads");
            if (!std::isnan(threads) && threads > peak_.load()) peak_.store(threads);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
          }
        }) {}
  double peak() const { return peak_.load(); }

 private:
  std::atomic<double> peak_{0};
  std::jthread thread_;  // last: stops before peak_ goes
};

// N vehicles on one thread: HEARTBEAT at 1 Hz, GLOBAL_POSITION_INT at 5 Hz with a new position
// every time (its change number is in the latitude), COMMAND_ACK ACCEPTED for every command, and
// the AUTOPILOT_VERSION and HOME_POSITION a ground station asks for, as an autopilot answers them.
class VehicleFleet {
 public:
  // Binds every vehicle's socket first, so that no port picked for the server afterwards can
  // clash with one of them.
  VehicleFleet(std::size_t count, Clock::duration position_period)
      : position_period_(position_period),
        epoll_(::epoll_create1(EPOLL_CLOEXEC)),
        changes_(count * kChangeWindow) {
    for (std::size_t i = 0; i < count; ++i) {
      Vehicle vehicle{Fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)), {}, {}, {}, 0, 0, {}};
      sockaddr_in local{};
      local.sin_family = AF_INET;
      local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::bind(vehicle.socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
        throw std::runtime_error("cannot bind a vehicle socket");
      }
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u64 = i;
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, vehicle.socket.get(), &event);
      vehicles_.push_back(std::move(vehicle));
    }
  }

  // Starts sending, vehicle i to the server's port i.
  void start(const std::vector<int>& server_ports) {
    std::mt19937 random(7);
    for (std::size_t i = 0; i < vehicles_.size(); ++i) {
      Vehicle& vehicle = vehicles_[i];
      vehicle.server.sin_family = AF_INET;
      vehicle.server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      vehicle.server.sin_port = htons(static_cast<std::uint16_t>(server_ports.at(i)));
      const auto offset = std::chrono::milliseconds(random() % 200);
      vehicle.next_position = Clock::now() + offset;
      vehicle.next_heartbeat = Clock::now() + offset;
    }
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  // Frames sent to the server so far.
  std::uint64_t frames_sent() const { return sent_.load(std::memory_order_relaxed); }

  // When the ward's position change number `change` was sent.
  Clock::time_point change_time(std::size_t ward, std::uint32_t change) const {
    return Clock::time_point(Clock::duration(changes_[ward * kChangeWindow + change % kChangeWindow].load()));
  }

 private:
  struct Vehicle {
    Fd socket;
    sockaddr_in server;
    Clock::time_point next_position;
    Clock::time_point next_heartbeat;
    std::uint32_t change;
    std::uint8_t sequence;
    codec::FrameParser parser;
  };

  static std::uint8_t system_id_of(std::size_t index) {
    return static_cast<std::uint8_t>(index % kSystemIds + 1);
  }

  template <typename Msg>
  void send(Vehicle& vehicle, std::uint8_t system_id, const Msg& message) {
    codec::FrameBuffer buffer;
    const std::size_t length =
        codec::write_frame(message, {vehicle.sequence++, system_id, 1}, buffer);
    ::sendto(vehicle.socket.get(), buffer.data(), length, 0,
             reinterpret_cast<const sockaddr*>(&vehicle.server), sizeof(vehicle.server));
    sent_.fetch_add(1, std::memory_order_relaxed);
  }

  void send_due(std::size_t index, Clock::time_point now) {
    Vehicle& vehicle = vehicles_[index];
    const std::uint8_t system_id = system_id_of(index);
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
      changes_[index * kChangeWindow + change % kChangeWindow].store(Clock::now().time_since_epoch().count());
      msg::GlobalPositionInt position;
      position.lat = kBaseLatE7 + static_cast<std::int32_t>(change);
      position.lon = kBaseLonE7 + static_cast<std::int32_t>(index);
      position.alt = 500000;
      position.relative_alt = 10000;
      send(vehicle, system_id, position);
      vehicle.next_position += position_period_;
    }
  }

  void answer_commands(std::size_t index, std::vector<std::uint8_t>& datagram) {
    Vehicle& vehicle = vehicles_[index];
    for (;;) {
      const ssize_t received = ::recv(vehicle.socket.get(), datagram.data(), datagram.size(), 0);
      if (received <= 0) return;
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
        send(vehicle, system_id_of(index), ack);
        if (command.command == kRequestMessage && command.param1 == msg::AutopilotVersion::kId) {
          msg::AutopilotVersion version;
          version.flight_sw_version = (1U << 24) | (14U << 16) | (3U << 8);
          version.capabilities = 0x4 | 0x8 | 0x2000;  // MISSION_INT, COMMAND_INT, MAVLINK2
          send(vehicle, system_id_of(index), version);
        } else if (command.command == kRequestMessage && command.param1 == msg::HomePosition::kId) {
          msg::HomePosition home;
          home.latitude = kBaseLatE7;
          home.longitude = kBaseLonE7 + static_cast<std::int32_t>(index);
          home.altitude = 488000;
          send(vehicle, system_id_of(index), home);
        }
      }
    }
  }

  void run(std::stop_token stop) {
    std::vector<std::uint8_t> datagram(2048);
    std::vector<epoll_event> events(256);
    while (!stop.stop_requested()) {
      const auto now = Clock::now();
      for (std::size_t i = 0; i < vehicles_.size(); ++i) send_due(i, now);
      const int ready = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 1);
      for (int e = 0; e < ready; ++e) {
        answer_commands(events[static_cast<std::size_t>(e)].data.u64, datagram);
      }
    }
  }

  const Clock::duration position_period_;
  Fd epoll_;
  std::vector<Vehicle> vehicles_;
  std::vector<std::atomic<Clock::rep>> changes_;  // [ward * kChangeWindow + change % kChangeWindow]
  std::atomic<std::uint64_t> sent_{0};
  std::jthread thread_;  // last: stops before the vehicles go
};

// What one client saw; each client has its own, so counting costs no shared cache line.
struct alignas(64) ClientTally {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> ward_states{0};
};

// What the clients saw.
struct Tally {
  std::atomic<bool> measuring{false};
  std::vector<ClientTally> clients;
  // As the first client sees them: wards shown connected in their latest WardState, and how
  // often one shown connected was then shown not connected.
  std::atomic<std::size_t> connected_now{0};
  std::atomic<std::uint64_t> link_drops{0};
  std::mutex mutex;
  std::vector<double> latencies_ms;
  explicit Tally(std::size_t client_count) : clients(client_count) {}
};

// One websocket client reading until the server goes away.
void read_client(int port, std::size_t wards, const VehicleFleet& fleet, Tally& tally,
                 ClientTally& mine, bool counts_links) {
  namespace beast = boost::beast;
  boost::asio::io_context io;
  boost::asio::ip::tcp::resolver resolver(io);
  beast::websocket::stream<boost::asio::ip::tcp::socket> socket(io);
  boost::asio::connect(socket.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
  socket.handshake("127.0.0.1", "/");
  std::vector<std::uint32_t> last_change(wards, 0);
  std::vector<bool> link_up(wards, false);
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
    const bool measuring = tally.measuring.load(std::memory_order_relaxed);
    if (measuring) mine.frames.fetch_add(1, std::memory_order_relaxed);
    if (!envelope.has_ward_state()) continue;
    const auto& state = envelope.ward_state();
    const std::size_t ward = static_cast<std::size_t>(std::stoul(state.ward_id().substr(6)));
    if (ward >= wards) continue;
    if (counts_links && link_up[ward] != state.connected()) {
      link_up[ward] = state.connected();
      if (state.connected()) {
        tally.connected_now.fetch_add(1);
      } else {
        tally.connected_now.fetch_sub(1);
        tally.link_drops.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (std::isnan(state.position().latitude_deg())) continue;
    if (!measuring) continue;
    mine.ward_states.fetch_add(1, std::memory_order_relaxed);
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

// IntakeFloorWithHeartbeats: the floor that also sends each vehicle a heartbeat a second.
enum class Server { Gateway, NodePeer, IntakeFloor, IntakeFloorWithHeartbeats };

const char* server_name(Server server) {
  switch (server) {
    case Server::Gateway:
      return "gateway";
    case Server::NodePeer:
      return "node peer";
    case Server::IntakeFloor:
      return "floor";
    case Server::IntakeFloorWithHeartbeats:
      return "floor+hb";
  }
  return "?";
}

const char* log_name(Server server) {
  switch (server) {
    case Server::Gateway:
      return "gateway.log";
    case Server::NodePeer:
      return "peer.log";
    case Server::IntakeFloor:
      return "floor.log";
    case Server::IntakeFloorWithHeartbeats:
      return "floor_heartbeats.log";
  }
  return "server.log";
}

struct Figures {
  double connect_s = NAN;       // from the server's start until a client saw every ward connected
  std::size_t connected = 0;    // wards seen connected within the connect limit
  std::uint64_t link_drops = 0;
  std::string descriptor_limit;
  double seconds = 0;
  double frames_per_s = 0;
  double ward_states_per_s = 0;
  double cpu_share = 0;         // of one core
  double cpu_per_frame_us = NAN;
  double received_per_s = 0;    // frames the vehicles sent the server
  double cpu_per_received_us = NAN;
  double log_lines_per_min = NAN;
  double peak_rss_mib = NAN;
  double peak_threads = NAN;
  double p50_ms = NAN;
  double p99_ms = NAN;
  double max_ms = NAN;
  std::size_t samples = 0;
  std::string failure;          // why the point ended early, with the end of the server's log
};

std::string gateway_binary() {
  const char* other_build = std::getenv("VELTRAXON_BENCH_GATEWAY");
  return other_build != nullptr && *other_build != '\0' ? other_build : VELTRAXON_GATEWAY_BINARY;
}

// Writes the server's configuration, starts it and returns the UDP port of every ward.
std::unique_ptr<ServerProcess> start_server(Server server, const ScratchDir& dir, std::size_t wards,
                                            int ws_port, PortReservation& ports,
                                            std::vector<int>& ward_ports, const CpuPlan& cpus) {
  ward_ports = ward_ports_below_ephemeral(wards);
  if (server == Server::Gateway) {
    const int http_port = ports.take(SOCK_STREAM);
    const int gt06_port = ports.take(SOCK_STREAM);
    dir.write("gateway/config/gateway.yaml",
              "websocket:\n  port: " + std::to_string(ws_port) + "\nherald:\n  http_port: " +
                  std::to_string(http_port) + "\n  gt06_port: " + std::to_string(gt06_port) + "\n");
    std::string yaml = "wards:\n";
    for (std::size_t i = 0; i < wards; ++i) {
      yaml += "  - ward_id: bench-" + std::to_string(i) + "\n    connection_url: udp://127.0.0.1:" +
              std::to_string(ward_ports[i]) + "\n    mavlink_system_id: " +
              std::to_string(i < kSystemIds ? i + 1 : 0) + "\n";
    }
    dir.write("gateway/config/fleet_state.yaml", yaml);
    ports.release();
    return std::make_unique<ServerProcess>(std::vector<std::string>{gateway_binary()}, dir.path(),
                                           log_name(server), cpus.server);
  }
  if (server == Server::IntakeFloor || server == Server::IntakeFloorWithHeartbeats) {
    std::string list;
    for (const int port : ward_ports) list += std::to_string(port) + "\n";
    dir.write("ports.txt", list);
    ports.release();
    std::vector<std::string> argv{VELTRAXON_INTAKE_FLOOR_BINARY, (dir.path() / "ports.txt").string()};
    if (server == Server::IntakeFloorWithHeartbeats) argv.emplace_back("--heartbeats");
    return std::make_unique<ServerProcess>(argv, dir.path(), log_name(server), cpus.server);
  }
  std::string json = "{\"ws_port\": " + std::to_string(ws_port) + ", \"wards\": [";
  for (std::size_t i = 0; i < wards; ++i) {
    json += std::string(i == 0 ? "" : ", ") + "{\"ward_id\": \"bench-" + std::to_string(i) +
            "\", \"port\": " + std::to_string(ward_ports[i]) + "}";
  }
  dir.write("peer.json", json + "]}");
  ports.release();
  return std::make_unique<ServerProcess>(
      std::vector<std::string>{"node", VELTRAXON_SOURCE_DIR "/bench/ward_peer_gateway.mjs",
                               (dir.path() / "peer.json").string()},
      dir.path(), log_name(server), cpus.server);
}

// The last lines of a server's log, to say why it ended.
std::string log_tail(const std::filesystem::path& path) {
  std::ifstream log(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) {
    lines.push_back(std::move(line));
    if (lines.size() > 5) lines.erase(lines.begin());
  }
  std::string tail;
  for (const auto& line : lines) tail += "\n    | " + line;
  return tail;
}

// The lines of a log so far; only those holding `needle` when it is not empty.
std::size_t count_lines(const std::filesystem::path& path, std::string_view needle = {}) {
  std::ifstream log(path);
  std::size_t count = 0;
  for (std::string line; std::getline(log, line);) {
    if (needle.empty() || line.find(needle) != std::string::npos) ++count;
  }
  return count;
}

// One benchmark point: wards, clients, how long it is measured and how often a vehicle moves.
//   FanOut: a vehicle on every ward and `clients` websocket clients, ours against the Node peer.
//   Intake: a vehicle on every ward and no client, ours against the floor program.
//   Silent: wards without vehicles and no client, ours alone: its CPU and its log lines.
struct Point {
  enum class Kind { FanOut, Intake, Silent };
  Kind kind;
  std::size_t wards;
  std::size_t clients;
  int seconds;
  int position_hz;
};

// Without clients nobody sees the wards connect: the server's log tells when it is ready. The
// gateway's count of wards connected (or, without vehicles, its listening line); the others'
// "ready". False when the server ended first.
bool wait_until_ready(Server server, const Point& point, ServerProcess& process,
                      const std::filesystem::path& log_path, Clock::time_point started, Figures& figures) {
  for (;;) {
    if (!process.running()) return false;
    const bool timed_out = Clock::now() - started > kConnectLimit;
    if (server != Server::Gateway) {
      if (count_lines(log_path, "ready") > 0) return true;
    } else if (point.kind == Point::Kind::Silent) {
      // Every ward is restored before the transport listens.
      if (count_lines(log_path, "websocket server listening") > 0) {
        // Past the first discovery time, so that the first round of reports is behind.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        return true;
      }
    } else {
      figures.connected = count_lines(log_path, "ward connected (");
      if (figures.connected >= point.wards) {
        figures.connect_s = std::chrono::duration<double>(Clock::now() - started).count();
        return true;
      }
      if (timed_out) return true;
    }
    if (timed_out && server != Server::Gateway) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

Figures measure(Server server, const Point& point, const CpuPlan& cpus) {
  const auto wards = point.wards;
  const auto clients = point.clients;
  const ScratchDir dir;
  const std::size_t vehicles = point.kind == Point::Kind::Silent ? 0 : wards;
  const int position_hz = std::max(point.position_hz, 1);
  VehicleFleet fleet(vehicles, std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / position_hz);
  PortReservation ports;
  const int ws_port = ports.take(SOCK_STREAM);
  std::vector<int> ward_ports;

  Tally tally(clients);
  Figures figures;
  const auto log_path = dir.path() / log_name(server);
  const auto ended = [&](const std::string& what) {
    figures.failure = what + log_tail(log_path);
    return figures;
  };
  // Declared before the server, so that on a failure the server goes first: its end is what
  // ends the readers.
  std::vector<std::jthread> readers;
  const auto started = Clock::now();
  auto process = start_server(server, dir, wards, ws_port, ports, ward_ports, cpus);
  auto thread_peak = std::make_unique<ThreadPeak>(*process);
  fleet.start(std::vector<int>(ward_ports.begin(), ward_ports.begin() + static_cast<std::ptrdiff_t>(vehicles)));

  if (clients == 0) {
    if (!wait_until_ready(server, point, *process, log_path, started, figures)) {
      return ended(process->running() ? "the server did not get ready" : "the server ended before it was ready");
    }
    figures.descriptor_limit = process->descriptor_limit();
  } else {
    // Clients connect once the websocket server answers.
    for (;;) {
      try {
        boost::asio::io_context io;
        boost::asio::ip::tcp::socket probe(io);
        probe.connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(ws_port)});
        break;
      } catch (const std::exception&) {
        if (!process->running()) return ended("the server ended before it listened");
        if (Clock::now() - started > kListenLimit) return ended("the server did not start listening");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    figures.descriptor_limit = process->descriptor_limit();
    for (std::size_t i = 0; i < clients; ++i) {
      readers.emplace_back([&, i] {
        try {
          read_client(ws_port, wards, fleet, tally, tally.clients[i], i == 0);
        } catch (const std::exception& error) {
          std::fprintf(stderr, "client failed: %s\n", error.what());
        }
      });
    }
    while (tally.connected_now.load() < wards && Clock::now() - started < kConnectLimit) {
      if (!process->running()) {
        return ended(std::to_string(tally.connected_now.load()) + " of " + std::to_string(wards) +
                     " wards connected when the server ended");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    figures.connected = tally.connected_now.load();
    if (figures.connected == wards) {
      figures.connect_s = std::chrono::duration<double>(Clock::now() - started).count();
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));  // settle

  const double cpu_before = process->cpu_seconds();
  const std::uint64_t sent_before = fleet.frames_sent();
  const std::size_t lines_before = count_lines(log_path);
  const auto start = Clock::now();
  tally.measuring.store(true);
  std::this_thread::sleep_for(std::chrono::seconds(point.seconds));
  tally.measuring.store(false);
  figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = process->cpu_seconds() - cpu_before;
  const std::uint64_t received = fleet.frames_sent() - sent_before;
  const std::size_t lines = count_lines(log_path) - lines_before;
  figures.peak_rss_mib = process->status_field("VmHWM") / 1024.0;
  figures.peak_threads = std::max(thread_peak->peak(), process->status_field("Threads"));
  thread_peak.reset();
  std::uint64_t frames = 0;
  std::uint64_t states = 0;
  for (const auto& client : tally.clients) {
    frames += client.frames.load();
    states += client.ward_states.load();
  }
  if (!process->running()) return ended("the server ended while measured");

  // Killing the server ends every client's connection; the readers then hand in their latencies.
  process.reset();
  readers.clear();
  std::vector<double> latencies;
  {
    const std::lock_guard lock(tally.mutex);
    latencies = std::move(tally.latencies_ms);
  }
  figures.link_drops = tally.link_drops.load();
  figures.frames_per_s = static_cast<double>(frames) / figures.seconds;
  figures.ward_states_per_s = static_cast<double>(states) / figures.seconds;
  figures.cpu_share = cpu / figures.seconds;
  if (frames != 0) figures.cpu_per_frame_us = 1e6 * cpu / static_cast<double>(frames);
  figures.received_per_s = static_cast<double>(received) / figures.seconds;
  if (received != 0) figures.cpu_per_received_us = 1e6 * cpu / static_cast<double>(received);
  figures.log_lines_per_min = 60.0 * static_cast<double>(lines) / figures.seconds;
  figures.samples = latencies.size();
  figures.p50_ms = percentile(latencies, 0.5);
  figures.p99_ms = percentile(latencies, 0.99);
  figures.max_ms = percentile(latencies, 1.0);
  return figures;
}

void print(Server server, const Figures& f, const Point& point) {
  const char* name = server_name(server);
  if (!f.failure.empty()) {
    std::printf("  %-9s FAILED: %s\n", name, f.failure.c_str());
    return;
  }
  const std::size_t wards = point.wards;
  if (point.kind == Point::Kind::Silent) {
    std::printf("  %-9s CPU %5.2f %% of a core | log lines %6.0f a minute | peak RSS %6.1f MiB | "
                "peak threads %5.0f | open files %s\n",
                name, 100.0 * f.cpu_share, f.log_lines_per_min, f.peak_rss_mib, f.peak_threads,
                f.descriptor_limit.c_str());
    return;
  }
  if (point.kind == Point::Kind::Intake) {
    if (server == Server::Gateway && f.connected < wards) {
      std::printf("  %-9s only %zu of %zu wards connected after %.0f s\n", name, f.connected, wards,
                  std::chrono::duration<double>(kConnectLimit).count());
    }
    std::printf("  %-9s received %8.0f frames/s | CPU %5.1f %% | %6.2f us/received frame | peak RSS %6.1f MiB | "
                "peak threads %5.0f\n",
                name, f.received_per_s, 100.0 * f.cpu_share, f.cpu_per_received_us, f.peak_rss_mib,
                f.peak_threads);
    return;
  }
  const double expected_states = 5.0 * static_cast<double>(wards * point.clients);
  if (f.connected == wards) {
    std::printf("  %-9s every ward connected after %.2f s", name, f.connect_s);
  } else {
    std::printf("  %-9s only %zu of %zu wards connected after %.0f s", name, f.connected, wards,
                std::chrono::duration<double>(kConnectLimit).count());
  }
  std::printf(" | link drops %llu | open files %s\n", static_cast<unsigned long long>(f.link_drops),
              f.descriptor_limit.c_str());
  std::printf("  %-9s frames %8.0f /s, WardStates %5.1f %% of 5 Hz | CPU %5.1f %% | %6.2f us/frame | "
              "peak RSS %6.1f MiB | peak threads %5.0f | latency p50 %4.0f p99 %4.0f max %4.0f ms "
              "(%zu samples)\n",
              "", f.frames_per_s, 100.0 * f.ward_states_per_s / expected_states, 100.0 * f.cpu_share,
              f.cpu_per_frame_us, f.peak_rss_mib, f.peak_threads, f.p50_ms, f.p99_ms, f.max_ms, f.samples);
}

bool node_peer_available() {
  return std::filesystem::exists(std::filesystem::path(VELTRAXON_SOURCE_DIR) / "tests/node_modules/ws") &&
         std::system("node --version > /dev/null 2>&1") == 0;
}

// The ratios of one round, ours over the other server's, by name; kept over the rounds.
class RatioSeries {
 public:
  void add(const std::string& name, double value) {
    for (auto& [series, values] : series_) {
      if (series == name) {
        values.push_back(value);
        return;
      }
    }
    series_.push_back({name, {value}});
  }

  // "CPU per frame 0.18x (0.17x-0.20x)": the median of the rounds and their range.
  void print_summary(const char* over, std::size_t rounds) {
    std::printf("  ours/%s over %zu rounds, median (min-max):", over, rounds);
    const char* separator = " ";
    for (auto& [name, values] : series_) {
      std::sort(values.begin(), values.end());
      std::printf("%s%s %.2fx (%.2fx-%.2fx)", separator, name.c_str(), values[values.size() / 2], values.front(),
                  values.back());
      separator = " | ";
    }
    std::printf("\n");
  }

 private:
  std::vector<std::pair<std::string, std::vector<double>>> series_;
};

void run_point(const Point& point, const CpuPlan& cpus, bool with_peer, std::size_t rounds) {
  const auto [kind, wards, clients, seconds, position_hz] = point;
  switch (kind) {
    case Point::Kind::FanOut:
      std::printf("ward fan-out: %zu wards x %zu websocket clients, positions at %d Hz, %d s measured each\n",
                  wards, clients, position_hz, seconds);
      break;
    case Point::Kind::Intake:
      std::printf("intake: %zu vehicles, no client, positions at %d Hz, %d s measured each, against the floor "
                  "program\n",
                  wards, position_hz, seconds);
      break;
    case Point::Kind::Silent:
      std::printf("silent wards: %zu wards without vehicles, no client, %d s measured\n", wards, seconds);
      break;
  }
  std::fflush(stdout);
  const Server other = kind == Point::Kind::Intake ? Server::IntakeFloor : Server::NodePeer;
  const bool compared = kind != Point::Kind::Silent && (other != Server::NodePeer || with_peer);
  RatioSeries ratios;
  std::size_t compared_rounds = 0;
  for (std::size_t round = 0; round < rounds; ++round) {
    if (rounds > 1) std::printf(" round %zu\n", round + 1);
    // Every other round the other server goes first, so that neither gains from its place.
    const bool other_first = compared && round % 2 == 1;
    Figures theirs;
    if (other_first) {
      theirs = measure(other, point, cpus);
      print(other, theirs, point);
      std::fflush(stdout);
    }
    const Figures ours = measure(Server::Gateway, point, cpus);
    print(Server::Gateway, ours, point);
    std::fflush(stdout);
    if (!compared) {
      if (kind != Point::Kind::Silent) {
        std::printf("  node peer: skipped (needs node and tests/node_modules: cd tests && npm ci)\n");
      }
      continue;
    }
    if (!other_first) {
      theirs = measure(other, point, cpus);
      print(other, theirs, point);
    }
    // The second floor, after the first: it explains the ratio, the first one is the figure.
    Figures with_heartbeats;
    if (kind == Point::Kind::Intake) {
      with_heartbeats = measure(Server::IntakeFloorWithHeartbeats, point, cpus);
      print(Server::IntakeFloorWithHeartbeats, with_heartbeats, point);
    }
    if (!ours.failure.empty() || !theirs.failure.empty() || !with_heartbeats.failure.empty()) continue;
    ++compared_rounds;
    if (kind == Point::Kind::Intake) {
      const double per_frame = ours.cpu_per_received_us / theirs.cpu_per_received_us;
      const double per_frame_heartbeats = ours.cpu_per_received_us / with_heartbeats.cpu_per_received_us;
      std::printf("  ours/floor: CPU per received frame %.2fx | RSS %.2fx | against the floor sending "
                  "heartbeats too: %.2fx\n",
                  per_frame, ours.peak_rss_mib / theirs.peak_rss_mib, per_frame_heartbeats);
      ratios.add("CPU per received frame", per_frame);
      ratios.add("against the floor sending heartbeats too", per_frame_heartbeats);
    } else {
      char connect_ratio[64];
      if (ours.connected == wards && theirs.connected == wards) {
        std::snprintf(connect_ratio, sizeof(connect_ratio), "%.2fx", ours.connect_s / theirs.connect_s);
      } else {
        std::snprintf(connect_ratio, sizeof(connect_ratio), "n/a (%zu / %zu wards)", ours.connected,
                      theirs.connected);
      }
      std::printf("  ours/peer: all connected %s | CPU per frame %.2fx | RSS %.2fx | threads %.2fx | p99 %.2fx\n",
                  connect_ratio, ours.cpu_per_frame_us / theirs.cpu_per_frame_us,
                  ours.peak_rss_mib / theirs.peak_rss_mib, ours.peak_threads / theirs.peak_threads,
                  ours.p99_ms / theirs.p99_ms);
      ratios.add("CPU per frame", ours.cpu_per_frame_us / theirs.cpu_per_frame_us);
      ratios.add("RSS", ours.peak_rss_mib / theirs.peak_rss_mib);
    }
    std::fflush(stdout);
  }
  if (compared_rounds > 1) {
    ratios.print_summary(kind == Point::Kind::Intake ? "floor" : "peer", compared_rounds);
    std::fflush(stdout);
  }
}

// A ward is a socket in the driver and one in the server: the soft open-file limit is raised to
// the hard one here, and the servers, started from this process, inherit it.
// Moves the benchmark and the servers it starts into a network namespace of their own when it
// may (as root): on a shared machine other programs' sockets would otherwise take ports between
// the moment the ward ports are picked and a server's bind. Returns what it did, for the header.
std::string own_network_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return "shared network namespace";
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq loopback{};
  std::snprintf(loopback.ifr_name, sizeof loopback.ifr_name, "lo");
  const bool up = probe >= 0 && ::ioctl(probe, SIOCGIFFLAGS, &loopback) == 0 &&
                  (loopback.ifr_flags |= IFF_UP, ::ioctl(probe, SIOCSIFFLAGS, &loopback) == 0);
  if (probe >= 0) ::close(probe);
  if (!up) throw std::runtime_error("the loopback interface of a new network namespace did not come up");
  return "network namespace of its own";
}

void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

std::string read_setting(const char* path) {
  std::ifstream file(path);
  std::string value;
  return file >> value ? value : "?";
}

// What bounds the number of wards on this machine besides CPU and memory.
void print_machine_limits() {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  rlimit processes{};
  ::getrlimit(RLIMIT_NPROC, &processes);
  const auto limit_text = [](rlim_t value) {
    return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
  };
  std::printf("machine: %ld CPUs | kernel.pid_max %s | kernel.threads-max %s | vm.max_map_count %s | "
              "open files %s (hard %s) | user processes %s\n",
              ::sysconf(_SC_NPROCESSORS_ONLN), read_setting("/proc/sys/kernel/pid_max").c_str(),
              read_setting("/proc/sys/kernel/threads-max").c_str(),
              read_setting("/proc/sys/vm/max_map_count").c_str(), limit_text(files.rlim_cur).c_str(),
              limit_text(files.rlim_max).c_str(), limit_text(processes.rlim_cur).c_str());
}

}  // namespace

// VELTRAXON_BENCH_ROUNDS=N measures each point N times, the other server first in every other
// round, and ends each point with the median and range of its ratios.
std::size_t rounds_asked() {
  const char* text = std::getenv("VELTRAXON_BENCH_ROUNDS");
  return text != nullptr && *text != '\0' ? std::clamp<std::size_t>(std::stoul(text), 1, 50) : 1;
}

int main(int argc, char** argv) {
  try {
    const std::string network = own_network_namespace();
    raise_descriptor_limit();
    print_machine_limits();
    const CpuPlan cpus = CpuPlan::make();
    // Every thread of the driver starts from this one and keeps its CPUs.
    if (cpus.driver) ::sched_setaffinity(0, sizeof(*cpus.driver), &*cpus.driver);
    std::printf("ward fan-out: %s; %s; gateway %s\n", cpus.text.c_str(), network.c_str(),
                gateway_binary().c_str());
    const bool with_peer = node_peer_available();
    const std::size_t rounds = rounds_asked();
    const auto arg = [&](int index, int otherwise) { return argc > index ? std::stoi(argv[index]) : otherwise; };
    if (argc > 2 && std::string(argv[1]) == "intake") {
      run_point({Point::Kind::Intake, std::stoul(argv[2]), 0, arg(3, 10), std::clamp(arg(4, 1), 1, 50)}, cpus,
                with_peer, rounds);
      return 0;
    }
    if (argc > 2 && std::string(argv[1]) == "silent") {
      run_point({Point::Kind::Silent, std::stoul(argv[2]), 0, arg(3, 60), 0}, cpus, with_peer, rounds);
      return 0;
    }
    if (argc > 2) {
      run_point({Point::Kind::FanOut, std::stoul(argv[1]), std::stoul(argv[2]), arg(3, 10),
                 std::clamp(arg(4, 5), 1, 50)},
                cpus, with_peer, rounds);
      return 0;
    }
    std::printf("targets: every ward connected no later than the peer and no link drop; at most 64 "
                "threads at 5000 wards; CPU per frame at most 0.2x the peer's at 5000x1, 0.26x at "
                "1000x1 and 0.08x at 100x20; RSS at most 0.35x the peer's at 5000 wards, 0.5x at "
                "10000 and elsewhere; at least 95 %% of the WardStates; p99 on the 200 ms tick floor; "
                "intake at most 2x the floor's CPU per received frame; 5000 silent wards at most 2 %% "
                "of a core and under 200 log lines a minute\n");
    using Kind = Point::Kind;
    for (const Point& point : {Point{Kind::FanOut, 100, 20, 10, 5}, Point{Kind::FanOut, 1000, 1, 10, 5},
                               Point{Kind::FanOut, 1000, 20, 10, 5}, Point{Kind::FanOut, 5000, 1, 10, 1},
                               Point{Kind::FanOut, 10000, 1, 10, 1}, Point{Kind::Intake, 5000, 0, 10, 1},
                               Point{Kind::Silent, 5000, 0, 60, 0}}) {
      run_point(point, cpus, with_peer, rounds);
    }
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_ward_fanout: %s\n", error.what());
    return 1;
  }
}
