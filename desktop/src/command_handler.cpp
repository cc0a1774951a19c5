/*
 * Turns a page call into a command: the name picks the branch, arguments are checked out of the
 * JSON, and the outcome goes back through the reply callback as JSON. Quick queries are answered
 * on the calling thread, while activation and disconnect become tasks of the async runtime. An
 * activation claims the enrolment slot before its task is spawned, and the task carries the ticket
 * until the work is done.
 */
#include "command_handler.h"

#include <cstdio>

#include "app_handle.h"
#include "json_value_text.h"
#include "mavlink/ports.h"
#include "platform/async_runtime.h"
#include "state.h"

namespace veltraxon_desktop_lib {

namespace {

using Json = nlohmann::json;

std::string invalid_args(std::string_view key, std::string_view command, const std::string& reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + reason;
}

// The argument `key` of `command`: present, or the missing-key failure.
Result<const Json*> argument(const Json& args, std::string_view command, std::string_view key) {
  // Arguments that are not an object count as having no keys. The pointer returned on success
  // points into args, so it must not outlive them. A key whose value is null still counts as
  // present.
  if (args.is_object()) {
    if (const auto it = args.find(key); it != args.end()) return Result<const Json*>::success(&*it);
  }
  return Result<const Json*>::failure(invalid_args(
      key, command, "command " + std::string(command) + " missing required key " + std::string(key)));
}

Result<std::string> string_argument(const Json& args, std::string_view command, std::string_view key) {
  const auto value = argument(args, command, key);
  if (!value.ok()) return Result<std::string>::failure(value.error());
  // There is no conversion: a number such as 123456 is refused, not turned into text.
  if (!value.value()->is_string()) {
    return Result<std::string>::failure(
        invalid_args(key, command, "invalid type: " + json_value_text(*value.value()) + ", expected a string"));
  }
  return Result<std::string>::success(value.value()->get<std::string>());
}

// Maps the convention of "an error or nothing" to a reply, with JSON null standing for success.
Result<Json> from_optional_error(const std::optional<std::string>& error) {
  return error ? Result<Json>::failure(*error) : Result<Json>::success(Json(nullptr));
}

}  // namespace

CommandHandler::CommandHandler(AppHandle& app, commands::Activation activation)
    : app_(app), activation_(std::move(activation)) {}

bool CommandHandler::handle(std::string_view name, const Json& args, const Reply& reply) {
  if (name == "activate") {
    activate(args, reply);
  } else if (name == "disconnect") {
    // It may wait for an activation to give up and for the gateway to end: not on this thread.
    auto task = [this, reply](std::stop_token) { reply(from_optional_error(commands::disconnect(app_))); };
    // The task holds its own copy of the callback, so the original can still answer when the
    // runtime does not take the task.
    if (!app_.runtime().spawn(std::move(task))) {
      reply(Result<Json>::failure("the program is shutting down"));
    }
  } else if (name == "is_activated") {
    const auto activated = commands::is_activated(app_);
    reply(activated.ok() ? Result<Json>::success(Json(activated.value())) : Result<Json>::failure(activated.error()));
  } else if (name == "sidecar_status") {
    reply(Result<Json>::success(Json(commands::sidecar_status(app_))));
  } else if (name == "list_serial_ports") {
    const auto ports = mavlink::ports::list_serial_ports();
    reply(ports.ok() ? Result<Json>::success(Json(ports.value())) : Result<Json>::failure(ports.error()));
  } else {
    return false;
  }
  return true;
}

void CommandHandler::activate(const Json& args, const Reply& reply) {
  // Every argument is checked before the slot is claimed, so a malformed call never occupies it.
  // The first bad one, in the order code, relayUrl, source, decides the failure text.
  auto code = string_argument(args, "activate", "code");
  if (!code.ok()) return reply(Result<Json>::failure(code.error()));
  auto relay_url = string_argument(args, "activate", "relayUrl");
  if (!relay_url.ok()) return reply(Result<Json>::failure(relay_url.error()));
  const auto source_arg = argument(args, "activate", "source");
  if (!source_arg.ok()) return reply(Result<Json>::failure(source_arg.error()));
  auto source = mavlink::MavlinkSource::from_json(*source_arg.value());
  if (!source.ok()) return reply(Result<Json>::failure(invalid_args("source", "activate", source.error())));

  // One activation (or disconnect) at a time: a second one is refused at once.
  auto claimed = app_.state().enrolment().claim("an activation");
  if (auto* busy = std::get_if<std::string>(&claimed)) return reply(Result<Json>::failure(*busy));
  // A ticket can only be moved; holding it through a shared pointer keeps the closure copyable.
  // The slot is freed when the last owner lets go.
  auto ticket = std::make_shared<EnrolmentSlot::Ticket>(std::get<EnrolmentSlot::Ticket>(std::move(claimed)));

  auto task = [this, reply, ticket, code = std::move(code).value(), relay_url = std::move(relay_url).value(),
               source = std::move(source).value()](std::stop_token shutdown) mutable {
    // The inner lambda bounds the life of the shutdown callback. Its destructor waits for a
    // callback running on another thread, so none can still be using the ticket when it is reset
    // below.
    const auto peer_id = [&] {
      // The program's end calls the activation off like a disconnect does.
      const std::stop_callback on_shutdown(shutdown, [&ticket] { ticket->request_stop(); });
      return commands::activate(app_, activation_, code, relay_url, source, ticket->stop_token());
    }();
    ticket.reset();  // free before the page hears back, so that it can try again at once
    reply(peer_id.ok() ? Result<Json>::success(Json(peer_id.value())) : Result<Json>::failure(peer_id.error()));
  };
  if (!app_.runtime().spawn(std::move(task))) reply(Result<Json>::failure("the program is shutting down"));
}

}  // namespace veltraxon_desktop_lib
