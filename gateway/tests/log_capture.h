/*
 * Lets tests inspect what the code under test logs through spdlog's default logger. LogCapture
 * installs a logger whose sink stores level and text in memory, and puts the previous logger back
 * when destroyed, so nested captures must end in reverse order. The queries work on a copy of the
 * stored lines, taken under the sink's lock, so other threads may log meanwhile.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

namespace veltraxon::gateway::test_rig {

// Replaces the default logger for its lifetime and keeps every line logged meanwhile.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };

  LogCapture() : sink_(std::make_shared<Sink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    // Debug is the lowest level kept; trace messages never reach the sink.
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(std::move(logger));
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }

  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<Line> lines() const { return sink_->lines(); }

  // Lines of that level holding the text.
  std::size_t count(spdlog::level::level_enum level, std::string_view text) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const Line& line) {
      // An empty text is found in every line, which is what the overload without a text relies on.
      return line.level == level && line.text.find(text) != std::string::npos;
    }));
  }
  bool has(spdlog::level::level_enum level, std::string_view text) const { return count(level, text) > 0; }

  // Lines of the level, whatever they say.
  std::size_t count(spdlog::level::level_enum level) const { return count(level, ""); }

  // A line logged exactly so, written "<level> <text>" with spdlog's level name, e.g.
  // "warning delete_fleet request 'r1' rejected: ...".
  bool contains(std::string_view line) const {
    const auto all = lines();
    return std::any_of(all.begin(), all.end(), [&](const Line& logged) {
      const auto name = spdlog::level::to_string_view(logged.level);
      // The length comparison comes first and keeps the indexing below in range. For "info ready"
      // it is 4 + 1 + 5 = 10 characters.
      return line.size() == name.size() + 1 + logged.text.size() && line.starts_with({name.data(), name.size()}) &&
             line[name.size()] == ' ' && line.substr(name.size() + 1) == logged.text;
    });
  }

  void clear() { sink_->clear(); }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<Line> lines() {
      // This is the mutex base_sink holds while it calls sink_it_, which must therefore not lock
      // it again.
      const std::lock_guard lock(base_sink<std::mutex>::mutex_);
      return lines_;
    }
    void clear() {
      const std::lock_guard lock(base_sink<std::mutex>::mutex_);
      lines_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
      // The payload is only a view into the message, so the text is copied. It is the bare
      // message, without a timestamp or pattern.
      lines_.push_back({message.level, std::string(message.payload.data(), message.payload.size())});
    }
    void flush_() override {}

   private:
    std::vector<Line> lines_;
  };

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace veltraxon::gateway::test_rig
