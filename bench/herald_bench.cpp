// Herald ingest under load, with the gateway side in a child process pinned to two CPUs (as on the
// smallest supported machine) and the load generator in this process on the other CPUs:
//  1. POST /herald with binary reports over 8 keep-alive connections, first to a bare cpp-httplib
//     server that only takes the body in, then to the Herald listener: reports accepted per second,
//     latency percentiles and the Herald listener's rate as a share of the bare server's.
//  2. 64 connections trickling header bytes and 16 idle ones against a sender posting on fresh
//     connections: that sender's latency.
//  3. 1,000 keep-alive connections each posting a report every 3 s, while another sender posts on
//     fresh connections: that sender's latency, against the same sender's on an idle listener, and
//     the listener's threads.
//  4. 5,000 GT06 trackers, each sending a location every 10 s: CPU time of the gateway side per fix
//     and per second, resident memory per tracker, and its threads with and without the trackers.
//  5. 128 GT06 trackers, each sending a location every 100 ms (1,280 fixes per second): CPU time
//     of the gateway side per fix, share of one core, and resident memory.
// Frames go to a transport that only counts them, so websocket fan-out is not part of the figures.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <spdlog/spdlog.h>

#include "herald/gt06_parser.h"
#include "herald/gt06_tcp_server.h"
#include "herald/herald_http_server.h"
#include "herald/herald_ward_manager.h"
#include "transport/transport.h"
#include "wards/ward_dispatcher.h"

namespace {

using namespace std::chrono_literals;
using veltraxon::gateway::Gt06Parser;
using veltraxon::gateway::Gt06TcpServer;
using veltraxon::gateway::HeraldHttpServer;
using veltraxon::gateway::HeraldWardManager;
using veltraxon::gateway::HttpConnectionLimits;
using veltraxon::gateway::Transport;
using veltraxon::gateway::WardDispatcher;
using Clock = std::chrono::steady_clock;

class CountingTransport final : public Transport {
 public:
  void start() override {}
  void stop() override {}
  bool is_running() const override { return true; }
  void send(ClientId, const Frame&) override { frames_.fetch_add(1, std::memory_order_relaxed); }
  void broadcast(const Frame&) override { frames_.fetch_add(1, std::memory_order_relaxed); }
  void disconnect(ClientId) override {}
  ClientRole role(ClientId) const override { return ClientRole::Operator; }
  void on_receive(ReceiveCallback) override {}
  void on_connect(ConnectCallback) override {}
  void on_disconnect(DisconnectCallback) override {}

 private:
  std::atomic<std::uint64_t> frames_{0};
};

class NoMavlinkWards final : public WardDispatcher {
 public:
  void dispatch_command(const veltraxon::v1::Command&) override {}
  std::optional<std::string> dispatch_mission_upload_and_start(const veltraxon::v1::Mission&) override {
    return std::nullopt;
  }
  bool has_ward(const std::string&) const override { return false; }
};

std::vector<int> online_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
    }
  }
  return cpus;
}

void pin_to(const std::vector<int>& cpus) {
  if (cpus.empty()) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int cpu : cpus) CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// CPU seconds (user + system) and resident kilobytes of a process.
struct ProcessUsage {
  double cpu_seconds = 0;
  long rss_kb = 0;
  long threads = 0;
};

ProcessUsage usage_of(pid_t pid) {
  ProcessUsage usage;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // Fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::vector<std::string> values;
  for (std::string value; fields >> value;) values.push_back(value);
  if (values.size() > 13) {
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    usage.cpu_seconds = (std::stod(values[11]) + std::stod(values[12])) / ticks;
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) usage.rss_kb = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) usage.threads = std::stol(line.substr(8));
  }
  return usage;
}

// Runs serve(port_pipe) in a child pinned to the given CPUs; returns the child's pid and port.
std::pair<pid_t, int> spawn_server(const std::vector<int>& cpus,
                                   const std::function<void(int write_fd)>& serve) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, 0};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    pin_to(cpus);
    spdlog::set_level(spdlog::level::warn);
    serve(fds[1]);
    ::_exit(0);
  }
  ::close(fds[1]);
  int port = 0;
  if (::read(fds[0], &port, sizeof port) != sizeof port) port = 0;
  ::close(fds[0]);
  return {pid, port};
}

