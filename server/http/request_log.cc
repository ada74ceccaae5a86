/*
 * Builds a request log line by copying printable ASCII and writing every other byte as %XX in
 * upper-case hex, including space, DEL and each byte of a multi-byte character.
 */
#include "server/http/request_log.h"

#include <fmt/core.h>

namespace tessra::server::http {
namespace {

void AppendPrintable(std::string& line, std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7F) {
      line += fmt::format("%{:02X}", c);
    } else {
      line += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string RequestLogLine(std::string_view method, std::string_view path) {
  std::string line;
  AppendPrintable(line, method);
  line += ' ';
  AppendPrintable(line, path);
  line += '\n';
  return line;
}

}  // namespace tessra::server::http
