// Times as RFC 3339 text in UTC.
#pragma once

#include <chrono>
#include <string>

namespace tessra::server::service {

// "2026-12-14T20:17:25Z": the form of the answers' expiresAt and updatedAt.
std::string FormatRfc3339(std::chrono::system_clock::time_point time);
// "2026-12-14T20:17:25.042Z": the audit log's.
std::string FormatRfc3339Millis(std::chrono::system_clock::time_point time);

}  // namespace tessra::server::service