// Raises this process's open-file limit (and its children's) to the hard limit.
void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Descriptors a process may still open, less a margin for everything else.
std::size_t open_file_room() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1'000'000;
  return limit.rlim_cur > 256 ? static_cast<std::size_t>(limit.rlim_cur) - 256 : 0;
}

// A TCP connection to the loopback port, or -1.
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (fd >= 0) {
      ::close(fd);
    }
    return -1;
  }
  return fd;
}

void report_port_and_wait(int write_fd, int port) {
  if (::write(write_fd, &port, sizeof port) != sizeof port) ::_exit(1);
  ::close(write_fd);
  for (;;) ::pause();  // until the parent kills us
}

void stop_child(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  return values[index];
}

std::vector<std::string> report_bodies() {
  constexpr int kEntities = 200;
  std::vector<std::string> bodies;
  for (int i = 0; i < kEntities; ++i) {
    herald::v0::Herald report;
    report.set_entity_id("bench-" + std::to_string(i));
    report.set_entity_class(herald::v0::ENTITY_CLASS_GENERIC_TRACKER);
    report.set_timestamp_ms(1710074096000ULL);
    report.mutable_position()->set_latitude_deg(48.1 + i * 1e-4);
    report.mutable_position()->set_longitude_deg(11.5);
    report.mutable_gps()->set_num_satellites(9);
    report.set_health_ok(true);
    report.add_tags("bench");
    bodies.push_back(report.SerializeAsString());
  }
  return bodies;
}

// The Herald listener, or a bare cpp-httplib server that only takes the body in, in a child.
std::pair<pid_t, int> spawn_http_server(const std::vector<int>& cpus, bool bare) {
  return spawn_server(cpus, [bare](int write_fd) {
    if (bare) {
      httplib::Server server;
      // The same number of requests per connection as the Herald listener, so that both are
      // measured over the same kept-alive connections.
      server.set_keep_alive_max_count(HttpConnectionLimits{}.max_requests_per_connection);
      server.Post("/herald", [](const httplib::Request&, httplib::Response& response) { response.status = 200; });
      const int port = server.bind_to_any_port("127.0.0.1");
      std::thread listener([&server] { server.listen_after_bind(); });
      report_port_and_wait(write_fd, port);
    }
    CountingTransport transport;
    NoMavlinkWards wards;
    HeraldWardManager herald(transport, wards);
    HeraldHttpServer server(herald, "127.0.0.1", 0, {});
    server.start();
    while (!server.is_listening()) std::this_thread::sleep_for(1ms);
    report_port_and_wait(write_fd, server.port());
  });
}

struct HttpRun {
  double seconds = 0;
  double accepted = 0;
  int failed = 0;
  std::vector<double> latencies_ms;
  std::vector<double> connect_latencies_ms;  // of each connection's first request, the connect in it
  double cpu_seconds = 0;
  long rss_kb = 0;
};

// Binary reports over keep-alive connections from several client threads for a while.
HttpRun load_http(pid_t pid, int port, const std::vector<std::string>& bodies) {
  constexpr int kConnections = 8;
  constexpr auto kDuration = 3s;
  const auto before = usage_of(pid);
  std::atomic<bool> go{false};
  std::vector<std::vector<double>> latencies(kConnections);
  std::vector<double> first_latencies(kConnections, 0.0);
  std::vector<int> failures(kConnections, 0);
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      std::size_t next = static_cast<std::size_t>(c);
      while (!go) std::this_thread::yield();
      while (Clock::now() - start < kDuration) {
        const auto sent = Clock::now();
        const auto result = client.Post("/herald", bodies[next % bodies.size()], "application/x-protobuf");
        const auto took = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        if (result && result->status == 200) {
          if (first_latencies[c] == 0.0) {
            first_latencies[c] = took;
          } else {
            latencies[c].push_back(took);
          }
        } else {
          ++failures[c];
        }
        next += kConnections;
      }
    });
  }
  go = true;
  for (auto& client : clients) client.join();
  HttpRun run;
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const auto after = usage_of(pid);
  run.cpu_seconds = after.cpu_seconds - before.cpu_seconds;
  run.rss_kb = after.rss_kb;
  for (int c = 0; c < kConnections; ++c) {
    run.latencies_ms.insert(run.latencies_ms.end(), latencies[c].begin(), latencies[c].end());
    run.connect_latencies_ms.push_back(first_latencies[c]);
    run.failed += failures[c];
  }
  run.accepted = static_cast<double>(run.latencies_ms.size() + run.connect_latencies_ms.size());
  return run;
}

