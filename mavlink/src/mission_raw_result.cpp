/*
 * Writes a raw mission result to a stream as readable words, for logs and messages. The stream is
 * returned so that output can be chained, and no newline or flush is added.
 */
#include "veltraxon/mav/mission_raw.h"

namespace veltraxon::mav {

std::ostream& operator<<(std::ostream& str, MissionRaw::Result result)
{
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a result added without a text. Add new results here as well as to the enum.
    switch (result) {
    case MissionRaw::Result::Unknown: return str << "Unknown";
    case MissionRaw::Result::Success: return str << "Success";
    case MissionRaw::Result::Error: return str << "Error";
    case MissionRaw::Result::TooManyMissionItems: return str << "Too Many Mission Items";
    case MissionRaw::Result::Busy: return str << "Busy";
    case MissionRaw::Result::Timeout: return str << "Timeout";
    case MissionRaw::Result::InvalidArgument: return str << "Invalid Argument";
    case MissionRaw::Result::Unsupported: return str << "Unsupported";
    case MissionRaw::Result::NoMissionAvailable: return str << "No Mission Available";
    case MissionRaw::Result::TransferCancelled: return str << "Transfer Cancelled";
    case MissionRaw::Result::FailedToOpenQgcPlan: return str << "Failed To Open Qgc Plan";
    case MissionRaw::Result::FailedToParseQgcPlan: return str << "Failed To Parse Qgc Plan";
    case MissionRaw::Result::NoSystem: return str << "No System";
    case MissionRaw::Result::Denied: return str << "Denied";
    case MissionRaw::Result::MissionTypeNotConsistent: return str << "Mission Type Not Consistent";
    case MissionRaw::Result::InvalidSequence: return str << "Invalid Sequence";
    case MissionRaw::Result::CurrentInvalid: return str << "Current Invalid";
    case MissionRaw::Result::ProtocolError: return str << "Protocol Error";
    case MissionRaw::Result::IntMessagesNotSupported: return str << "Int Messages Not Supported";
    case MissionRaw::Result::FailedToOpenMissionPlannerPlan: return str << "Failed To Open Mission Planner Plan";
    case MissionRaw::Result::FailedToParseMissionPlannerPlan: return str << "Failed To Parse Mission Planner Plan";
    }
    // Reached by a value outside the enumerators, such as one cast from an integer. It prints the
    // same text as Result::Unknown, so the output does not tell the two apart.
    return str << "Unknown";
}

}  // namespace veltraxon::mav
