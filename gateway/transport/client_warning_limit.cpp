/*
 * Holds back log lines in two stages: a line charged to the source in scope on its thread must
 * pass that source's own budget, then the budget shared by the source's kind. A thread-local
 * pointer names the scope, and a filter put in front of the logger's sinks reads it for each line.
 * What is held back is counted and told later, by the source's next charged line, by a sweep of
 * idle sources, or by a background thread for a kind. Locks nest in the order sink, kind,
 * reporter.
 */
#include "client_warning_limit.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

#include "common/backoff.h"
#include "common/thread_name.h"

namespace veltraxon::gateway {

namespace {

// Points to the innermost scope alive on this thread. Scopes of other threads are not seen, so a
// line must reach the filter on the thread that logged it.
thread_local const ClientWarningScope* current_scope = nullptr;

// A source's window after so many windows in a row in which lines were held back.
constexpr Backoff<ClientWarningBudget::Clock::duration> kWindows{ClientWarningBudget::kWindow,
                                                                 ClientWarningBudget::kLongestWindow};

// A line that is never held back, whatever scope this thread is in: the reports of lines held back.
void log_unlimited(const std::string& text) {
  const UnchargedLines uncharged;
  spdlog::warn("{}", text);
}

// Logs the reports of kinds whose second is over when none of their sources logs anything more,
// so that the count of a flood that has stopped is not left untold. One thread for every kind,
// started by the first line held back; it has nothing to do while nothing is held back.
class HeldLineReporter {
 public:
  static HeldLineReporter& instance() {
    static HeldLineReporter reporter;
    return reporter;
  }

  void report_at(std::weak_ptr<WarningKind> kind, WarningKind::Clock::time_point when) {
    {
      const std::lock_guard lock(mutex_);
      due_.emplace_back(when, std::move(kind));
      ++added_;
      if (!thread_.joinable()) {
        thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
      }
    }
    wake_.notify_one();
  }

 private:
  using Due = std::pair<WarningKind::Clock::time_point, std::weak_ptr<WarningKind>>;

  HeldLineReporter() = default;
  // The thread is moved out under the lock but joined after its release: the jthread's destructor
  // requests a stop and waits, and run needs the mutex to wake up and return.
  ~HeldLineReporter() {
    std::jthread thread;
    {
      const std::lock_guard lock(mutex_);
      thread = std::move(thread_);
    }
  }