void bench_http(const std::vector<int>& server_cpus, const std::vector<int>& client_cpus) {
  const auto bodies = report_bodies();
  pin_to(client_cpus);
  // Taken in turns, so that a change in the machine's other load falls on both alike.
  constexpr int kRounds = 3;
  HttpRun runs[2];
  for (int round = 0; round < kRounds; ++round) {
    for (const bool bare : {true, false}) {
      const auto [pid, port] = spawn_http_server(server_cpus, bare);
      if (pid <= 0 || port == 0) {
        std::printf("herald http: could not start the %s server\n", bare ? "bare" : "Herald");
        return;
      }
      const HttpRun run = load_http(pid, port, bodies);
      stop_child(pid);
      auto& total = runs[bare ? 0 : 1];
      total.seconds += run.seconds;
      total.accepted += run.accepted;
      total.failed += run.failed;
      total.cpu_seconds += run.cpu_seconds;
      total.rss_kb = std::max(total.rss_kb, run.rss_kb);
      total.latencies_ms.insert(total.latencies_ms.end(), run.latencies_ms.begin(), run.latencies_ms.end());
      total.connect_latencies_ms.insert(total.connect_latencies_ms.end(), run.connect_latencies_ms.begin(),
                                        run.connect_latencies_ms.end());
    }
  }
  for (const bool bare : {true, false}) {
    auto& run = runs[bare ? 0 : 1];
    const char* name = bare ? "bare cpp-httplib" : "herald http";
    std::printf("%s: 8 keep-alive connections, 3 rounds, %.1f s: %.0f reports/s accepted, %d failed\n", name,
                run.seconds, run.accepted / run.seconds, run.failed);
    const auto slow = std::count_if(run.latencies_ms.begin(), run.latencies_ms.end(),
                                    [](double ms) { return ms > 50.0; });
    std::printf("%s: latency p50 %.3f ms, p99 %.3f ms, max %.3f ms, %ld slower than 50 ms; "
                "first request with the connect: max %.3f ms\n",
                name, percentile(run.latencies_ms, 0.50), percentile(run.latencies_ms, 0.99),
                percentile(run.latencies_ms, 1.0), static_cast<long>(slow),
                percentile(run.connect_latencies_ms, 1.0));
    std::printf("%s: server side %.2f CPU s (%.0f%% of its 2 CPUs), %.1f us CPU per report, RSS %ld KiB\n",
                name, run.cpu_seconds, 100.0 * run.cpu_seconds / run.seconds / 2.0,
                1e6 * run.cpu_seconds / std::max(1.0, run.accepted), run.rss_kb);
  }
  const double ratio = (runs[1].accepted / runs[1].seconds) / (runs[0].accepted / runs[0].seconds);
  std::printf("herald http: %.0f%% of the bare server's rate (target >= 90%%), slowest request %.1f ms "
              "(target < 50 ms)\n",
              100.0 * ratio, percentile(runs[1].latencies_ms, 1.0));
}

// Slow peers against a well-behaved sender: 64 connections trickle a header byte every 200 ms and
// 16 more sit idle, while one client posts reports one after another on fresh connections.
void bench_slow_peers(const std::vector<int>& server_cpus, const std::vector<int>& client_cpus) {
  constexpr int kTricklers = 64;
  constexpr int kIdle = 16;
  constexpr int kPosts = 50;
  const auto bodies = report_bodies();
  const auto [pid, port] = spawn_http_server(server_cpus, false);
  if (pid <= 0 || port == 0) {
    std::printf("slow peers: could not start the listener\n");
    return;
  }
  pin_to(client_cpus);
  std::vector<int> sockets;
  for (int i = 0; i < kTricklers + kIdle; ++i) {
    const int fd = connect_loopback(port);
    if (fd < 0) {
      continue;
    }
    sockets.push_back(fd);
  }
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    const std::string header = "POST /herald HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    for (std::size_t at = 0; trickling; ++at) {
      const char byte = header[std::min(at, header.size() - 1)];
      for (int i = 0; i < kTricklers && i < static_cast<int>(sockets.size()); ++i) {
        ::send(sockets[static_cast<std::size_t>(i)], &byte, 1, MSG_NOSIGNAL);
      }
      std::this_thread::sleep_for(200ms);
    }
  });
  std::this_thread::sleep_for(500ms);  // every slow peer holds its connection
  std::vector<double> latencies;
  int failed = 0;
  for (int i = 0; i < kPosts; ++i) {
    const auto sent = Clock::now();
    httplib::Client client("127.0.0.1", port);
    client.set_tcp_nodelay(true);
    client.set_read_timeout(30s);
    const auto result = client.Post("/herald", bodies[static_cast<std::size_t>(i) % bodies.size()],
                                    "application/x-protobuf");
    latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    if (!result || result->status != 200) ++failed;
    std::this_thread::sleep_for(50ms);
  }
  trickling = false;
  trickle.join();
  for (const int fd : sockets) ::close(fd);
  stop_child(pid);
  std::printf("slow peers: %d trickling and %d idle connections; %d POSTs on fresh connections: p50 %.2f ms, "
              "max %.2f ms (target < 1000 ms), %d failed\n",
              kTricklers, kIdle, kPosts, percentile(latencies, 0.5), percentile(latencies, 1.0), failed);
}

