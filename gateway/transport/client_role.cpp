/*
 * Walks the query of a request target one parameter at a time until a match or its end settles the
 * role.
 */
#include "client_role.h"

namespace veltraxon::gateway {

Transport::ClientRole role_from_target(std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) {
    return Transport::ClientRole::Operator;
  }
  std::string_view query = target.substr(question + 1);
  for (;;) {
    const auto amp = query.find('&');
    // On the last parameter amp is npos, and substr takes the whole rest.
    if (query.substr(0, amp) == "role=viewer") {
      return Transport::ClientRole::Viewer;
    }
    if (amp == std::string_view::npos) {
      return Transport::ClientRole::Operator;
    }
    query.remove_prefix(amp + 1);
  }
}

}  // namespace veltraxon::gateway
