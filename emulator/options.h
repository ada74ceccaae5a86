// The emulator's command line.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"

namespace tessra::emulator {

extern const char kUsage[];

struct Options {
  std::string adminToken;
  std::string host = "127.0.0.1";  // numeric; IPv6 without brackets
  int port = 0;                    // 0: any free port
  std::chrono::seconds tokenTTL{std::chrono::minutes(15)};
  // Added before every answer, twice before the first on a connection: a distant service.
  std::chrono::milliseconds latency{0};
  bool verbose = false;
  bool help = false;
};

// `args` without the program name; `envAdminToken` is TESSRA_EMULATOR_ADMIN_TOKEN (empty when
// unset). The flag wins over the environment. There is no built-in admin token: without one
// the emulator must not start. A listen address that is not loopback needs --allow-remote.
Result<Options> ParseOptions(const std::vector<std::string>& args, std::string_view envAdminToken);

// "http://127.0.0.1:8080", "http://[::1]:8080"
std::string BaseURL(const std::string& host, int port);

}  // namespace tessra::emulator
