// The request log of development runs: one line per request with the method and the path as
// sent. Bodies, headers and query strings are never written, so no credential or secret value
// reaches it.
#pragma once

#include <string>
#include <string_view>

namespace tessra::server::http {

// "METHOD PATH\n", every byte of either that is not printable ASCII written as %XX.
std::string RequestLogLine(std::string_view method, std::string_view path);

}  // namespace tessra::server::http
