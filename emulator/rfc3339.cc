/*
 * Formats a time point as an RFC 3339 UTC timestamp in whole seconds.
 */
#include "emulator/rfc3339.h"

#include <ctime>

#include <fmt/core.h>

namespace tessra::emulator {

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  // Flooring drops any fraction instead of rounding up.
  std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 and tm_mon from 0.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace tessra::emulator
