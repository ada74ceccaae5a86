// Timestamps as the service writes them: RFC 3339 in UTC, whole seconds.
#pragma once

#include <chrono>
#include <string>

namespace tessra::emulator {

// "2026-12-14T06:44:23Z"
std::string FormatRFC3339(std::chrono::system_clock::time_point t);

}  // namespace tessra::emulator
