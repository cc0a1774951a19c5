#pragma once

#include <chrono>
#include <thread>

namespace veltraxon::gateway::test_rig {

// Polls until the condition holds or the (generous) time-out passes; returns the last answer.
template <typename Condition>
bool wait_for(Condition condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return condition();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace veltraxon::gateway::test_rig
