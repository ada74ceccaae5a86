// What the http layer answers: a status, a JSON body or none, and the few headers that go with
// some statuses. Refusal kinds of the service become statuses here and nowhere else.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "server/service/service.h"

namespace tessra::server::http {

struct Reply {
  int status = 200;
  std::string body;  // JSON unless contentType says otherwise; or empty for none
  const char* contentType = "application/json";
  std::string allow;  // the Allow header of a 405
  std::chrono::seconds retryAfter{0};  // the Retry-After header, when above zero
  bool closeConnection = false;  // the request's body was not read, so the connection ends
};

// A JSON body with its status; an empty body stays empty (204).
Reply JsonReply(int status, std::string body);

// {"error": message} with `status`.
Reply ErrorReply(int status, std::string_view message);

Reply RefusalReply(const service::Refusal& refusal);

}  // namespace tessra::server::http
