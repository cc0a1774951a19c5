#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "commands.h"
#include "result.h"

namespace veltraxon_desktop_lib {

class AppHandle;

// The entry of every call the page makes to the program: it matches the command name, reads the
// arguments and runs the command. Results and failures are JSON values (a failure is the message
// string).
class CommandHandler {
 public:
  // Called exactly once per handled call: success with the command's result, or failure with its
  // message.
  using Reply = std::function<void(Result<nlohmann::json>)>;

  CommandHandler(AppHandle& app, commands::Activation activation);

  // False when `name` is none of the program's commands (compared exactly, case-sensitively); then
  // `reply` is not called. `activate` and `disconnect` reply later, from their background tasks
  // (an `activate` while another activation or a disconnect runs is refused at once); the others
  // reply before this returns.
  bool handle(std::string_view name, const nlohmann::json& args, const Reply& reply);

 private:
  void activate(const nlohmann::json& args, const Reply& reply);

  AppHandle& app_;
  commands::Activation activation_;
};

}  // namespace veltraxon_desktop_lib
