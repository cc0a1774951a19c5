#include "transport/client_warning_limit.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include "log_capture.h"
#include "wait_for.h"

namespace veltraxon::gateway {
namespace {

using std::chrono::milliseconds;
using test_rig::LogCapture;
using test_rig::wait_for;
using spdlog::level::err;
using spdlog::level::info;
using spdlog::level::warn;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// How every count line of a source ends.
const std::string kHeldTail = " were not logged (at most 5 a window; windows double to 60 s while lines are held back)";

TEST(ClientWarningBudget, AFewASecondThenTheCountWithTheNextSecondsFirst) {
  ClientWarningBudget budget;
  const auto start = Clock::now();
  struct Step {
    milliseconds at;
    bool log;
    std::uint64_t reported;
    milliseconds over{};
  };
  const std::vector<Step> steps{
      {milliseconds(0), true, 0},   {milliseconds(1), true, 0},   {milliseconds(2), true, 0},
      {milliseconds(3), true, 0},   {milliseconds(4), true, 0},   {milliseconds(5), false, 0},
      {milliseconds(999), false, 0},
      // A new window: the two held back are reported with the first warning of it.
      {milliseconds(1000), true, 2, milliseconds(1000)}, {milliseconds(1001), true, 0},
      // Quiet for a long time: a fresh allowance, nothing to report.
      {milliseconds(60000), true, 0},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    const auto decision = budget.admit(start + step.at);
    EXPECT_EQ(decision.log, step.log);
    EXPECT_EQ(decision.held_before.count, step.reported);
    EXPECT_EQ(decision.held_before.over, step.over);
  }
  for (int i = 0; i < 10; ++i) budget.admit(start + milliseconds(60001));
  EXPECT_EQ(budget.take_suppressed(start + milliseconds(60300)).count, 6U);  // four more fit the window begun at 60000
  EXPECT_EQ(budget.take_suppressed(start + milliseconds(60300)).count, 0U);
}

// Lines fed at a steady pace, phase after phase, through one budget with an injected clock: what
// it logged, and its reports of what it held back (the last taken when the lines stop).
TEST(ClientWarningBudget, AFloodThatGoesOnGetsEverLongerWindowsAndAQuietWindowEndsThem) {
  struct Phase {
    milliseconds from;
    milliseconds to;
    milliseconds every;
  };
  struct Report {
    std::uint64_t count;
    milliseconds over;
    bool operator==(const Report&) const = default;
  };
  struct Case {
    const char* what;
    std::vector<Phase> phases;
    std::size_t logged;
    std::vector<Report> reports;
  };
  // 100 lines a second for ten minutes: windows of 1, 2, 4 ... 32 s, then of 60 s; 75 lines and 15
  // counts where a window of a second each time would have left 3,600 lines.
  std::vector<Report> steady{{95, seconds(1)}, {195, seconds(2)}, {395, seconds(4)},
                             {795, seconds(8)}, {1595, seconds(16)}, {3195, seconds(32)}};
  for (int i = 0; i < 8; ++i) steady.push_back({5995, seconds(60)});
  steady.push_back({5695, seconds(57)});  // the window begun at 543 s, taken at 600 s
  const std::vector<Case> cases{
      {"a steady flood for ten minutes", {{milliseconds(0), seconds(600), milliseconds(10)}}, 15 * 5, steady},
      {"a burst, a whole window of quiet, then another burst that shows its first lines at once",
       {{milliseconds(0), milliseconds(2500), milliseconds(10)}, {milliseconds(7500), milliseconds(8000), milliseconds(10)}},
       3 * 5,
       {{95, seconds(1)}, {145, seconds(2)}, {45, milliseconds(500)}}},
      {"a window with lines but none held back: the next is 1 s again",
       {{milliseconds(0), milliseconds(1000), milliseconds(10)},
        {milliseconds(1000), milliseconds(3000), milliseconds(500)},
        {milliseconds(3000), milliseconds(3500), milliseconds(10)},
        {milliseconds(4200), milliseconds(4210), milliseconds(10)}},
       5 + 4 + 5 + 1,
       {{95, seconds(1)}, {45, seconds(1)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientWarningBudget budget;
    const auto start = Clock::now();
    std::size_t logged = 0;
    std::uint64_t fed = 0;
    std::vector<Report> reports;
    const auto reported = [&](const HeldLines& held) {
      if (held.count > 0) {
        reports.push_back({held.count, std::chrono::duration_cast<milliseconds>(held.over)});
      }
    };
    for (const auto& phase : c.phases) {
      for (auto at = phase.from; at < phase.to; at += phase.every) {
        const auto decision = budget.admit(start + at);
        logged += decision.log ? 1 : 0;
        reported(decision.held_before);
        ++fed;
      }
    }
    reported(budget.take_suppressed(start + c.phases.back().to));
    EXPECT_EQ(logged, c.logged);
    EXPECT_EQ(reports, c.reports);
    std::uint64_t counted = 0;
    for (const auto& report : reports) counted += report.count;
    EXPECT_EQ(logged + counted, fed);  // nothing is lost
  }
}

// A report taken before its window is over (the source is gone) covers the time up to then; the
// window goes on, and the next report covers the rest of it.
TEST(ClientWarningBudget, ATakenReportCoversTheWindowSoFar) {
  ClientWarningBudget budget;
  const auto start = Clock::now();
  for (int i = 0; i < 8; ++i) budget.admit(start + milliseconds(i));
  budget.admit(start + milliseconds(1000));  // a window of 2 s follows the one that held lines back
  for (int i = 0; i < 6; ++i) budget.admit(start + milliseconds(1100));
  const auto taken = budget.take_suppressed(start + milliseconds(1700));
  EXPECT_EQ(taken.count, 2U);
  EXPECT_EQ(taken.over, milliseconds(700));
  budget.admit(start + milliseconds(2500));
  const auto next = budget.admit(start + milliseconds(3000));
  EXPECT_TRUE(next.log);
  EXPECT_EQ(next.held_before.count, 1U);
  EXPECT_EQ(next.held_before.over, milliseconds(1300));
}

// The count line says how many lines were held back and within what time, in whole seconds
// rounded up.
TEST(ClientWarningBudget, TheCountLineNamesTheLinesAndTheirTime) {
  struct Case {
    HeldLines held;
    std::string text;
  };
  for (const auto& c : {
           Case{{12, seconds(4)}, "client 7: 12 more warning(s) it caused in 4 s" + kHeldTail},
           Case{{3, milliseconds(2300)}, "client 7: 3 more warning(s) it caused in 3 s" + kHeldTail},
           Case{{1, milliseconds(0)}, "client 7: 1 more warning(s) it caused in 1 s" + kHeldTail},
           Case{{5995, seconds(60)}, "client 7: 5995 more warning(s) it caused in 60 s" + kHeldTail},
       }) {
    EXPECT_EQ(suppressed_warnings_text(client_warning_source(7), c.held), c.text);
  }
  EXPECT_EQ(held_lines_text("refused websocket connection(s)", {40, seconds(2)}),
            "40 more refused websocket connection(s) in 2 s" + kHeldTail);
}

// Through a logger prepared with limit_client_warnings: only warnings logged inside a client's
// scope are charged, other levels and other threads are not, and the report is one line.
TEST(ClientWarningScope, ChargesOnlyTheClientsOwnWarnings) {
  LogCapture log;
  limit_client_warnings(*spdlog::default_logger());
  ClientWarningBudget budget;
  {
    const ClientWarningScope scope(budget, client_warning_source(7));
    for (int i = 0; i < 100; ++i) spdlog::warn("bad frame {}", i);
    spdlog::info("an info line is never held back");
    std::thread([] { spdlog::warn("another thread is not this client"); }).join();
    log_suppressed_warnings(client_warning_source(7), budget.take_suppressed());
  }
  spdlog::warn("outside any client");

  const auto held = log.count(warn, "bad frame ");
  EXPECT_GE(held, 1U);
  EXPECT_LE(held, 2 * ClientWarningBudget::kPerWindow);  // the loop may straddle one window
  EXPECT_TRUE(log.has(info, "an info line is never held back"));
  EXPECT_TRUE(log.has(warn, "another thread is not this client"));
  EXPECT_TRUE(log.has(warn, "outside any client"));
  // Every warning is either logged or counted in a report.
  std::uint64_t reported = 0;
  for (const auto& line : log.lines()) {
    if (line.text.starts_with("client 7: ")) {
      EXPECT_TRUE(line.text.ends_with(kHeldTail)) << line.text;
      reported += std::stoull(line.text.substr(10));
    }
  }
  EXPECT_EQ(held + reported, 100U);
}

// Error lines are held back only for a source whose errors can only be about its own input (a
// Herald sender's refused requests); a client's scope may see errors that are the gateway's own.
TEST(ClientWarningScope, ChargesErrorLinesOnlyWhereTheSourceSaysSo) {
  struct Case {
    WarningSource source;
    bool held;
  };
  for (const auto& c : {Case{client_warning_source(7), false},
                        Case{{"Herald sender 10.0.0.5", "line(s) it caused", true}, true}}) {
    SCOPED_TRACE(c.source.name);
    LogCapture log;
    limit_client_warnings(*spdlog::default_logger());
    ClientWarningBudget budget;
    {
      const ClientWarningScope scope(budget, c.source);
      for (int i = 0; i < 100; ++i) spdlog::error("refused {}", i);
    }
    const auto logged = log.count(err, "refused ");
    if (c.held) {
      EXPECT_GE(logged, 1U);
      EXPECT_LE(logged, 2 * ClientWarningBudget::kPerWindow);  // the loop may straddle one window
    } else {
      EXPECT_EQ(logged, 100U);
    }
  }
}

// The report of a source that went quiet names it as its own lines do: a client by its number, a
// remote address as the address.
TEST(ClientWarningBudgets, IdleSourcesAreDroppedWithTheirReport) {
  struct Case {
    WarningSource quiet;
    WarningSource other;
    std::string report;
  };
  for (const auto& c : {
           Case{client_warning_source(1), client_warning_source(2),
                "client 1: 3 more warning(s) it caused in 1 s" + kHeldTail},
           Case{{"Herald sender 10.0.0.5", "line(s) it caused", true},
                {"Herald sender ::1"},
                "Herald sender 10.0.0.5: 3 more line(s) it caused in 1 s" + kHeldTail},
           Case{{"GT06 devices at 10.0.0.5", "line(s) their connections caused"},
                {"GT06 devices at 10.0.0.6"},
                "GT06 devices at 10.0.0.5: 3 more line(s) their connections caused in 1 s" + kHeldTail},
       }) {
    SCOPED_TRACE(c.quiet.name);
    LogCapture log;
    ClientWarningBudgets budgets;
    const auto start = Clock::now();
    auto first = budgets.for_source(c.quiet, start);
    for (int i = 0; i < 8; ++i) first->admit(start);
    EXPECT_EQ(budgets.for_source(c.quiet, start + milliseconds(500)), first);  // the same source, the same budget
    first.reset();
    // The first source has been quiet long enough: another's warning drops it and reports its count.
    budgets.for_source(c.other, start + ClientWarningBudgets::kIdle + milliseconds(600));
    EXPECT_TRUE(log.has(warn, c.report));
    EXPECT_EQ(budgets.for_source(c.quiet, start + ClientWarningBudgets::kIdle + milliseconds(700))->take_suppressed().count,
              0U);
  }
}

// Lines that their sources' own budgets let through: 20 a second from all of them, then one count
// of the lines held back and of the sources they came from, each source counted once.
TEST(WarningKind, TwentyASecondFromAllSourcesThenOneCountOfLinesAndSources) {
  WarningKind kind("Herald senders", "address(es)");
  ClientWarningBudget a;
  ClientWarningBudget b;
  const auto start = Clock::now();
  for (int i = 0; i < 20; ++i) {
    const auto admission = kind.admit(i % 2 == 0 ? &a : &b, 1, start + milliseconds(i));
    EXPECT_TRUE(admission.log);
    EXPECT_EQ(admission.report, "");
  }
  struct Step {
    ClientWarningBudget* source;
    std::uint64_t lines;
    milliseconds at;
    bool log;
    std::string report;
  };
  const std::vector<Step> steps{
      {&a, 1, milliseconds(100), false, ""},
      {&a, 1, milliseconds(200), false, ""},
      {&b, 1, milliseconds(300), false, ""},
      {&a, 7, milliseconds(400), false, ""},  // a source's own count line stands for its lines
      {nullptr, 2, milliseconds(999), false, ""},  // a source that is gone counts as one more
      {&a, 1, milliseconds(1000), true,
       "Herald senders: 12 more line(s) from 3 address(es) were not logged (at most 20 a second from all of them)"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.at.count());
    const auto admission = kind.admit(step.source, step.lines, start + step.at);
    EXPECT_EQ(admission.log, step.log);
    EXPECT_EQ(admission.report, step.report);
  }
  // A source is counted again in the next report.
  for (int i = 0; i < 20; ++i) kind.admit(&b, 1, start + milliseconds(1001));
  EXPECT_EQ(kind.take_report(start + milliseconds(1500)), "");  // its second is not over
  EXPECT_EQ(kind.take_report(start + milliseconds(2000)),
            "Herald senders: 1 more line(s) from 1 address(es) were not logged (at most 20 a second from all of "
            "them)");
  EXPECT_EQ(kind.take_report(start + milliseconds(2000)), "");
}

// Through the logger, a crowd of sources with one warning each: a few lines, and the count of the
// rest is logged once their second is over, with nothing more logged to bring it; a kind that goes
// reports what it holds at once.
TEST(WarningKind, ACrowdOfSourcesLeavesAFewLinesAndTheCountEvenWhenNothingFollows) {
  constexpr int kSources = 3000;
  const auto count_lines = [](const LogCapture& log, std::uint64_t& reported) {
    std::size_t logged = 0;
    for (const auto& line : log.lines()) {
      if (line.text.starts_with("refused ")) {
        ++logged;
      } else if (line.text.starts_with("clients: ")) {
        EXPECT_TRUE(line.text.ends_with(" were not logged (at most 20 a second from all of them)")) << line.text;
        reported += std::stoull(line.text.substr(9));
      }
    }
    return logged;
  };
  for (const bool kind_goes : {false, true}) {
    SCOPED_TRACE(kind_goes);
    LogCapture log;
    limit_client_warnings(*spdlog::default_logger());
    auto kind = client_warning_kind();
    {
      std::vector<ClientWarningBudget> budgets(kSources);
      for (int i = 0; i < kSources; ++i) {
        const ClientWarningScope scope(budgets[static_cast<std::size_t>(i)],
                                       client_warning_source(static_cast<Transport::ClientId>(i), kind));
        spdlog::warn("refused {}", i);
      }
    }
    if (kind_goes) {
      kind.reset();
    }
    std::uint64_t reported = 0;
    std::size_t logged = 0;
    EXPECT_TRUE(wait_for([&] {
      reported = 0;
      logged = count_lines(log, reported);
      return logged + reported == kSources;
    })) << logged << " logged, " << reported << " counted";
    EXPECT_LE(logged, 2 * WarningKind::kPerSecond);  // the loop may straddle one second
    EXPECT_LE(log.lines().size(), logged + 2);
    EXPECT_TRUE(log.has(warn, " client(s) were not logged"));
  }
}

}  // namespace
}  // namespace veltraxon::gateway
