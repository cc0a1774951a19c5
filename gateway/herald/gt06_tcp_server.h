#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "boost_quiet/asio.h"

#include "bind_policy.h"
#include "gt06_connection.h"
#include "gt06_trackers.h"
#include "herald_ward_manager.h"
#include "io_threads.h"
#include "listener/connection_acceptor.h"
#include "transport/client_warning_limit.h"

namespace veltraxon::gateway {

// The TCP listener for GT06 GPS trackers: every connection (Gt06Connection) is served on the
// listener's one thread, which waits for all of them at once, so that thousands of trackers cost
// descriptors and a little memory each, not threads. Each logged-in tracker becomes a Herald ward
// named by its IMEI.
class Gt06TcpServer {
 public:
  static constexpr const char* kGt06DefaultHost = "127.0.0.1";
  static constexpr std::uint16_t kGt06DefaultPort = 5023;

  // Reads the herald section of the configuration file; every problem is logged and replaced by
  // the safe default. Never empty.
  static std::unique_ptr<Gt06TcpServer> from_config(const std::string& config_path,
                                                    HeraldWardManager& herald,
                                                    const ContainerProbe& container_probe);

  Gt06TcpServer(HeraldWardManager& herald, std::string host, unsigned short port,
                Gt06Limits limits = {});
  ~Gt06TcpServer();

  Gt06TcpServer(const Gt06TcpServer&) = delete;
  Gt06TcpServer& operator=(const Gt06TcpServer&) = delete;

  // Binds the listening socket; a failure is logged and leaves the listener inert. Trackers that
  // connect from then on wait until start serves them.
  void bind();
  // Starts serving (binding first, when bind was not called).
  void start();
  // Ends every connection and the listener's thread.
  void stop();

  std::size_t connected_clients_count() const { return trackers_.size(); }
  bool is_listening() const { return listening_.load(); }
  const std::string& host() const { return host_; }
  // The configured port; once bound, the bound one (which differs only for port 0).
  std::uint16_t port() const { return bound_port_.load(); }

 private:
  bool bind_locked();
  void on_accepted(boost::asio::ip::tcp::socket socket);

  HeraldWardManager& herald_;
  const std::string host_;
  const std::uint16_t port_;
  const Gt06Limits limits_;
  std::atomic<std::uint16_t> bound_port_;
  std::atomic<bool> listening_{false};
  ClientWarningBudgets address_budgets_;
  const std::shared_ptr<WarningKind> warning_kind_ = WarningKind::create("GT06 devices", "address(es)");
  std::mutex lifecycle_mutex_;  // bind, start and stop
  bool bind_tried_ = false;     // guarded by lifecycle_mutex_: one bind (and error line) per start
  boost::asio::io_context context_;
  ConnectionAcceptor acceptor_;
  Gt06Trackers trackers_;  // after the context: the connections' sockets go first
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  IoThreads thread_;
};

}  // namespace veltraxon::gateway
