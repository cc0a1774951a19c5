#include "gt06_tcp_server.h"

#include <cerrno>
#include <exception>
#include <utility>

#include <poll.h>

#include <spdlog/spdlog.h>

#include "config_yaml.h"
#include "herald_config.h"
#include "listen_endpoint.h"
#include "log_text.h"

namespace veltraxon::gateway {
namespace {

constexpr BindRuleTexts kBindTexts{
    "SECURITY: GT06 TCP listener is binding to {}:{}, reachable from other machines on this network "
    "with NO AUTHENTICATION. Anyone who can reach this address can inject ward telemetry.",
    "GT06 TCP listener is binding to {}:{} because herald.container_bind is set and this process "
    "detected it is running inside a container. This is reachable only through whatever ports the "
    "container runtime publishes to the host, not directly from the LAN; see "
    "gateway/docs/websocket-transport.md for the same reasoning applied to the websocket transport.",
    "gateway config '{}' sets herald.container_bind: true, but this process is not running inside a "
    "container; ignoring and forcing 127.0.0.1 instead.",
    "gateway config '{}' requests herald.gt06_host='{}', but herald.allow_lan_bind is off; forcing "
    "127.0.0.1 instead. Set herald.allow_lan_bind: true if trackers really need to reach this "
    "gateway over the LAN."};

// Enough for a reconnect storm of every tracker after a restart.
constexpr int kListenBacklog = boost::asio::socket_base::max_listen_connections;

}  // namespace

std::unique_ptr<Gt06TcpServer> Gt06TcpServer::from_config(const std::string& config_path,
                                                          HeraldWardManager& herald,
                                                          const ContainerProbe& container_probe) {
  BindRequest bind{kGt06DefaultHost, kGt06DefaultPort, false, false};
  const bool read = read_herald_section(
      config_path, "GT06 TCP listener", kGt06DefaultHost, kGt06DefaultPort,
      [&bind](const YAML::Node& section) {
        read_text(section, "gt06_host", bind.host);
        read_port(section, "gt06_port", bind.port);
        read_flag(section, "allow_lan_bind", bind.allow_lan_bind);
        read_flag(section, "container_bind", bind.container_bind);
      });
  if (!read) {
    bind = BindRequest{kGt06DefaultHost, kGt06DefaultPort, false, false};
  }
  std::string host = apply_bind_rule(bind, config_path, container_probe, kBindTexts);
  return std::make_unique<Gt06TcpServer>(herald, std::move(host), bind.port);
}

Gt06TcpServer::Gt06TcpServer(HeraldWardManager& herald, std::string host, unsigned short port,
                             Gt06Limits limits)
    : herald_(herald),
      host_(std::move(host)),
      port_(port),
      limits_(limits),
      bound_port_(port),
      acceptor_(context_) {}

Gt06TcpServer::~Gt06TcpServer() { stop(); }

void Gt06TcpServer::bind() {
  if (listening_ || acceptor_.is_open()) {
    return;
  }
  boost::system::error_code error;
  const auto endpoint = resolve_listen_endpoint(host_, port_, error);
  if (!error) {
    acceptor_.open(endpoint.protocol(), error);
  }
  if (!error) {
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true), error);
  }
  if (!error) {
    acceptor_.bind(endpoint, error);
  }
  if (!error) {
    acceptor_.listen(kListenBacklog, error);
  }
  if (!error) {
    acceptor_.non_blocking(true, error);
  }
  if (error) {
    spdlog::error("GT06 TCP listener failed to bind {}:{} ({})", log_text(host_), port_, error.message());
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return;
  }
  bound_port_ = acceptor_.local_endpoint(error).port();
}

void Gt06TcpServer::start() {
  if (listening_) {
    return;
  }
  bind();
  if (!acceptor_.is_open()) {
    return;
  }
  listening_ = true;
  spdlog::info("GT06 TCP listener listening on {}:{}", log_text(host_), bound_port_.load());
  accept_thread_ = std::jthread([this](const std::stop_token& stop) { accept_loop(stop); });
}

void Gt06TcpServer::stop() {
  if (accept_thread_.joinable()) {
    accept_thread_.request_stop();
    accept_thread_.join();
  }
  std::list<std::unique_ptr<ConnectionSlot>> connections;
  {
    const std::lock_guard lock(connections_mutex_);
    connections.swap(connections_);
  }
  for (auto& slot : connections) {
    slot->thread.request_stop();
  }
  connections.clear();  // joins each connection thread
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  listening_ = false;
}

void Gt06TcpServer::accept_loop(const std::stop_token& stop) {
  while (!stop.stop_requested()) {
    reap_finished_connections();
    pollfd entry{acceptor_.native_handle(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(limits_.poll_interval.count()));
    if (ready <= 0) {
      continue;  // time-out, or a signal
    }
    boost::asio::ip::tcp::socket socket(context_);
    boost::system::error_code error;
    acceptor_.accept(socket, error);
    if (error) {
      // The peer gave up before we took it, or descriptors ran out: retry on the next pass.
      if (error != boost::asio::error::would_block && error != boost::asio::error::try_again &&
          error != boost::asio::error::connection_aborted) {
        spdlog::warn("GT06 TCP listener failed to accept a connection: {}", error.message());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    try {
      open_connection(std::move(socket));
    } catch (const std::exception& failure) {
      spdlog::error("GT06 TCP listener could not serve a connection: {}", failure.what());
    }
  }
}

void Gt06TcpServer::open_connection(boost::asio::ip::tcp::socket socket) {
  boost::system::error_code error;
  const auto remote = socket.remote_endpoint(error);
  std::string peer = error ? std::string("unknown peer") : remote.address().to_string();
  if (connections_open_.load() >= limits_.max_connections) {
    spdlog::warn("GT06 TCP listener refused a connection from {}: already {} trackers connected", peer,
                 limits_.max_connections);
    socket.close(error);
    return;
  }
  auto slot = std::make_unique<ConnectionSlot>();
  ConnectionSlot& ref = *slot;
  auto connection =
      std::make_unique<Gt06Connection>(std::move(socket), std::move(peer), herald_, limits_);
  connections_open_.fetch_add(1);
  try {
    ref.thread = std::jthread(
        [this, &ref, connection = std::move(connection)](const std::stop_token& stop) {
          connection->run(stop);
          connections_open_.fetch_sub(1);
          ref.done = true;
        });
  } catch (...) {
    connections_open_.fetch_sub(1);
    throw;
  }
  const std::lock_guard lock(connections_mutex_);
  connections_.push_back(std::move(slot));
}

void Gt06TcpServer::reap_finished_connections() {
  std::list<std::unique_ptr<ConnectionSlot>> finished;
  {
    const std::lock_guard lock(connections_mutex_);
    for (auto it = connections_.begin(); it != connections_.end();) {
      if ((*it)->done) {
        finished.splice(finished.end(), connections_, it++);
      } else {
        ++it;
      }
    }
  }
  // Joined outside the lock; each of these threads has already left its loop.
}

}  // namespace veltraxon::gateway
