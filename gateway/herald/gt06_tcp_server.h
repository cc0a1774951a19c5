#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "boost_quiet/asio.h"

#include "bind_policy.h"
#include "gt06_connection.h"
#include "herald_ward_manager.h"

namespace veltraxon::gateway {

// The TCP listener for GT06 GPS trackers: one accept thread and one thread per tracker connection
// (Gt06Connection). Each logged-in tracker becomes a Herald ward named by its IMEI.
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
  // Starts accepting (binding first, when bind was not called).
  void start();
  // Ends the accept thread and every connection, and waits for them.
  void stop();

  std::size_t connected_clients_count() const { return connections_open_.load(); }
  bool is_listening() const { return listening_.load(); }
  const std::string& host() const { return host_; }
  // The configured port; once listening, the bound one (which differs only for port 0).
  std::uint16_t port() const { return bound_port_.load(); }

 private:
  struct ConnectionSlot {
    std::atomic<bool> done{false};
    std::jthread thread;
  };

  void accept_loop(const std::stop_token& stop);
  void open_connection(boost::asio::ip::tcp::socket socket);
  void reap_finished_connections();

  HeraldWardManager& herald_;
  const std::string host_;
  const std::uint16_t port_;
  const Gt06Limits limits_;
  std::atomic<std::uint16_t> bound_port_;
  std::atomic<bool> listening_{false};
  std::atomic<std::size_t> connections_open_{0};
  boost::asio::io_context context_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::mutex connections_mutex_;
  std::list<std::unique_ptr<ConnectionSlot>> connections_;  // guarded by connections_mutex_
  std::jthread accept_thread_;                                // declared last: stopped first
};

}  // namespace veltraxon::gateway