  void run(const std::stop_token& stop) {
    name_this_thread("log-budget");
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (due_.empty()) {
        wake_.wait(lock, stop, [this] { return !due_.empty(); });
        continue;
      }
      // Entries are not kept in order of time, so each round looks for the earliest.
      const auto first = std::min_element(due_.begin(), due_.end(),
                                          [](const Due& a, const Due& b) { return a.first < b.first; });
      const auto when = first->first;
      if (WarningKind::Clock::now() < when) {
        // Until then, or until a report due earlier is added.
        const auto seen = added_;
        wake_.wait_until(lock, stop, when, [this, seen] { return added_ != seen; });
        continue;
      }
      // Null when the kind is gone; its destructor has then reported the count itself.
      const auto kind = first->second.lock();
      // Erased before the unlock, since report_at may then grow the vector and invalidate the
      // iterator. The lock must be released because take_report can call report_at, which takes
      // the same mutex.
      due_.erase(first);
      lock.unlock();
      try {
        if (kind) {
          if (const auto report = kind->take_report(WarningKind::Clock::now()); !report.empty()) {
            log_unlimited(report);
          }
        }
      } catch (const std::exception& error) {
        // An exception that left the thread's function would end the process.
        spdlog::error("reporting held-back log lines failed: {}", error.what());
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::vector<Due> due_;  // one at most per kind
  std::uint64_t added_ = 0;
  std::jthread thread_;
};

// Passes every line on, except warnings (and errors, where the source says so) charged to a source
// whose budget is spent.
class ClientWarningFilter final : public spdlog::sinks::dist_sink<std::mutex> {
 public:
  explicit ClientWarningFilter(std::vector<spdlog::sink_ptr> sinks)
      : spdlog::sinks::dist_sink<std::mutex>(std::move(sinks)) {}

 protected:
  // Runs with the sink's mutex held, so reports go straight to the base class; logging them
  // through the same logger would lock that mutex twice. A source's earlier count comes before the
  // line that brought it out. Both are put to the kind separately, so one may pass while the other
  // is held back.
  void sink_it_(const spdlog::details::log_msg& message) override {
    const ClientWarningScope* const scope = ClientWarningScope::current();
    const bool charged = message.level == spdlog::level::warn ||
                         (message.level == spdlog::level::err && scope != nullptr && scope->source().errors_too);
    if (scope == nullptr || !charged) {
      dist_sink::sink_it_(message);
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const auto decision = scope->budget().admit(now);
    if (decision.held_before.count > 0) {
      // A log_msg holds only a view of its text, so the string must live until the sinks have
      // written it.
      const std::string text = suppressed_warnings_text(scope->source(), decision.held_before);
      sink_if_kind_admits(*scope, decision.held_before.count, now,
                          spdlog::details::log_msg(message.time, message.source, message.logger_name,
                                                   spdlog::level::warn, text));
    }
    if (decision.log) {
      sink_if_kind_admits(*scope, 1, now, message);
    }
  }

 private:
  // Inside the sink, a report of the kind is written here rather than logged again.
  void sink_if_kind_admits(const ClientWarningScope& scope, std::uint64_t lines,
                           std::chrono::steady_clock::time_point now, const spdlog::details::log_msg& message) {
    const auto& kind = scope.source().kind;
    if (!kind) {
      dist_sink::sink_it_(message);
      return;
    }
    const auto admission = kind->admit(&scope.budget(), lines, now);
    if (!admission.report.empty()) {
      dist_sink::sink_it_(spdlog::details::log_msg(message.time, message.source, message.logger_name,
                                                   spdlog::level::warn, admission.report));
    }
    if (admission.log) {
      dist_sink::sink_it_(message);
    }
  }
};

}  // namespace

std::shared_ptr<WarningKind> WarningKind::create(std::string name, std::string sources) {
  // weak_from_this gives the reporter a usable pointer only when a shared_ptr owns the object.
  return std::make_shared<WarningKind>(std::move(name), std::move(sources));
}

WarningKind::WarningKind(std::string name, std::string sources)
    : name_(std::move(name)), sources_(std::move(sources)) {}

// Reporter entries for this kind can no longer be locked at this point, so a count not told here
// would be lost. The text is built under the lock and logged after it.
WarningKind::~WarningKind() {
  std::string report;
  {
    const std::lock_guard lock(mutex_);
    report = report_locked();
  }
  if (!report.empty()) {
    log_unlimited(report);
  }
}

// The first line after a window ends takes the old count as a report and starts a window at its
// own time. If 30 sources send one line each within a second, the first 20 pass and the report
// says 10 lines from 10 sources. A report that stands for 12 lines uses one place when it passes,
// but adds 12 to the count when held back.
WarningKind::Admission WarningKind::admit(ClientWarningBudget* source, std::uint64_t lines, Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  Admission admission;
  if (!started_ || now - window_start_ >= kWindow) {
    admission.report = report_locked();
    started_ = true;
    window_start_ = now;
    in_window_ = 0;
  }
  if (in_window_ < kPerSecond) {
    ++in_window_;
    return admission;
  }
  admission.log = false;
  held_lines_ += lines;
  // A budget starts at serial 0 and the kind at 1, so a new source differs and is counted. Its
  // mark then matches until the next report. A null source has no mark and counts anew at each
  // call.
  if (source == nullptr || source->kind_serial_ != report_serial_) {
    ++held_sources_;
    if (source != nullptr) {
      source->kind_serial_ = report_serial_;
    }
  }
  // The flag keeps the reporter to one entry per kind, however many lines are held back.
  if (!report_scheduled_) {
    report_scheduled_ = true;
    HeldLineReporter::instance().report_at(weak_from_this(), window_start_ + kWindow);
  }
  return admission;
}

// Called when a scheduled report falls due. If an admitted line has meanwhile opened a new window,
// the old count has already gone out with that line, and any new count is put off to the new
// window's end.
std::string WarningKind::take_report(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  report_scheduled_ = false;
  if (started_ && now - window_start_ >= kWindow) {
    return report_locked();
  }
  if (held_lines_ > 0) {
    // Held back in a second that began after the one this report was meant for.
    report_scheduled_ = true;
    HeldLineReporter::instance().report_at(weak_from_this(), window_start_ + kWindow);
  }
  return {};
}

// The caller must hold mutex_. Raising the serial outdates the marks in all budgets at once, so
// sources count anew without a list of them.
std::string WarningKind::report_locked() {
  if (held_lines_ == 0) {
    return {};
  }
  std::string report = fmt::format("{}: {} more line(s) from {} {} were not logged (at most {} a second from all of them)",
                                   name_, held_lines_, held_sources_, sources_, kPerSecond);
  held_lines_ = 0;
  held_sources_ = 0;
  ++report_serial_;
  return report;
}

// Uses one place of the kind for a line that passes, whatever `lines` is.
bool kind_admits(const WarningSource& source, ClientWarningBudget* budget, std::uint64_t lines) {
  if (!source.kind) {
    return true;
  }
  auto admission = source.kind->admit(budget, lines, WarningKind::Clock::now());
  if (!admission.report.empty()) {
    log_unlimited(admission.report);
  }
  return admission.log;
}

WarningSource client_warning_source(Transport::ClientId client, std::shared_ptr<WarningKind> kind) {
  return WarningSource{fmt::format("client {}", client), "warning(s) it caused", false, std::move(kind)};
}

std::shared_ptr<WarningKind> client_warning_kind() { return WarningKind::create("clients", "client(s)"); }

std::string held_lines_text(std::string_view what, const HeldLines& held) {
  // Whole seconds, rounded up: the lines fell within that time.
  const auto seconds = std::max<std::chrono::seconds::rep>(
      1, std::chrono::ceil<std::chrono::seconds>(held.over).count());
  return fmt::format("{} more {} in {} s were not logged (at most {} a window; windows double to {} s while lines are "
                     "held back)",
                     held.count, what, seconds, ClientWarningBudget::kPerWindow,
                     ClientWarningBudget::kLongestWindow.count());
}

std::string suppressed_warnings_text(const WarningSource& source, const HeldLines& held) {
  return fmt::format("{}: {}", source.name, held_lines_text(source.held, held));
}

// Windows move on only when a line arrives. Say the first window runs from 0 to 1 s and held lines
// back: a line at 2.5 s comes before 1 + 2 s, so the next window is taken to run from 1 to 3 s. A
// line at 3.5 s instead starts a fresh window of 1 s there.
ClientWarningBudget::Decision ClientWarningBudget::admit(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  Decision decision;
  if (!started_) {
    started_ = true;
    window_start_ = now;
    suppressed_from_ = now;
  } else if (const auto end = window_start_ + window_; now >= end) {
    if (suppressed_ > 0) {
      // Measured from the window's start, or from the last take_suppressed if one fell within the
      // window.
      decision.held_before = HeldLines{std::exchange(suppressed_, 0), end - suppressed_from_};
    }
    if (held_in_window_ && now < end + kWindows.after(held_windows_ + 1)) {
      // Still flooding: the next window follows on at once, twice as long.
      ++held_windows_;
      window_start_ = end;
    } else {
      held_windows_ = 0;
      window_start_ = now;
    }
    window_ = kWindows.after(held_windows_);
    suppressed_from_ = window_start_;
    in_window_ = 0;
    held_in_window_ = false;
  }
  if (in_window_ < kPerWindow) {
    ++in_window_;
  } else {
    ++suppressed_;
    held_in_window_ = true;
    decision.log = false;
  }
  return decision;
}

// For a window from 10 to 14 s, a call at 12 s gives a span of 2 s, and the next span begins at
// 12. The span ends at the window's end at the latest and is not negative even if now lies before
// its start. The window's allowance stays spent.
HeldLines ClientWarningBudget::take_suppressed(Clock::time_point now) {
  const std::lock_guard lock(mutex_);
  if (suppressed_ == 0) {
    return {};
  }
  const auto until = std::max(suppressed_from_, std::min(now, window_start_ + window_));
  const HeldLines held{std::exchange(suppressed_, 0), until - suppressed_from_};
  suppressed_from_ = until;
  return held;
}

// Keeps a reference to the budget, which must outlive the scope. Scopes must end on the thread
// that made them, in reverse order, because each destructor puts back the pointer it found.
ClientWarningScope::ClientWarningScope(ClientWarningBudget& budget, WarningSource source)
    : budget_(budget), source_(std::move(source)), outer_(current_scope) {
  current_scope = this;
}

ClientWarningScope::~ClientWarningScope() { current_scope = outer_; }

const ClientWarningScope* ClientWarningScope::current() { return current_scope; }

UnchargedLines::UnchargedLines() : outer_(std::exchange(current_scope, nullptr)) {}

UnchargedLines::~UnchargedLines() { current_scope = outer_; }

// Looks for idle entries at most once per kWindow, as part of a lookup, so nothing is dropped
// while no source asks. The source asked for is spared even when idle, which keeps its budget and
// count. The caller shares ownership, so a budget dropped from the map stays valid for those who
// hold it.
std::shared_ptr<ClientWarningBudget> ClientWarningBudgets::for_source(const WarningSource& source,
                                                                      std::chrono::steady_clock::time_point now) {
  struct Report {
    WarningSource source;
    std::shared_ptr<ClientWarningBudget> budget;
    HeldLines held;
  };
  std::vector<Report> reports;
  std::shared_ptr<ClientWarningBudget> budget;
  {
    const std::lock_guard lock(mutex_);
    if (now - last_sweep_ >= ClientWarningBudget::kWindow) {
      last_sweep_ = now;
      std::erase_if(entries_, [&](const auto& item) {
        const auto& [name, entry] = item;
        if (name == source.name || now - entry.last_used < kIdle) {
          return false;
        }
        if (const auto held = entry.budget->take_suppressed(now); held.count > 0) {
          reports.push_back(Report{entry.source, entry.budget, held});
        }
        return true;
      });
    }
    Entry& entry = entries_[source.name];
    if (!entry.budget) {
      entry.source = source;
      entry.budget = std::make_shared<ClientWarningBudget>();
    }
    entry.last_used = now;
    budget = entry.budget;
  }
  // Logged after the map's lock is released, so other lookups need not wait for the sinks. Each
  // report keeps its budget alive, as the kind still reads and writes the mark in it.
  for (const auto& gone : reports) {
    log_suppressed_warnings(gone.source, gone.held, gone.budget.get());
  }
  return budget;
}

void log_suppressed_warnings(const WarningSource& source, const HeldLines& held, ClientWarningBudget* budget) {
  // The count is tested first, so an empty report uses no place in the kind's budget.
  if (held.count == 0 || !kind_admits(source, budget, held.count)) {
    return;
  }
  // The report is not held back by its source's own budget, whatever scope this thread is in.
  log_unlimited(suppressed_warnings_text(source, held));
}

// The filter takes over the present sinks and becomes the only one. A sink added to the logger
// later would sit beside it and get every line; a second call would wrap the filter in another and
// charge lines twice.
void limit_client_warnings(spdlog::logger& logger) {
  auto filter = std::make_shared<ClientWarningFilter>(logger.sinks());
  logger.sinks() = {std::move(filter)};
}

}  // namespace veltraxon::gateway
