/*
 * Prints a result as readable text; a value outside the listed cases leaves the switch and prints
 * as Unknown, like the enumerator of that name.
 */
#include "veltraxon/mav/info.h"

namespace veltraxon::mav {

std::ostream& operator<<(std::ostream& str, Info::Result result)
{
    switch (result) {
    case Info::Result::Unknown: return str << "Unknown";
    case Info::Result::Success: return str << "Success";
    case Info::Result::InformationNotReceivedYet: return str << "Information Not Received Yet";
    case Info::Result::NoSystem: return str << "No System";
    }
    return str << "Unknown";
}

}  // namespace veltraxon::mav
