#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "boost_quiet/asio.h"

#include "open_files.h"

namespace veltraxon::gateway {

// The accepting side of a TCP listener, on a strand of the listener's I/O context: takes each
// connection the kernel queues and hands it to `accepted`, keeping the rules every listener follows
// when descriptors run out:
// - an accept that finds no descriptor takes the waiting connection with a descriptor kept spare for
//   it (SpareDescriptor), sends it the turn-away answer (if any) and closes it, so that it neither
//   waits for nothing nor wakes the listener again and again; without even the spare, accepting
//   pauses a moment;
// - a connection accepted on one of the last descriptors the gateway's own files need is turned
//   away likewise (turned_away_from_saving_reserve).
// Both count in one warning, "<name> refused a connection: too many open files (limit N)", at most
// a line a minute. A connection its peer gave up before it was taken is passed over; any other
// failed accept is logged ("<name> failed to accept a connection: <reason>") and accepting pauses a
// moment. An exception out of `accepted` is logged ("<name> could not serve a connection: <text>")
// and accepting goes on.
class ConnectionAcceptor {
 public:
  using Accepted = std::function<void(boost::asio::ip::tcp::socket)>;

  // Where an accepted connection's I/O runs.
  enum class SocketExecutor {
    kOwnStrand,  // a strand of its own, for a context run by several threads
    kContext,    // the context itself, run by one thread
  };

  struct Settings {
    // Begins the log lines: "websocket server", "GT06 TCP listener".
    std::string name;
    // Sent, best effort and without waiting, to a connection turned away; none when empty.
    std::string turn_away_answer;
    SocketExecutor sockets = SocketExecutor::kOwnStrand;
  };

  // After a failed accept, the pause before the next one instead of spinning.
  static constexpr std::chrono::milliseconds kPauseAfterFailure{100};

  ConnectionAcceptor(boost::asio::io_context& context, Settings settings, Accepted accepted);
  ConnectionAcceptor(const ConnectionAcceptor&) = delete;
  ConnectionAcceptor& operator=(const ConnectionAcceptor&) = delete;

  // Opens, binds and listens (listen_on); connections wait in the kernel's queue until start. The
  // error when it cannot, the port then closed. Only while no thread runs the context.
  boost::system::error_code listen(const boost::asio::ip::tcp::endpoint& endpoint);
  // The same on host and port; a failure is logged ("<name> failed to bind <host>:<port>
  // (<reason>)") and false returned.
  bool listen(const std::string& host, std::uint16_t port);

  // Starts accepting, on the strand, once the context runs.
  void start();
  // Any thread: closes the port on the strand, then runs `and_then` (if any) there; no connection
  // is handed over after that.
  void stop(std::function<void()> and_then = {});
  // Closes the port at once: only while no thread runs the context.
  void close();

  // Only while no thread runs the context.
  bool is_open() const { return acceptor_.is_open(); }
  // The port bound by the last listen (the chosen one for port 0); 0 before.
  std::uint16_t port() const { return port_.load(); }

 private:
  void accept_next();
  void on_accepted(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);
  // No descriptor for the connection waiting in the listen queue: turned away with the spare one.
  void turn_away_waiting();
  void pause_then_accept();

  boost::asio::io_context& context_;
  const Settings settings_;
  const Accepted accepted_;
  SpareDescriptor spare_descriptor_;
  OutOfDescriptorsWarning out_of_descriptors_;
  std::atomic<std::uint16_t> port_{0};
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  boost::asio::ip::tcp::acceptor acceptor_;  // on the strand
  boost::asio::steady_timer pause_;          // on the strand
};

}  // namespace veltraxon::gateway
