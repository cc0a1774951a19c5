#include "gt06_tcp_server.h"

#include <chrono>
#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/thread_name.h"
#include "config_yaml.h"
#include "herald_config.h"
#include "log_text.h"
#include "tcp_listen.h"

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
      acceptor_(context_),
      accept_pause_(context_),
      trackers_(herald_, limits_) {}

Gt06TcpServer::~Gt06TcpServer() { stop(); }

void Gt06TcpServer::bind() {
  const std::lock_guard lock(lifecycle_mutex_);
  bind_locked();
}

bool Gt06TcpServer::bind_locked() {
  if (!bind_tried_) {
    bind_tried_ = true;
    if (const auto error = listen_on(acceptor_, host_, port_)) {
      spdlog::error("GT06 TCP listener failed to bind {}:{} ({})", log_text(host_), port_, error.message());
    } else {
      boost::system::error_code ignored;
      bound_port_ = acceptor_.local_endpoint(ignored).port();
    }
  }
  return acceptor_.is_open();
}

void Gt06TcpServer::start() {
  const std::lock_guard lock(lifecycle_mutex_);
  if (thread_.joinable() || !bind_locked()) {
    return;
  }
  context_.restart();
  work_.emplace(context_.get_executor());
  boost::asio::post(context_, [this] { accept_next(); });
  thread_ = std::jthread([this] {
    name_this_thread("gt06-io");
    for (;;) {
      try {
        context_.run();
        return;
      } catch (const std::exception& error) {
        spdlog::error("GT06 TCP listener: unexpected exception: {}", log_text(error.what()));
      } catch (...) {
        spdlog::error("GT06 TCP listener: unexpected exception");
      }
    }
  });
  listening_ = true;
  spdlog::info("GT06 TCP listener listening on {}:{}", log_text(host_), bound_port_.load());
}

void Gt06TcpServer::stop() {
  const std::lock_guard lock(lifecycle_mutex_);
  if (thread_.joinable()) {
    boost::asio::post(context_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      accept_pause_.cancel();
      trackers_.close_all();
    });
    work_.reset();
    thread_.join();
  }
  boost::system::error_code ignored;
  acceptor_.close(ignored);
  listening_ = false;
  bind_tried_ = false;
}

void Gt06TcpServer::accept_next() {
  acceptor_.async_accept([this](boost::system::error_code error, boost::asio::ip::tcp::socket socket) {
    on_accepted(error, std::move(socket));
  });
}

void Gt06TcpServer::turn_away_waiting() {
  out_of_descriptors_.refused();
  if (spare_descriptor_.turn_away(acceptor_.native_handle())) {
    accept_next();
    return;
  }
  // Not even the spare could be had: the connection stays queued, and accepting again at once
  // would only fail again.
  accept_pause_.expires_after(std::chrono::milliseconds(100));
  accept_pause_.async_wait([this](boost::system::error_code error) {
    if (!error && acceptor_.is_open()) {
      accept_next();
    }
  });
}

void Gt06TcpServer::on_accepted(boost::system::error_code error, boost::asio::ip::tcp::socket socket) {
  if (!acceptor_.is_open()) {
    return;  // stopping
  }
  if (error) {
    if (is_out_of_descriptors(error)) {
      turn_away_waiting();
      return;
    }
    if (error != boost::asio::error::connection_aborted && error != boost::asio::error::would_block &&
        error != boost::asio::error::try_again && error != boost::asio::error::interrupted) {
      spdlog::warn("GT06 TCP listener failed to accept a connection: {}", error.message());
    }
    accept_next();
    return;
  }
  if (turned_away_from_saving_reserve(socket, out_of_descriptors_)) {
    accept_next();
    return;
  }
  try {
    boost::system::error_code gone;
    const auto remote = socket.remote_endpoint(gone);
    if (!gone) {
      auto source = Gt06Connection::address_warning_source(remote.address(), warning_kind_);
      auto budget = address_budgets_.for_source(source, std::chrono::steady_clock::now());
      auto connection = std::make_shared<Gt06Connection>(std::move(socket), trackers_, herald_, limits_,
                                                         Gt06AddressBudget{std::move(budget), std::move(source)});
      trackers_.add(connection);
      connection->start();
    }
  } catch (const std::exception& failure) {
    spdlog::error("GT06 TCP listener could not serve a connection: {}", log_text(failure.what()));
  }
  accept_next();
}

}  // namespace veltraxon::gateway
