/*
 * Runs the GT06 listener from configuration to shutdown. from_config settles host and port, bind
 * opens the socket, and start puts the I/O context on its thread, where on_accepted wraps each
 * socket in a connection and hands it to the trackers. stop undoes both bind and start, after
 * which start may be called again. The three lifecycle calls exclude one another through
 * lifecycle_mutex_.
 */
#include "gt06_tcp_server.h"

#include <chrono>
#include <utility>

#include <spdlog/spdlog.h>

#include "config_yaml.h"
#include "herald_config.h"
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
    // The keys are read one after another, so a bad container_bind would otherwise leave an
    // already read host and allow_lan_bind in force. The reset makes it all or nothing.
    bind = BindRequest{kGt06DefaultHost, kGt06DefaultPort, false, false};
  }
  // The listener gets the host that the bind rule returns, not the configured one, because the
  // rule may force 127.0.0.1.
  std::string host = apply_bind_rule(bind, config_path, container_probe, kBindTexts);
  return std::make_unique<Gt06TcpServer>(herald, std::move(host), bind.port);
}

// trackers_ keeps a reference to the limits, so it has to get the member limits_, which must be
// declared before it and outlive it.
Gt06TcpServer::Gt06TcpServer(HeraldWardManager& herald, std::string host, unsigned short port,
                             Gt06Limits limits)
    : herald_(herald),
      host_(std::move(host)),
      port_(port),
      limits_(limits),
      bound_port_(port),
      acceptor_(context_,
                {"GT06 TCP listener", std::string(), ConnectionAcceptor::SocketExecutor::kContext},
                [this](boost::asio::ip::tcp::socket socket) { on_accepted(std::move(socket)); }),
      trackers_(herald_, limits_) {}

Gt06TcpServer::~Gt06TcpServer() { stop(); }

void Gt06TcpServer::bind() {
  const std::lock_guard lock(lifecycle_mutex_);
  bind_locked();
}

// The caller holds lifecycle_mutex_. The flag is set before listening, so after a failed bind a
// later start gives up quietly instead of trying again; only stop clears it.
bool Gt06TcpServer::bind_locked() {
  if (!bind_tried_) {
    bind_tried_ = true;
    if (acceptor_.listen(host_, port_)) {
      bound_port_ = acceptor_.port();
    }
  }
  return acceptor_.is_open();
}

void Gt06TcpServer::start() {
  const std::lock_guard lock(lifecycle_mutex_);
  if (thread_.running() || !bind_locked()) {
    return;
  }
  // A context that has run out of work or was stopped returns from run at once until it is
  // restarted. The work guard then keeps the thread alive while no connection is pending, so both
  // come before the thread starts.
  context_.restart();
  work_.emplace(context_.get_executor());
  acceptor_.start();
  thread_.start(context_, 1, "gt06-io", "GT06 TCP listener");
  listening_ = true;
  spdlog::info("GT06 TCP listener listening on {}:{}", log_text(host_), bound_port_.load());
}

void Gt06TcpServer::stop() {
  const std::lock_guard lock(lifecycle_mutex_);
  if (thread_.running()) {
    acceptor_.stop([this] { trackers_.close_all(); });
    // Without releasing the guard, run would not return by itself and the join below could wait
    // forever.
    work_.reset();
    thread_.join();
  }
  // Outside the condition, because bind without start also leaves an open socket.
  acceptor_.close();
  listening_ = false;
  bind_tried_ = false;
}

void Gt06TcpServer::on_accepted(boost::asio::ip::tcp::socket socket) {
  boost::system::error_code gone;
  const auto remote = socket.remote_endpoint(gone);
  // The peer may have disconnected already; the socket is then closed as it goes out of scope.
  if (gone) {
    return;
  }
  auto source = Gt06Connection::address_warning_source(remote.address(), warning_kind_);
  auto budget = address_budgets_.for_source(source, std::chrono::steady_clock::now());
  auto connection = std::make_shared<Gt06Connection>(std::move(socket), trackers_, herald_, limits_,
                                                     Gt06AddressBudget{std::move(budget), std::move(source)});
  // The connection must be on the roster before it starts, since log_in, positioned and ended rely
  // on the roster_place that add fills in.
  trackers_.add(connection);
  connection->start();
}

}  // namespace veltraxon::gateway
