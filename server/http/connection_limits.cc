/*
 * Counts open connections per address under one mutex. Admits only looks, Opened takes a place and
 * Closed gives one back. An address is erased when its count reaches zero, so the map holds only
 * addresses with open connections.
 */
#include "server/http/connection_limits.h"

namespace tessra::server::http {

bool ConnectionLimits::Admits(const std::string& address) {
  // unlimited_ never changes, so the range check needs no lock.
  if (InAnyRange(address, unlimited_)) return true;
  std::lock_guard lock(mutex_);
  auto found = open_.find(address);
  return found == open_.end() || found->second < per_address_;
}

bool ConnectionLimits::Opened(const std::string& address) {
  bool unlimited = InAnyRange(address, unlimited_);
  std::lock_guard lock(mutex_);
  // Unlimited addresses are counted too, so their Closed calls match. operator[] may insert a zero
  // entry, which is erased if the place is refused.
  unsigned& open = open_[address];
  if (!unlimited && open >= per_address_) {
    if (open == 0) open_.erase(address);
    return false;
  }
  ++open;
  return true;
}

void ConnectionLimits::Closed(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto found = open_.find(address);
  if (found == open_.end()) return;
  if (--found->second == 0) open_.erase(found);
}

}  // namespace tessra::server::http
