#pragma once

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "wards/host_lookup_pool.h"

namespace veltraxon::gateway::test_rig {

// A resolver that hangs until opened, then answers 127.0.0.1, and counts who is inside it. Shared
// with the pool's threads, which may outlive the pool and the test's own references.
struct HangingResolver {
  std::mutex mutex;
  std::condition_variable opened_signal;
  bool opened = false;
  int inside = 0;
  int most_inside = 0;
  std::vector<std::string> asked;

  static HostLookupPool::Resolve make(const std::shared_ptr<HangingResolver>& resolver) {
    return [resolver](const std::string& host) {
      std::unique_lock lock(resolver->mutex);
      resolver->asked.push_back(host);
      resolver->most_inside = std::max(resolver->most_inside, ++resolver->inside);
      resolver->opened_signal.wait(lock, [&] { return resolver->opened; });
      --resolver->inside;
      return HostAnswer{"127.0.0.1", ""};
    };
  }
  void open() {
    {
      const std::lock_guard lock(mutex);
      opened = true;
    }
    opened_signal.notify_all();
  }
  int now_inside() {
    const std::lock_guard lock(mutex);
    return inside;
  }
  long times_asked(const std::string& host) {
    const std::lock_guard lock(mutex);
    return std::count(asked.begin(), asked.end(), host);
  }
};

}  // namespace veltraxon::gateway::test_rig
