#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "transport.h"

namespace veltraxon::gateway {

// Whom a budget's warnings are charged to, as the line that reports the ones held back names it:
// "client 7: 12 more warning(s) it caused were not logged (at most 5 a second)".
struct WarningSource {
  std::string name;  // "client 7", "Herald sender 127.0.0.1", "GT06 devices at 10.0.0.5"
  // What was held back, as that line says it.
  std::string_view held = "warning(s) it caused";
  // Whether error lines are charged too: for a source whose own input is all that error lines of
  // its scope can report (a refused request of a sender), so that they cannot flood the log either.
  bool errors_too = false;
};

// A websocket or relay client, by its id.
WarningSource client_warning_source(Transport::ClientId client);

// The line that reports `count` warnings held back for the source.
std::string suppressed_warnings_text(const WarningSource& source, std::uint64_t count);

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

// While it lives, warnings logged on this thread are charged to the source's budget by loggers
// that limit_client_warnings prepared. Scopes nest; the innermost one counts.
class ClientWarningScope {
 public:
  ClientWarningScope(ClientWarningBudget& budget, WarningSource source);
  ~ClientWarningScope();
  ClientWarningScope(const ClientWarningScope&) = delete;
  ClientWarningScope& operator=(const ClientWarningScope&) = delete;

  ClientWarningBudget& budget() const { return budget_; }
  const WarningSource& source() const { return source_; }
  static const ClientWarningScope* current();

 private:
  ClientWarningBudget& budget_;
  const WarningSource source_;
  const ClientWarningScope* const outer_;
};

// Budgets by source name, for sources whose end nobody reports (the clients the router serves,
// the remote addresses of a listener). Budgets of sources that caused nothing for a while are
// dropped, their held-back count reported first.
class ClientWarningBudgets {
 public:
  static constexpr std::chrono::seconds kIdle{10};

  std::shared_ptr<ClientWarningBudget> for_source(const WarningSource& source,
                                                  std::chrono::steady_clock::time_point now);

 private:
  struct Entry {
    WarningSource source;
    std::shared_ptr<ClientWarningBudget> budget;
    std::chrono::steady_clock::time_point last_used;
  };
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::chrono::steady_clock::time_point last_sweep_{};
};

// Logs the line that reports warnings held back for the source (nothing for a count of 0).
void log_suppressed_warnings(const WarningSource& source, std::uint64_t count);

// Makes the logger apply the budgets of ClientWarningScope: wraps its sinks in a filter. Call it
// before other threads use the logger.
void limit_client_warnings(spdlog::logger& logger);

}  // namespace veltraxon::gateway
