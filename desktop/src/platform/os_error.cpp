/*
 * Adds the error number to system messages by way of the errno overload; codes of other categories
 * keep their own message, without a number.
 */
#include "platform/os_error.h"

namespace veltraxon_desktop_lib::platform {

std::string os_error_text(const std::error_code& error) {
  if (error.category() == std::generic_category() || error.category() == std::system_category()) {
    return os_error_text(error.value());
  }
  return error.message();
}

std::string os_error_text(int errnum) {
  return std::system_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace veltraxon_desktop_lib::platform
