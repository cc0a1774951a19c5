#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "platform/child_event.h"
#include "platform/unique_fd.h"

namespace veltraxon_desktop_lib::platform {

// The receiving end of one child's events. A thread of its own reads both output pipes as lines
// and watches for the child's end; the queue closes after the termination event. Destroying the
// receiver stops that thread (the child itself keeps running).
class ChildEvents {
 public:
  ChildEvents(UniqueFd stdout_read, UniqueFd stderr_read, std::shared_ptr<const UniqueFd> pidfd);
  ChildEvents(ChildEvents&&) noexcept;
  ChildEvents& operator=(ChildEvents&&) noexcept;
  ~ChildEvents();

  // The next event; nothing once the queue has closed or `stop` is requested.
  std::optional<ChildEvent> next(std::stop_token stop);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace veltraxon_desktop_lib::platform
