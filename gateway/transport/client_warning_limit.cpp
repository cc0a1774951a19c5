#include "client_warning_limit.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace veltraxon::gateway {

namespace {

thread_local const ClientWarningScope* current_scope = nullptr;

// Passes every line on, except warnings (and errors, where the source says so) charged to a source
// whose budget is spent.
class ClientWarningFilter final : public spdlog::sinks::dist_sink<std::mutex> {
 public:
  explicit ClientWarningFilter(std::vector<spdlog::sink_ptr> sinks)
      : spdlog::sinks::dist_sink<std::mutex>(std::move(sinks)) {}

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    const ClientWarningScope* const scope = ClientWarningScope::current();
    const bool charged = message.level == spdlog::level::warn ||
                         (message.level == spdlog::level::err && scope != nullptr && scope->source().errors_too);
    if (scope == nullptr || !charged) {
      dist_sink::sink_it_(message);
      return;
    }
    const auto decision = scope->budget().admit(std::chrono::steady_clock::now());
    if (decision.suppressed_before > 0) {
      const std::string text = suppressed_warnings_text(scope->source(), decision.suppressed_before);
      const spdlog::details::log_msg summary(message.time, message.source, message.logger_name,
                                             spdlog::level::warn, text);
      dist_sink::sink_it_(summary);
    }
    if (decision.log) {
      dist_sink::sink_it_(message);
    }
  }
};

}  // namespace

WarningSource client_warning_source(Transport::ClientId client) {
  return WarningSource{fmt::format("client {}", client)};
}

std::string suppressed_warnings_text(const WarningSource& source, std::uint64_t count) {
  return fmt::format("{}: {} more {} were not logged (at most {} a second)", source.name, count, source.held,
                     ClientWarningBudget::kPerSecond);
}

ClientWarningBudget::Decision ClientWarningBudget::admit(
    std::chrono::steady_clock::time_point now) {
  const std::lock_guard lock(mutex_);
  Decision decision;
  if (!started_ || now - window_start_ >= kWindow) {
    started_ = true;
    window_start_ = now;
    in_window_ = 0;
    decision.suppressed_before = std::exchange(suppressed_, 0);
  }
  if (in_window_ < kPerSecond) {
    ++in_window_;
  } else {
    ++suppressed_;
    decision.log = false;
  }
  return decision;
}

std::uint64_t ClientWarningBudget::take_suppressed() {
  const std::lock_guard lock(mutex_);
  return std::exchange(suppressed_, 0);
}

ClientWarningScope::ClientWarningScope(ClientWarningBudget& budget, WarningSource source)
    : budget_(budget), source_(std::move(source)), outer_(current_scope) {
  current_scope = this;
}

ClientWarningScope::~ClientWarningScope() { current_scope = outer_; }

const ClientWarningScope* ClientWarningScope::current() { return current_scope; }

std::shared_ptr<ClientWarningBudget> ClientWarningBudgets::for_source(const WarningSource& source,
                                                                      std::chrono::steady_clock::time_point now) {
  std::vector<std::pair<WarningSource, std::uint64_t>> reports;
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
        if (const auto count = entry.budget->take_suppressed(); count > 0) {
          reports.emplace_back(entry.source, count);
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
  for (const auto& [gone, count] : reports) {
    log_suppressed_warnings(gone, count);
  }
  return budget;
}

void log_suppressed_warnings(const WarningSource& source, std::uint64_t count) {
  if (count == 0) {
    return;
  }
  // The report itself is never held back, whatever scope this thread is in.
  const ClientWarningScope* const scope = std::exchange(current_scope, nullptr);
  spdlog::warn("{}", suppressed_warnings_text(source, count));
  current_scope = scope;
}

void limit_client_warnings(spdlog::logger& logger) {
  auto filter = std::make_shared<ClientWarningFilter>(logger.sinks());
  logger.sinks() = {std::move(filter)};
}

}  // namespace veltraxon::gateway
