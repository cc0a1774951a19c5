/*
 * Builds the library's exception from a code and message, mapping a relay's code string through
 * the shared relaycommon function.
 */
#include <strelix/error.h>

#include "relaycommon/error_code.h"

namespace strelix {

Error::Error(ErrorCode code, const std::string& message) : std::runtime_error(message), code_(code) {}

Error::~Error() = default;

Error ErrorForCode(const std::string& code, const std::string& message) {
  return Error(veltraxon::relaycommon::CodeForRelayError(code), message);
}

}  // namespace strelix
