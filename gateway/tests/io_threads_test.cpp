/*
 * Checks that exceptions escaping from handlers are logged while the IoThreads thread goes on to
 * later work.
 */
#include "io_threads.h"

#include <atomic>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "wait_for.h"

namespace veltraxon::gateway {
namespace {

using test_rig::LogCapture;
using test_rig::wait_for;

TEST(IoThreads, AHandlerThatThrowsIsLoggedAndTheThreadServesTheRest) {
  const LogCapture log;
  boost::asio::io_context context;
  auto work = boost::asio::make_work_guard(context);
  IoThreads threads;
  threads.start(context, 1, "test-io", "test work");
  // With a single thread the handlers run in order, so once the flag is set both exceptions have
  // been dealt with.
  boost::asio::post(context, [] { throw std::runtime_error("broken\nhandler"); });
  boost::asio::post(context, [] { throw 7; });
  std::atomic<bool> ran{false};
  boost::asio::post(context, [&ran] { ran = true; });
  EXPECT_TRUE(wait_for([&] { return ran.load(); }));
  EXPECT_TRUE(log.contains("error test work: unexpected exception: broken\\nhandler"));
  EXPECT_TRUE(log.contains("error test work: unexpected exception"));
  // The guard keeps the context running while idle; join() would not return if it were still held.
  work.reset();
  threads.join();
  EXPECT_FALSE(threads.running());
}

}  // namespace
}  // namespace veltraxon::gateway
