/*
 * Checks that a ConnectionAcceptor survives a handler that throws and reports a port it cannot
 * bind. AcceptorRig joins an acceptor, its io_context and one serving thread; listen() binds the
 * port, and serve() must follow before connections are handed over. Real loopback clients then
 * trigger the handler, whose atomic counter tells the test thread how far it has come.
 */
#include "listener/connection_acceptor.h"

#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "io_threads.h"
#include "log_capture.h"
#include "loopback_connect.h"
#include "wait_for.h"

namespace veltraxon::gateway {
namespace {

using test_rig::connect_loopback;
using test_rig::LogCapture;
using test_rig::wait_for;

// An acceptor on 127.0.0.1 and a free port, served by one thread, whose handler fails for the first
// connection and keeps the others.
class AcceptorRig {
 public:
  AcceptorRig()
      : work_(boost::asio::make_work_guard(context_)),
        acceptor_(context_, {"test listener", std::string(), ConnectionAcceptor::SocketExecutor::kOwnStrand},
                  [this](boost::asio::ip::tcp::socket socket) {
                    // The count rises before the throw, so the test can see 1 before the failure
                    // has been logged.
                    if (++handed_over_ == 1) {
                      throw std::runtime_error("no room\nfor it");
                    }
                    kept_ = std::move(socket);
                  }) {}
  // Accepting ends first, then the guard lets the context run dry, and the join makes sure no
  // handler still uses the members when they are destroyed.
  ~AcceptorRig() {
    acceptor_.stop();
    work_.reset();
    threads_.join();
  }

  ConnectionAcceptor& acceptor() { return acceptor_; }
  void serve() {
    acceptor_.start();
    threads_.start(context_, 1, "test-io", "test listener");
  }
  int handed_over() const { return handed_over_.load(); }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  ConnectionAcceptor acceptor_;
  std::atomic<int> handed_over_{0};
  boost::asio::ip::tcp::socket kept_{context_};
  IoThreads threads_;
};

TEST(ConnectionAcceptor, AFailureToServeOneConnectionIsLoggedAndAcceptingGoesOn) {
  const LogCapture log;
  AcceptorRig rig;
  ASSERT_TRUE(rig.acceptor().listen("127.0.0.1", 0));
  ASSERT_NE(rig.acceptor().port(), 0);
  rig.serve();

  const int first = connect_loopback(rig.acceptor().port());
  ASSERT_GE(first, 0);
  ASSERT_TRUE(wait_for([&] { return rig.handed_over() == 1; }));
  const int second = connect_loopback(rig.acceptor().port());
  ASSERT_GE(second, 0);
  // The one thread reaches the second connection only after it has finished with the first, so the
  // log line checked next is already there.
  EXPECT_TRUE(wait_for([&] { return rig.handed_over() == 2; }));
  EXPECT_TRUE(log.contains("error test listener could not serve a connection: no room\\nfor it"));
  ::close(first);
  ::close(second);
}

TEST(ConnectionAcceptor, APortInUseIsLoggedWithTheAddress) {
  const LogCapture log;
  AcceptorRig holder;
  ASSERT_TRUE(holder.acceptor().listen("127.0.0.1", 0));
  AcceptorRig second;
  // Binding happens in listen(), so neither rig has to serve for the conflict to show.
  EXPECT_FALSE(second.acceptor().listen("127.0.0.1", holder.acceptor().port()));
  EXPECT_FALSE(second.acceptor().is_open());
  EXPECT_TRUE(log.has(spdlog::level::err,
                      "test listener failed to bind 127.0.0.1:" + std::to_string(holder.acceptor().port()) + " ("));
}

}  // namespace
}  // namespace veltraxon::gateway
