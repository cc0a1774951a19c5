/*
 * Gives each Action::Result listed here a readable text for logs and messages, writing it to the
 * stream and returning that stream so that output can be chained.
 */
#include "veltraxon/mav/action.h"

namespace veltraxon::mav {

std::ostream& operator<<(std::ostream& str, Action::Result result)
{
    switch (result) {
    case Action::Result::Unknown: return str << "Unknown";
    case Action::Result::Success: return str << "Success";
    case Action::Result::NoSystem: return str << "No System";
    case Action::Result::ConnectionError: return str << "Connection Error";
    case Action::Result::Busy: return str << "Busy";
    case Action::Result::CommandDenied: return str << "Command Denied";
    case Action::Result::CommandDeniedLandedStateUnknown: return str << "Command Denied Landed State Unknown";
    case Action::Result::CommandDeniedNotLanded: return str << "Command Denied Not Landed";
    case Action::Result::Timeout: return str << "Timeout";
    case Action::Result::VtolTransitionSupportUnknown: return str << "Vtol Transition Support Unknown";
    case Action::Result::NoVtolTransitionSupport: return str << "No Vtol Transition Support";
    case Action::Result::ParameterError: return str << "Parameter Error";
    case Action::Result::Unsupported: return str << "Unsupported";
    case Action::Result::Failed: return str << "Failed";
    case Action::Result::InvalidArgument: return str << "Invalid Argument";
    }
    // Reached only by a value without a case above, such as an integer cast to the enum; it prints
    // the same text as Result::Unknown. With no default label in the switch, the compiler can warn
    // about an enumerator that was added but not listed.
    return str << "Unknown";
}

}  // namespace veltraxon::mav
