// The admin API of a running server as the operator's commands call it: the server's URL, the
// admin token as the bearer credential of every request, and for https the roots to trust. One
// exchange per command, over the HTTP layer of shared/http (libcurl, opened only here: serve
// never loads it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shared/error.h"

namespace tessra::server::cmd {

inline constexpr std::string_view kDefaultServerUrl = "http://127.0.0.1:8420";
inline constexpr std::string_view kDefaultAdminTokenFile = "/etc/tessra-server/admin-token";

// Whether `url` can name a server: an absolute http:// or https:// URL with a host. The failure
// says what is wrong with it (a password in it masked). libcurl reads it: load it first
// (shared::http::LoadUrlReader).
Result<void> CheckServerUrl(std::string_view url);

class AdminClient {
 public:
  // `url`: as CheckServerUrl accepts, a trailing "/" dropped; `caFile`: empty for the system's
  // roots.
  AdminClient(std::string_view url, std::string token, std::string caFile);

  // Sends `method` to `path` (its segments percent-encoded), with `body` as JSON when given, and
  // returns the body of a 2xx answer. A refusal fails with the server's error text, its
  // controls escaped; a server that does not answer with "cannot reach the server at URL: why".
  Result<std::string> Call(std::string_view method, std::string_view path,
                           std::optional<std::string> body = std::nullopt) const;

 private:
  std::string url_;
  std::string token_;
  std::string caFile_;
};

}  // namespace tessra::server::cmd
