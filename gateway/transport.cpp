/*
 * Maps a role to text; whatever is not Viewer reads as operator.
 */
#include "transport.h"

namespace veltraxon::gateway {

const char* role_name(Transport::ClientRole role) {
  return role == Transport::ClientRole::Viewer ? "viewer" : "operator";
}

}  // namespace veltraxon::gateway