std::vector<std::uint8_t> frame(std::uint8_t protocol, const std::vector<std::uint8_t>& content,
                                std::uint16_t serial) {
  const std::size_t length = content.size() + 5;
  std::vector<std::uint8_t> bytes(length + 5);
  bytes[0] = bytes[1] = 0x78;
  bytes[2] = static_cast<std::uint8_t>(length);
  bytes[3] = protocol;
  std::copy(content.begin(), content.end(), bytes.begin() + 4);
  bytes[length - 1] = static_cast<std::uint8_t>(serial >> 8);
  bytes[length] = static_cast<std::uint8_t>(serial);
  const auto crc = Gt06Parser::crc16_x25(std::span<const std::uint8_t>(bytes).subspan(2, length - 1));
  bytes[length + 1] = static_cast<std::uint8_t>(crc >> 8);
  bytes[length + 2] = static_cast<std::uint8_t>(crc);
  bytes[length + 3] = 0x0D;
  bytes[length + 4] = 0x0A;
  return bytes;
}

// A GT06 listener in a child process; its pid and port.
std::pair<pid_t, int> spawn_gt06_server(const std::vector<int>& cpus) {
  return spawn_server(cpus, [](int write_fd) {
    CountingTransport transport;
    NoMavlinkWards wards;
    HeraldWardManager herald(transport, wards);
    Gt06TcpServer server(herald, "127.0.0.1", 0);
    server.start();
    report_port_and_wait(write_fd, server.port());
  });
}

