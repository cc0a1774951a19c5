#include "protobuf_log.h"

#include <string>

#include <google/protobuf/stubs/logging.h>
#include <spdlog/spdlog.h>

#include "log_text.h"

namespace veltraxon::gateway {

namespace {

void log_protobuf_line(google::protobuf::LogLevel level, const char* /*file*/, int /*line*/,
                       const std::string& message) {
  // The library may log from any thread and its callers cannot catch what a handler throws.
  try {
    const std::string text = log_text(message, 512);
    switch (level) {
      case google::protobuf::LOGLEVEL_INFO:
        spdlog::debug("protobuf: {}", text);
        break;
      case google::protobuf::LOGLEVEL_WARNING:
      case google::protobuf::LOGLEVEL_ERROR:
        spdlog::warn("protobuf: {}", text);
        break;
      case google::protobuf::LOGLEVEL_FATAL:
        spdlog::critical("protobuf: {}", text);
        break;
    }
  } catch (...) {
  }
}

}  // namespace

void route_protobuf_log() { google::protobuf::SetLogHandler(&log_protobuf_line); }

}  // namespace veltraxon::gateway
