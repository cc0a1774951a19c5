#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include <spdlog/logger.h>

#include "transport.h"

namespace veltraxon::gateway {

// One client's allowance of warnings: at most kPerSecond in each second; the rest are counted, and
// the count is reported with the client's first warning of a later second (or by the owner when
// the client is gone), so that one client cannot flood the log however fast it sends.
class ClientWarningBudget {
 public:
  static constexpr unsigned kPerSecond = 5;
  static constexpr std::chrono::seconds kWindow{1};

  struct Decision {
    bool log = true;
    // Warnings held back since the last one logged, to be reported now.
    std::uint64_t suppressed_before = 0;
  };

  Decision admit(std::chrono::steady_clock::time_point now);
  // The count held back and not reported yet, which is reset.
  std::uint64_t take_suppressed();

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point window_start_{};
  unsigned in_window_ = 0;
  bool started_ = false;
  std::uint64_t suppressed_ = 0;
};

// While it lives, warnings logged on this thread are charged to the client's budget by loggers
// that limit_client_warnings prepared. Scopes nest; the innermost one counts.
class ClientWarningScope {
 public:
  ClientWarningScope(ClientWarningBudget& budget, Transport::ClientId client);
  ~ClientWarningScope();
  ClientWarningScope(const ClientWarningScope&) = delete;
  ClientWarningScope& operator=(const ClientWarningScope&) = delete;

  ClientWarningBudget& budget() const { return budget_; }
  Transport::ClientId client() const { return client_; }
  static const ClientWarningScope* current();

 private:
  ClientWarningBudget& budget_;
  const Transport::ClientId client_;
  const ClientWarningScope* const outer_;
};

// The budgets of the clients whose frames the router handles, by client id. Budgets of clients
// that caused nothing for a while are dropped, their held-back count reported first.
class ClientWarningBudgets {
 public:
  static constexpr std::chrono::seconds kIdle{10};

  std::shared_ptr<ClientWarningBudget> for_client(Transport::ClientId client,
                                                  std::chrono::steady_clock::time_point now);

 private:
  struct Entry {
    std::shared_ptr<ClientWarningBudget> budget;
    std::chrono::steady_clock::time_point last_used;
  };
  std::mutex mutex_;
  std::map<Transport::ClientId, Entry> entries_;
  std::chrono::steady_clock::time_point last_sweep_{};
};

// The line that reports warnings held back for a client.
void log_suppressed_warnings(Transport::ClientId client, std::uint64_t count);

// Makes the logger apply the budgets of ClientWarningScope: wraps its sinks in a filter. Call it
// before other threads use the logger.
void limit_client_warnings(spdlog::logger& logger);

}  // namespace veltraxon::gateway
