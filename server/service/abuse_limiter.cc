/*
 * Counts bad-credential failures per address group in a map, with a list that orders the groups by
 * latest failure so that the least recent one can be dropped when the map is full. RecordFailure
 * alone writes: it adds or moves the group, evicts, and counts within a fixed window, while
 * LockedFor only reads. One mutex guards both the map and the list, since each map entry holds an
 * iterator into the list.
 */
#include "server/service/abuse_limiter.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <utility>

namespace tessra::server::service {

// The prefixes keep the three kinds apart, so raw address bytes never equal text that failed to
// parse; the strings are built with explicit lengths, so zero bytes are kept.
std::string AddressGroup(std::string_view address) {
  std::string text(address);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
    return "4:" + std::string(reinterpret_cast<const char*>(bytes.data()), 4);
  }
  // A scope ("fe80::1%eth0") names the interface, not the host.
  if (inet_pton(AF_INET6, text.substr(0, text.find('%')).c_str(), bytes.data()) == 1) {
    // An IPv4-mapped address counts as its last four bytes, the same group as the plain IPv4 form.
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
      return "4:" + std::string(reinterpret_cast<const char*>(bytes.data()) + 12, 4);
    }
    return "6:" + std::string(reinterpret_cast<const char*>(bytes.data()), 8);
  }
  return "?:" + text;
}

AbuseLimiter::AbuseLimiter(LimiterOptions options) : options_(std::move(options)) {}

std::optional<std::chrono::seconds> AbuseLimiter::LockedFor(std::string_view address) {
  std::string group = AddressGroup(address);
  std::lock_guard lock(mutex_);
  auto found = entries_.find(group);
  if (found == entries_.end() || !found->second.lockedUntil) return std::nullopt;
  TimePoint now = options_.clock();
  if (now >= *found->second.lockedUntil) return std::nullopt;
  // Rounded up, so 0.2 seconds left reads as one second and a locked group never reads zero.
  return std::chrono::ceil<std::chrono::seconds>(*found->second.lockedUntil - now);
}

void AbuseLimiter::RecordFailure(std::string_view address) {
  std::string group = AddressGroup(address);
  TimePoint now = options_.clock();
  std::lock_guard lock(mutex_);
  auto found = entries_.find(group);
  if (found == entries_.end()) {
    // With capacity 0 nothing is ever recorded, so nothing ever locks.
    if (options_.capacity == 0) return;
    if (entries_.size() >= options_.capacity) {
      entries_.erase(recency_.back());
      recency_.pop_back();
    }
    recency_.push_front(group);
    found = entries_.emplace(group, Entry{.windowStart = now, .recency = recency_.begin()}).first;
  } else {
    recency_.splice(recency_.begin(), recency_, found->second.recency);
  }
  Entry& entry = found->second;
  if (entry.lockedUntil && now < *entry.lockedUntil) return;  // locked: nothing more to count
  // An expired lock is cleared only here. The window is fixed from its first failure, not sliding:
  // with a 60-second window, failures at 0, 20, 40 and 60 seconds count 1, 2, 3, then 1 again.
  if (entry.lockedUntil || now - entry.windowStart >= options_.window) {
    entry = Entry{.windowStart = now, .recency = entry.recency};
  }
  if (++entry.failures > options_.maxFailures) entry.lockedUntil = now + options_.window;
}

std::size_t AbuseLimiter::size() {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace tessra::server::service
