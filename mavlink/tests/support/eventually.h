#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace veltraxon::mav::test {

// Polls until the condition holds or the time is up; the condition's last answer.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

}  // namespace veltraxon::mav::test
