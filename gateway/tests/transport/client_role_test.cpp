/*
 * Checks how role_from_target reads a client's role from the request target of its connection. The
 * result is Viewer when one parameter of the query is exactly role=viewer, and Operator otherwise,
 * including for an empty target.
 */
#include <gtest/gtest.h>

#include "transport/client_role.h"

namespace veltraxon::gateway {
namespace {

TEST(ClientRole, ViewerOnlyForAWholeRoleViewerParameterOfTheQuery) {
  using Role = Transport::ClientRole;
  const struct {
    const char* target;
    Role role;
  } cases[] = {
      {"/?role=viewer", Role::Viewer},
      {"/?x=1&role=viewer", Role::Viewer},
      {"/?role=viewer&x=1", Role::Viewer},
      {"/ws?a&&role=viewer", Role::Viewer},
      {"/?role=operator&role=viewer", Role::Viewer},
      {"/", Role::Operator},
      {"", Role::Operator},
      {"/?", Role::Operator},
      {"/?role=VIEWER", Role::Operator},
      {"/?role=viewer2", Role::Operator},
      {"/?xrole=viewer", Role::Operator},
      {"/?role=viewer ", Role::Operator},
      {"/?role%3Dviewer", Role::Operator},  // not decoded
      {"/role=viewer", Role::Operator},     // no query at all
      {"/a?b?role=viewer", Role::Operator},  // the query starts after the first "?": "b?role=viewer"
  };
  // Position doesn't matter: role=operator&role=viewer still gives Viewer. Letter case and extra
  // characters do, so VIEWER and viewer2 give Operator.
  for (const auto& c : cases) {
    EXPECT_EQ(role_from_target(c.target), c.role) << c.target;
  }
}

}  // namespace
}  // namespace veltraxon::gateway
