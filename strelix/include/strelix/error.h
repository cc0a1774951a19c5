#pragma once

#include <stdexcept>
#include <string>

#include <strelix/export.h>

// strelix::ErrorCode, the relay protocol's error codes, which every client of it shares.
#include "relaycommon/error_code.h"

namespace strelix {

// The library's exception: what() is the message, code() the error code.
class STRELIX_EXPORT Error : public std::runtime_error {
 public:
  Error(ErrorCode code, const std::string& message);
  ~Error() override;

  ErrorCode code() const noexcept { return code_; }

 private:
  ErrorCode code_;
};

// The Error for an "error" frame of the relay: its code string (matched exactly;
// unknown codes, the empty one included, give kServer) and message (unchanged).
STRELIX_EXPORT Error ErrorForCode(const std::string& code, const std::string& message);

}  // namespace strelix
