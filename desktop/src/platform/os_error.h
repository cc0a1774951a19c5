#pragma once

#include <string>
#include <system_error>

namespace veltraxon_desktop_lib::platform {

// The text a failed system call shows the user: the system's description and the error number,
// e.g. "No such file or directory (os error 2)".
std::string os_error_text(const std::error_code& error);
std::string os_error_text(int errnum);

}  // namespace veltraxon_desktop_lib::platform
