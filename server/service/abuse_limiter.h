// Locks out an address that keeps presenting bad credentials.
//
// Failures are counted per address group: an IPv4 address alone, an IPv6 address by its /64
// (one host usually holds a whole /64). More than `maxFailures` within `window` locks the group
// for one window from the failure that crossed the limit. The table is bounded: when full, the
// group that failed least recently is forgotten. Only failures and lock checks touch it, so
// successful requests never wait on it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessra::server::service {

using Clock = std::function<std::chrono::system_clock::time_point()>;

struct LimiterOptions {
  int maxFailures = 20;
  std::chrono::seconds window{60};
  std::size_t capacity = 65536;
  Clock clock = [] { return std::chrono::system_clock::now(); };
};

class AbuseLimiter {
 public:
  explicit AbuseLimiter(LimiterOptions options);

  // How long the address stays locked (at least a second), or nullopt when it is not.
  std::optional<std::chrono::seconds> LockedFor(std::string_view address);
  // Counts a failed credential from the address.
  void RecordFailure(std::string_view address);

  std::size_t size();

 private:
  using TimePoint = std::chrono::system_clock::time_point;
  struct Entry {
    TimePoint windowStart;
    int failures = 0;
    std::optional<TimePoint> lockedUntil;
    std::list<std::string>::iterator recency;  // position in recency_, most recent first
  };

  const LimiterOptions options_;
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> recency_;
};

// The group an address counts in: IPv4 as its 4 bytes (also when written IPv4-mapped), IPv6 as
// its first 8 bytes; text that is no numeric address counts as itself.
std::string AddressGroup(std::string_view address);

}  // namespace tessra::server::service
