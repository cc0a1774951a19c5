#pragma once

#include <cstddef>
#include <memory>

#include "fleet/fleet_manager.h"
#include "transport/client_warning_limit.h"
#include "transport/transport.h"
#include "wards/ward_manager.h"

namespace veltraxon::gateway {

// The transport's receive callback: limits the frame size, parses the frame, turns a viewer's
// requests away with "read-only session" (viewer_refusal.h), hands each operator request to the
// handler of its kind and broadcasts the acknowledgement the handler returns, to every client.
//
// Runs on the transport's threads, several at once; it takes no lock of its own. It never throws:
// a failure while handling one frame is logged with the client id and the gateway goes on serving.
// Warnings logged while a client's frame is handled are charged to that client
// (ClientWarningScope), so that one client cannot flood the log.
class InboundRouter {
 public:
  static constexpr std::size_t kMaxFrameBytes = 1'048'576;

  InboundRouter(Transport& transport, WardManager& wards, FleetManager& fleets);

  void operator()(Transport::ClientId client, const Transport::Frame& frame) const noexcept;

 private:
  void route(Transport::ClientId client, const Transport::Frame& frame) const;
  void dispatch(Transport::ClientId client, const veltraxon::v1::Envelope& envelope) const;

  Transport& transport_;
  WardManager& wards_;
  FleetManager& fleets_;
  std::shared_ptr<ClientWarningBudgets> warning_budgets_ = std::make_shared<ClientWarningBudgets>();
};

}  // namespace veltraxon::gateway
