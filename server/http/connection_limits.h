// How many connections each client address holds, so that one address cannot take every
// connection the server allows. Trusted proxies carry many clients and are not limited.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <unordered_map>

#include "server/http/address.h"

namespace tessra::server::http {

class ConnectionLimits {
 public:
  ConnectionLimits(unsigned perAddress, std::span<const Cidr> unlimited)
      : per_address_(perAddress), unlimited_(unlimited) {}

  // Whether a new connection from `address` may be accepted now (a look, taking no place).
  bool Admits(const std::string& address);
  // Takes a place for a connection from `address`; false, taking none, when it has no room.
  bool Opened(const std::string& address);
  // Gives back the place of a connection that Opened admitted.
  void Closed(const std::string& address);

 private:
  const unsigned per_address_;
  const std::span<const Cidr> unlimited_;
  std::mutex mutex_;
  std::unordered_map<std::string, unsigned> open_;
};

}  // namespace tessra::server::http
