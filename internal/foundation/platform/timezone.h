// The time-zone database of this system.
#pragma once

#include <string_view>

namespace tolv::platform {

// Whether the zone data has a zone of this IANA name ("Europe/Berlin",
// "UTC"); false for "Local", an empty name and names that climb out of the
// zone folder.
bool TimezoneKnown(std::string_view name);

}  // namespace tolv::platform
