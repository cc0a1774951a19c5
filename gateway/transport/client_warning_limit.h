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

class ClientWarningBudget;

// Every source of one kind together (every Herald sender, every GT06 address, every client): the
// lines their own budgets let through are held to kPerSecond a second in all, so that many sources
// (a crowd of addresses) cannot flood the log where one cannot. What it holds back is counted with
// the number of sources it came from and reported in one line once the second is over:
// "Herald senders: 2980 more line(s) from 2975 address(es) were not logged (at most 20 a second
// from all of them)".
class WarningKind final : public std::enable_shared_from_this<WarningKind> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kPerSecond = 20;
  static constexpr std::chrono::seconds kWindow{1};

  struct Admission {
    bool log = true;
    // The report of what was held back in an earlier second, to be logged first; empty when none.
    std::string report;
  };

  // name: the sources together ("Herald senders"); sources: how the count line names them
  // ("address(es)").
  static std::shared_ptr<WarningKind> create(std::string name, std::string sources);
  WarningKind(std::string name, std::string sources);
  // Reports what it still holds.
  ~WarningKind();
  WarningKind(const WarningKind&) = delete;
  WarningKind& operator=(const WarningKind&) = delete;

  const std::string& name() const { return name_; }

  // A line of `source` (or, with `lines` > 1, its report of that many lines held back) that its
  // own budget let through. `source` tells the sources apart; null for one that is gone.
  Admission admit(ClientWarningBudget* source, std::uint64_t lines, Clock::time_point now);
  // The report of a second that is over by `now`, taken (empty when there is none).
  std::string take_report(Clock::time_point now);

 private:
  std::string report_locked();

  const std::string name_;
  const std::string sources_;
  std::mutex mutex_;
  Clock::time_point window_start_{};
  bool started_ = false;
  unsigned in_window_ = 0;
  std::uint64_t held_lines_ = 0;
  std::uint64_t held_sources_ = 0;
  // Sources counted since the last report, so that each counts once.
  std::uint64_t report_serial_ = 1;
  bool report_scheduled_ = false;
};

// Whom a budget's warnings are charged to, as the line that reports the ones held back names it:
// "client 7: 12 more warning(s) it caused in 4 s were not logged (at most 5 a window; windows double
// to 60 s while lines are held back)".
struct WarningSource {
  std::string name;  // "client 7", "Herald sender 127.0.0.1", "GT06 devices at 10.0.0.5"
  // What was held back, as that line says it.
  std::string_view held = "warning(s) it caused";
  // Whether error lines are charged too: for a source whose own input is all that error lines of
  // its scope can report (a refused request of a sender), so that they cannot flood the log either.
  bool errors_too = false;
  // The sources of its kind together, when they have a budget in common too.
  std::shared_ptr<WarningKind> kind = {};
};

// A websocket or relay client, by its id.
WarningSource client_warning_source(Transport::ClientId client, std::shared_ptr<WarningKind> kind = {});
// The kind of every client of one transport.
std::shared_ptr<WarningKind> client_warning_kind();

// Lines a budget held back and has not reported yet: how many, and the time they fell in.
struct HeldLines {
  std::uint64_t count = 0;
  std::chrono::steady_clock::duration over{};
};

// "N more <what> in T s were not logged (...)": the report of lines held back, of one source or
// of one kind of event.
std::string held_lines_text(std::string_view what, const HeldLines& held);
// The line that reports warnings held back for the source.
std::string suppressed_warnings_text(const WarningSource& source, const HeldLines& held);

// One source's allowance of warnings: at most kPerWindow in each window; the rest are counted, and
// the count is reported with the source's first warning of a later window (or by the owner when
// the source is gone), so that one source cannot flood the log however fast it sends. A window in
// which lines were held back makes the next one twice as long (up to kLongestWindow), and one with
// nothing held back brings it back to kWindow: a source that keeps flooding leaves fewer lines as
// it goes on, while the first lines of a burst from a quiet source show at once.
class ClientWarningBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr unsigned kPerWindow = 5;
  static constexpr std::chrono::seconds kWindow{1};
  static constexpr std::chrono::seconds kLongestWindow{60};

  struct Decision {
    bool log = true;
    // Warnings held back in the window that ended, to be reported now; a count of 0 when none.
    HeldLines held_before;
  };

  Decision admit(Clock::time_point now);
  // What was held back and not reported yet, which is reset; the window goes on as it was.
  HeldLines take_suppressed(Clock::time_point now = Clock::now());

 private:
  friend class WarningKind;

  std::mutex mutex_;
  bool started_ = false;
  Clock::time_point window_start_{};
  Clock::duration window_ = kWindow;
  // Windows in a row, up to the one before this, in which lines were held back.
  std::uint32_t held_windows_ = 0;
  unsigned in_window_ = 0;
  bool held_in_window_ = false;
  std::uint64_t suppressed_ = 0;
  // Where the time of the count not reported yet begins: the window's start or the last report.
  Clock::time_point suppressed_from_{};
  // Guarded by the mutex of its kind: the kind's report it was last counted in as a source.
  std::uint64_t kind_serial_ = 0;
};

// Whether a line of `source` that its own budget let through is logged, by the budget of its kind
// (always when it has none); a report of its kind's held-back lines comes first when one is due.
// `lines`: as WarningKind::admit. The caller must not be inside a log sink.
bool kind_admits(const WarningSource& source, ClientWarningBudget* budget, std::uint64_t lines = 1);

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

// While it lives, nothing logged on this thread is charged to a source: for the one line that ends
// a source's connection, which its flood of other lines must not hold back.
class UnchargedLines {
 public:
  UnchargedLines();
  ~UnchargedLines();
  UnchargedLines(const UnchargedLines&) = delete;
  UnchargedLines& operator=(const UnchargedLines&) = delete;

 private:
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

// Logs the line that reports warnings held back for the source (nothing for a count of 0), unless
// the budget of its kind holds it back and counts them.
// `budget`: the source's own, when it still has one.
void log_suppressed_warnings(const WarningSource& source, const HeldLines& held,
                             ClientWarningBudget* budget = nullptr);

// Makes the logger apply the budgets of ClientWarningScope: wraps its sinks in a filter. Call it
// before other threads use the logger.
void limit_client_warnings(spdlog::logger& logger);

}  // namespace veltraxon::gateway
