#pragma once
// RFC 3339 instants with up to nine fraction digits (trailing zeros dropped),
// "Z" for UTC and a signed offset for a local zone.

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tindrel {

using SysTime = std::chrono::system_clock::time_point;  // nanosecond resolution on Linux

enum class Zone { UTC, Local };

std::string FormatRFC3339(SysTime t, Zone zone = Zone::UTC);
// Whole seconds only, no fraction.
std::string FormatRFC3339Seconds(SysTime t, Zone zone = Zone::UTC);
// Accepts "Z" or a "+hh:mm"/"-hh:mm" offset and an optional fraction of up to nine digits.
Result<SysTime> ParseRFC3339(std::string_view s);

}  // namespace tindrel
