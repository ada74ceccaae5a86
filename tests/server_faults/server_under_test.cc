/*
 * Runs the built tessra-server in an environment cleared of outside settings that carries a fixed
 * admin token, either to its end or kept running with its port read from its first output line.
 * StartedServer sends raw HTTP bytes through exchanges on its port, and Call wraps a method, path,
 * bearer and body into one of these exchanges. AccessToken chains project creation, a setup key,
 * enrollment and a token exchange, each checked by Member, which throws on any failed step.
 * ErrorText recognizes the refusal body the tests expect.
 */
#include "tests/server_faults/server_under_test.h"

#include <stdexcept>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

namespace tessra::testing {
namespace {

// A string member of a successful answer's body; throws when there is none.
std::string Member(const std::optional<HttpAnswer>& answer, const char* what, const char* name) {
  // Any status of 300 or above counts as failure. The message then carries the status and body, or
  // 0 and "no answer" when nothing came back.
  if (!answer || answer->status >= 300) {
    throw std::runtime_error(fmt::format("{}: {} {}", what, answer ? answer->status : 0,
                                         answer ? answer->body : "no answer"));
  }
  // Parsing does not throw: invalid JSON yields a discarded value, which is not an object, so the
  // next check throws with the body in its message.
  auto json = nlohmann::json::parse(answer->body, nullptr, false);
  if (!json.is_object() || !json.contains(name) || !json[name].is_string()) {
    throw std::runtime_error(fmt::format("{}: no {} in {}", what, name, answer->body));
  }
  return json[name].get<std::string>();
}

}  // namespace

std::map<std::string, std::optional<std::string>> ServerEnvironment() {
  auto env = WithoutOutsideSettings();
  env["TESSRA_SERVER_ADMIN_TOKEN"] = kAdminToken;
  env["CREDENTIALS_DIRECTORY"] = std::nullopt;
  return env;
}

Outcome RunServer(std::vector<std::string> args) {
  args.insert(args.begin(), BuiltProgram("tessra-server"));
  return RunProgram(std::move(args), {.env = ServerEnvironment()});
}

StartedServer::StartedServer(std::vector<std::string> args) {
  args.insert(args.begin(), BuiltProgram("tessra-server"));
  process_ = std::make_unique<Process>(std::move(args), Options{.env = ServerEnvironment()});
  const std::string line = process_->ReadLine();
  const std::string prefix = "listening on http://127.0.0.1:";
  if (!line.starts_with(prefix)) throw std::runtime_error("no listening line: " + line);
  port_ = static_cast<uint16_t>(std::stoi(line.substr(prefix.size())));
}

std::unique_ptr<TestClient> StartedServer::Connect() const {
  return TestClient::Connect("127.0.0.1", port_);
}

std::optional<HttpAnswer> StartedServer::Send(std::string_view request) const {
  return server::http::testing::Exchange(port_, request);
}

std::optional<HttpAnswer> StartedServer::Call(std::string_view method, std::string_view path,
                                              std::string_view bearer,
                                              std::string_view body) const {
  return Send(TestClient::Request(method, path, body,
                                  fmt::format("Authorization: Bearer {}\r\n", bearer)));
}

std::string StartedServer::AccessToken(const std::string& project, const std::string& role) {
  std::string setupKey;
  // operator[] inserts false for an unseen project, so only the first call for a project creates
  // it and keeps the setup key from that answer.
  if (!projects_[project]) {
    projects_[project] = true;
    setupKey = Member(Call("POST", "/v1/projects", kAdminToken,
                           nlohmann::json{{"name", project}}.dump()),
                      "create project", "setupKey");
  }
  // The setup key returned at creation is used only for an admin device. Other roles, and any
  // later call for a known project, fetch a new key for the role.
  if (role != "admin" || setupKey.empty()) {
    setupKey = Member(Call("POST", fmt::format("/v1/projects/{}/setup-key", project),
                           kAdminToken, nlohmann::json{{"role", role}}.dump()),
                      "setup key", "setupKey");
  }
  const std::string refresh =
      Member(Call("POST", "/v1/enroll", setupKey, nlohmann::json{{"project", project}}.dump()),
             "enroll", "refreshToken");
  // The refresh token is sent as the bearer with an empty body.
  return Member(Call("POST", "/v1/token", refresh), "token", "accessToken");
}

std::optional<std::string> ErrorText(const std::string& body) {
  // size() == 1 rejects a body with any member besides "error", such as
  // {"error":"x","detail":"y"}.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || json.size() != 1 || !json.contains("error") ||
      !json["error"].is_string()) {
    return std::nullopt;
  }
  return json["error"].get<std::string>();
}

}  // namespace tessra::testing
