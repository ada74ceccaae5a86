/*
 * Formats system-clock times as UTC text with gmtime_r, truncated to whole seconds or to
 * milliseconds. The millisecond form keeps a per-thread copy of the date-and-time text for the
 * current second and appends only the fraction.
 */
#include "server/service/timestamp.h"

#include <ctime>

#include <fmt/core.h>

namespace tessra::server::service {
namespace {

std::string DateAndTime(std::chrono::sys_seconds seconds) {
  std::time_t t = seconds.time_since_epoch().count();
  std::tm utc{};
  gmtime_r(&t, &utc);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets. For example, tm_year 126 and
  // tm_mon 11 print as 2026-12.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                     utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace

std::string FormatRfc3339(std::chrono::system_clock::time_point time) {
  return DateAndTime(std::chrono::floor<std::chrono::seconds>(time)) + "Z";
}

std::string FormatRfc3339Millis(std::chrono::system_clock::time_point time) {
  auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(time - seconds).count();
  // Every audit line asks for the time; within one second only the milliseconds change.
  thread_local std::chrono::sys_seconds cachedSecond{};
  thread_local std::string cachedText;
  // The empty check covers the first call on a thread. Without it, a time in the epoch's first
  // second would match the default cachedSecond and print empty text.
  if (cachedText.empty() || seconds != cachedSecond) {
    cachedSecond = seconds;
    cachedText = DateAndTime(seconds);
  }
  std::string text;
  text.reserve(cachedText.size() + 5);
  text += cachedText;
  text += '.';
  // millis is 0 to 999 because of the floor above. For example, 42 gives the digits 0, 4 and 2.
  text += static_cast<char>('0' + millis / 100);
  text += static_cast<char>('0' + millis / 10 % 10);
  text += static_cast<char>('0' + millis % 10);
  text += 'Z';
  return text;
}

}  // namespace tessra::server::service