// Logged-in trackers, IMEI 86 0000 00tt tttt for tracker t; fewer when connections fail.
std::vector<int> connect_trackers(int port, int count) {
  std::vector<int> sockets;
  for (int t = 0; t < count; ++t) {
    const int fd = connect_loopback(port);
    if (fd < 0) {
      std::printf("gt06: tracker %d could not connect\n", t);
      break;
    }
    const int yes = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    const auto bcd = [](int n) { return static_cast<std::uint8_t>(((n / 10) << 4) | (n % 10)); };
    const std::vector<std::uint8_t> imei{0x08, 0x60, 0x00, 0x00, 0x00, bcd(t / 10000), bcd(t / 100 % 100), bcd(t % 100)};
    const auto login = frame(0x01, imei, 1);
    std::uint8_t ack[10];
    if (::send(fd, login.data(), login.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(login.size()) ||
        ::recv(fd, ack, sizeof ack, MSG_WAITALL) != sizeof ack) {
      std::printf("gt06: tracker %d was not acknowledged\n", t);
      ::close(fd);
      break;
    }
    sockets.push_back(fd);
  }
  return sockets;
}

struct Gt06Run {
  std::size_t trackers = 0;
  std::uint64_t fixes = 0;
  double seconds = 0;
  ProcessUsage before;    // listening, no tracker
  ProcessUsage measured;  // CPU over the window; RSS and threads at its end
};

// count trackers, each sending a fix every interval, spread evenly; measured after a warm-up.
Gt06Run load_gt06(const std::vector<int>& server_cpus, const std::vector<int>& client_cpus, int count,
                  std::chrono::milliseconds interval, std::chrono::seconds warm_up,
                  std::chrono::seconds duration) {
  Gt06Run run;
  const auto [pid, port] = spawn_gt06_server(server_cpus);
  if (pid <= 0 || port == 0) {
    std::printf("gt06: could not start the listener\n");
    return run;
  }
  pin_to(client_cpus);
  run.before = usage_of(pid);
  const std::vector<int> sockets = connect_trackers(port, count);
  run.trackers = sockets.size();

  std::vector<std::uint8_t> content{24, 3, 10, 12, 34, 56, 0xC9, 0x19, 0x02, 0x6B, 0x3F, 0x3E,
                                    0x0C, 0x38, 0x4B, 0x20, 0x00, 0x14, 0x00};
  std::uint16_t serial = 2;
  ProcessUsage start;
  Clock::time_point window_start;
  bool measuring = false;
  const auto begin = Clock::now();
  auto next_round = begin;
  while (!sockets.empty() && next_round - begin < warm_up + duration) {
    for (std::size_t t = 0; t < sockets.size(); ++t) {
      if (!measuring && Clock::now() - begin >= warm_up) {
        measuring = true;
        start = usage_of(pid);
        window_start = Clock::now();
        run.fixes = 0;
      }
      std::this_thread::sleep_until(next_round + interval * static_cast<long>(t) / static_cast<long>(sockets.size()));
      content[5] = static_cast<std::uint8_t>(serial % 60);
      const auto location = frame(0x10, content, serial);
      if (::send(sockets[t], location.data(), location.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(location.size())) {
        ++run.fixes;
      }
    }
    ++serial;
    next_round += interval;
  }
  run.seconds = std::chrono::duration<double>(Clock::now() - window_start).count();
  run.measured = usage_of(pid);
  run.measured.cpu_seconds -= start.cpu_seconds;
  for (const int fd : sockets) ::close(fd);
  stop_child(pid);
  return run;
}

void print_gt06(const Gt06Run& run, const char* what) {
  if (run.trackers == 0 || run.seconds <= 0) return;
  std::printf("gt06 %s: %zu trackers, %.0f fixes/s over %.1f s\n", what, run.trackers,
              static_cast<double>(run.fixes) / run.seconds, run.seconds);
  std::printf("gt06 %s: gateway side %.2f CPU s = %.1f%% of one core, %.1f us CPU per fix\n", what,
              run.measured.cpu_seconds, 100.0 * run.measured.cpu_seconds / run.seconds,
              1e6 * run.measured.cpu_seconds / std::max<double>(1.0, static_cast<double>(run.fixes)));
  std::printf("gt06 %s: resident memory %ld KiB (%ld KiB without trackers): %.1f KiB per tracker; "
              "threads %ld with the trackers, %ld without (limit: the same)\n",
              what, run.measured.rss_kb, run.before.rss_kb,
              static_cast<double>(run.measured.rss_kb - run.before.rss_kb) / static_cast<double>(run.trackers),
              run.measured.threads, run.before.threads);
}

// As many trackers as a large deployment sends to one machine, at one fix per 10 s each.
void bench_gt06_many(const std::vector<int>& server_cpus, const std::vector<int>& client_cpus) {
  const int count = std::min<int>(5000, static_cast<int>(open_file_room() / 2));
  if (count < 5000) {
    std::printf("gt06 many: only %d trackers fit this process's open-file limit\n", count);
  }
  print_gt06(load_gt06(server_cpus, client_cpus, count, 10s, 0s, 20s), "many");
}

// Fewer trackers, each sending fast.
void bench_gt06_fast(const std::vector<int>& server_cpus, const std::vector<int>& client_cpus) {
  print_gt06(load_gt06(server_cpus, client_cpus, 128, 100ms, 2s, 10s), "fast");
}

// Senders that keep their connection between reports, each posting every 3 s, and one sender on
// fresh connections: its latency with and without them.
void bench_keep_alive(const std::vector<int>& server_cpus, const std::vector<int>& client_cpus) {
  constexpr int kKept = 1000;
  constexpr auto kPeriod = 3s;
  constexpr int kFreshPosts = 40;
  const int kept = std::min<int>(kKept, static_cast<int>(open_file_room() / 2));
  const auto bodies = report_bodies();
  const auto [pid, port] = spawn_http_server(server_cpus, false);
  if (pid <= 0 || port == 0) {
    std::printf("keep-alive: could not start the listener\n");
    return;
  }
  pin_to(client_cpus);
  const auto fresh_posts = [&, port = port] {
    std::vector<double> latencies;
    int failed = 0;
    for (int i = 0; i < kFreshPosts; ++i) {
      httplib::Client client("127.0.0.1", port);
      client.set_tcp_nodelay(true);
      client.set_read_timeout(30s);
      const auto sent = Clock::now();
      const auto result = client.Post("/herald", bodies[static_cast<std::size_t>(i) % bodies.size()],
                                      "application/x-protobuf");
      latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
      if (!result || result->status != 200) ++failed;
      std::this_thread::sleep_for(50ms);
    }
    return std::pair(latencies, failed);
  };
  auto [alone, alone_failed] = fresh_posts();

  std::vector<int> sockets;
  for (int i = 0; i < kept; ++i) {
    const int fd = connect_loopback(port);
    if (fd < 0) break;
    sockets.push_back(fd);
  }
  std::atomic<bool> posting{true};
  std::atomic<std::uint64_t> answered{0};
  std::atomic<std::uint64_t> asked{0};
  std::thread senders([&] {
    std::vector<std::string> requests;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
      const std::string& body = bodies[i % bodies.size()];
      requests.push_back("POST /herald HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-protobuf\r\n"
                         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    std::vector<pollfd> entries;
    for (const int fd : sockets) entries.push_back({fd, POLLIN, 0});
    const auto begin = Clock::now();
    for (std::uint64_t round = 0; posting; ++round) {
      for (std::size_t i = 0; i < sockets.size() && posting; ++i) {
        const auto due = begin + kPeriod * static_cast<long>(round) +
                         kPeriod * static_cast<long>(i) / static_cast<long>(sockets.size());
        // Take in the answers while waiting for the next one due.
        while (Clock::now() < due) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - Clock::now());
          if (::poll(entries.data(), entries.size(), static_cast<int>(std::max<long>(0, left.count()))) <= 0) break;
          for (auto& entry : entries) {
            if ((entry.revents & POLLIN) == 0) continue;
            char buffer[4096];
            const ssize_t count = ::recv(entry.fd, buffer, sizeof buffer, MSG_DONTWAIT);
            for (ssize_t at = 0; at + 12 <= count; ++at) {
              if (std::memcmp(buffer + at, "HTTP/1.1 200", 12) == 0) answered.fetch_add(1);
            }
          }
        }
        if (::send(sockets[i], requests[i].data(), requests[i].size(), MSG_NOSIGNAL) > 0) asked.fetch_add(1);
      }
    }
  });
  std::this_thread::sleep_for(kPeriod + 1s);  // every kept connection has posted and waits
  const auto loaded_usage = usage_of(pid);
  auto [loaded, loaded_failed] = fresh_posts();
  posting = false;
  senders.join();
  for (const int fd : sockets) ::close(fd);
  stop_child(pid);
  std::printf("keep-alive: %zu connections posting every 3 s (%llu of %llu answered): fresh POSTs p50 %.2f ms, "
              "max %.2f ms (limit 1000 ms), %d failed; without them p50 %.2f ms, max %.2f ms, %d failed\n",
              sockets.size(), static_cast<unsigned long long>(answered.load()),
              static_cast<unsigned long long>(asked.load()), percentile(loaded, 0.5), percentile(loaded, 1.0),
              loaded_failed, percentile(alone, 0.5), percentile(alone, 1.0), alone_failed);
  std::printf("keep-alive: listener process with them: %ld threads, RSS %ld KiB\n", loaded_usage.threads,
              loaded_usage.rss_kb);
}

}  // namespace

int main() {
  raise_open_file_limit();
  spdlog::set_level(spdlog::level::warn);
  ::signal(SIGPIPE, SIG_IGN);
  const auto cpus = online_cpus();
  std::vector<int> server_cpus(cpus.begin(), cpus.begin() + std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(cpus.size())));
  std::vector<int> client_cpus = cpus.size() >= 4 ? std::vector<int>(cpus.begin() + 2, cpus.end()) : cpus;
  std::printf("gateway side on CPUs");
  for (const int cpu : server_cpus) std::printf(" %d", cpu);
  std::printf(", load generator on %zu CPUs\n", client_cpus.size());
  bench_http(server_cpus, client_cpus);
  bench_slow_peers(server_cpus, client_cpus);
  bench_keep_alive(server_cpus, client_cpus);
  bench_gt06_many(server_cpus, client_cpus);
  bench_gt06_fast(server_cpus, client_cpus);
  return 0;
}
