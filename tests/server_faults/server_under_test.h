// The built tessra-server as the faults suite drives it: run to its end, or started and talked
// to over raw sockets, with the credentials a test needs minted through the API itself.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/test_client.h"
#include "tests/support/process.h"

namespace tessra::testing {

using server::http::testing::HttpAnswer;
using server::http::testing::TestClient;

// Long enough for serve, which refuses admin tokens under 32 bytes.
inline const std::string kAdminToken = "admin-token-for-the-faults-suite-0123456789";

// The test's environment without outside settings, with the admin token.
std::map<std::string, std::optional<std::string>> ServerEnvironment();

// Runs `tessra-server args...` to its end.
Outcome RunServer(std::vector<std::string> args);

class StartedServer {
 public:
  // Starts `tessra-server args...` and reads its listening line; throws std::runtime_error
  // when the line does not come.
  explicit StartedServer(std::vector<std::string> args);

  uint16_t port() const { return port_; }
  Process& process() { return *process_; }

  std::unique_ptr<TestClient> Connect() const;
  // One exchange on a fresh connection; nullopt when no answer came.
  std::optional<HttpAnswer> Send(std::string_view request) const;
  // A request with `bearer` and a JSON body, on a fresh connection.
  std::optional<HttpAnswer> Call(std::string_view method, std::string_view path,
                                 std::string_view bearer, std::string_view body = {}) const;

  // Creates `project` and enrolls a device of `role` (admin, readonly, writeonly) into it (the
  // project is made on the first call for it); the device's access token.
  std::string AccessToken(const std::string& project, const std::string& role);

 private:
  std::unique_ptr<Process> process_;
  uint16_t port_ = 0;
  std::map<std::string, bool> projects_;
};

// The text of the "error" member of a refusal's body, or nullopt when the body is not exactly
// one JSON object with a string "error".
std::optional<std::string> ErrorText(const std::string& body);

}  // namespace tessra::testing
