/*
 * Drives tessra-server as a separate process for black-box tests. RunServer runs one command to
 * its end, while RunningServer starts `serve`, learns its URL and port from the first output line,
 * and sends each HTTP request on a fresh loopback connection. ServedFolder and DatabaseNodes build
 * the `serve` arguments over a data folder or a PostgreSQL database. The API helpers chain: create
 * a project, mint a setup key, enroll for a refresh token, then trade it for an access token.
 */
#include "tests/support/tessra_server.h"

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <stdexcept>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "shared/wire.h"

namespace tessra::test_support {

using server::http::fakes::Exchange;

// The admin token is always set here, so every server started through these helpers accepts
// kAdminToken.
std::map<std::string, std::optional<std::string>> ServerEnvironment() {
  auto env = WithoutOutsideSettings();
  env["TESSRA_SERVER_ADMIN_TOKEN"] = kAdminToken;
  // nullopt keeps any CREDENTIALS_DIRECTORY of the test's own away from the server.
  env["CREDENTIALS_DIRECTORY"] = std::nullopt;
  // libpq reads these beside the conninfo; the test's own settings must not steer a node.
  for (const char* name : {"PGHOST", "PGHOSTADDR", "PGPORT", "PGDATABASE", "PGUSER", "PGPASSWORD",
                           "PGPASSFILE", "PGSERVICE", "PGSERVICEFILE", "PGOPTIONS", "PGSSLMODE",
                           "PGTARGETSESSIONATTRS", "PGCONNECT_TIMEOUT", "PGAPPNAME"}) {
    env[name] = std::nullopt;
  }
  return env;
}

Outcome RunServer(std::vector<std::string> args) {
  args.insert(args.begin(), BuiltProgram("tessra-server"));
  return RunProgram(std::move(args), {.env = ServerEnvironment()});
}

RunningServer::RunningServer(std::vector<std::string> args) {
  args.insert(args.begin(), BuiltProgram("tessra-server"));
  process_ = std::make_unique<Process>(std::move(args), Options{.env = ServerEnvironment()});
  // Construction waits for the first output line, which must announce the address; any other line
  // throws.
  const std::string line = process_->ReadLine();
  const std::string prefix = "listening on ";
  if (!line.starts_with(prefix)) throw std::runtime_error("no listening line: " + line);
  url_ = line.substr(prefix.size());
  port_ = static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
}

Outcome RunningServer::Stop() {
  process_->Signal(SIGTERM);
  return process_->Wait(std::chrono::seconds(30));
}

Outcome RunningServer::Kill() {
  process_->Signal(SIGKILL);
  return process_->Wait();
}

std::unique_ptr<TestClient> RunningServer::Connect() const {
  return TestClient::Connect("127.0.0.1", port_);
}

std::optional<HttpAnswer> RunningServer::Send(std::string_view request) const {
  return Exchange(port_, request);
}

std::optional<HttpAnswer> RunningServer::Call(std::string_view method, std::string_view path,
                                              std::string_view bearer,
                                              std::string_view body) const {
  std::string headers;
  // An empty bearer sends no Authorization header and an empty body no Content-Type, so a bodyless
  // POST carries only the token.
  if (!bearer.empty()) headers += fmt::format("Authorization: Bearer {}\r\n", bearer);
  if (!body.empty()) headers += "Content-Type: application/json\r\n";
  return Send(TestClient::Request(method, path, body, headers));
}

namespace {

// A member of a successful answer; throws with the answer when there is none.
std::string Required(const std::optional<HttpAnswer>& answer, const std::string& what,
                     const std::string& name) {
  // Three failures end as an empty value: no answer, a status of 300 or above, or a body without
  // that string member; each throws with the status (0 when there was no answer) and the body.
  std::string value = answer && answer->status < 300 ? JsonMember(answer->body, name) : "";
  if (value.empty()) {
    throw std::runtime_error(fmt::format("{}: {} {}", what, answer ? answer->status : 0,
                                         answer ? answer->body : "no answer"));
  }
  return value;
}

}  // namespace

std::string RunningServer::CreateProject(const std::string& project) const {
  return Required(Call("POST", "/v1/projects", kAdminToken,
                       shared::Encode(shared::CreateProjectRequest{.Name = project})),
                  "creating " + project, "setupKey");
}

std::string RunningServer::MintSetupKey(const std::string& project,
                                        const std::string& role) const {
  return Required(Call("POST", "/v1/projects/" + project + "/setup-key", kAdminToken,
                       shared::Encode(shared::IssueKeyRequest{.Role = role})),
                  "minting a key for " + project, "setupKey");
}

std::string RunningServer::Enroll(const std::string& project, const std::string& setup_key) const {
  return Required(Call("POST", "/v1/enroll", setup_key,
                       shared::Encode(shared::EnrollRequest{.Project = project})),
                  "enrolling in " + project, "refreshToken");
}

std::string RunningServer::AccessToken(const std::string& refresh_token) const {
  return Required(Call("POST", "/v1/token", refresh_token), "a token", "accessToken");
}

RunningServer::Device RunningServer::EnrollDevice(const std::string& project,
                                                  const std::string& role) {
  // operator[] inserts false for a project not seen before, so each project is created at most
  // once per RunningServer.
  if (!projects_[project]) {
    CreateProject(project);
    projects_[project] = true;
  }
  Device device;
  // Each call mints a new setup key of `role` and enrolls with it.
  device.refresh_token = Enroll(project, MintSetupKey(project, role));
  device.access_token = AccessToken(device.refresh_token);
  return device;
}

ServedFolder::ServedFolder() {
  const Outcome made = RunServer({"init", "--data", data(), "--root-key-file", root_key()});
  if (made.status != 0) throw std::runtime_error("init failed: " + made.err);
  WriteFile(admin_token_file(), kAdminToken + "\n");
}

std::vector<std::string> ServedFolder::ServeArgs(std::vector<std::string> extra,
                                                 const std::string& key_file) const {
  std::vector<std::string> args = {"serve", "--data", data(), "--root-key-file",
                                   key_file.empty() ? root_key() : key_file};
  // Only an exact "--listen" element in `extra` counts; otherwise port 0 on loopback lets the
  // kernel choose a free port, which the constructor reads back from the listening line.
  if (std::find(extra.begin(), extra.end(), "--listen") == extra.end()) {
    args.insert(args.end(), {"--listen", "127.0.0.1:0"});
  }
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::unique_ptr<RunningServer> ServedFolder::Serve(std::vector<std::string> extra,
                                                   const std::string& key_file) const {
  return std::make_unique<RunningServer>(ServeArgs(std::move(extra), key_file));
}

DatabaseNodes::DatabaseNodes(std::string conninfo) : conninfo_(std::move(conninfo)) {
  std::string key;
  // 32 random bytes come back as 64 hex digits and are decoded in pairs, e.g. "a1" becomes the
  // byte 0xa1, giving a 32-byte binary root key.
  const std::string hex = RandomHex(32);
  for (size_t i = 0; i < hex.size(); i += 2) {
    key += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  WriteFile(root_key(), key);
  std::filesystem::permissions(root_key(), std::filesystem::perms::owner_read |
                                               std::filesystem::perms::owner_write);
  WriteFile(admin_token_file(), kAdminToken + "\n");
}

std::string DatabaseNodes::audit_log(int node) const {
  return fmt::format("{}/audit-{}.log", dir_.path(), node);
}

std::vector<std::string> DatabaseNodes::ServeArgs(std::vector<std::string> extra) {
  // nodes_++ passes the current count and then advances it, so the first call names audit-0.log
  // and the second audit-1.log, whether or not a node ever starts.
  std::vector<std::string> args = {"serve",         "--database",         conninfo_,
                                   "--root-key-file", root_key(),          "--admin-token-file",
                                   admin_token_file(), "--audit-log",      audit_log(nodes_++),
                                   "--listen",        "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::unique_ptr<RunningServer> DatabaseNodes::Serve(std::vector<std::string> extra) {
  return std::make_unique<RunningServer>(ServeArgs(std::move(extra)));
}

std::string SecretPath(const std::string& project, const std::string& key) {
  std::string path = "/v1/projects/" + project + "/secrets";
  // An empty key gives the collection path, e.g. "/v1/projects/p/secrets"; otherwise
  // "/v1/projects/p/secrets/k".
  if (!key.empty()) path += "/" + key;
  return path;
}

std::string JsonMember(const std::string& body, const std::string& name) {
  // Parsing without exceptions yields a discarded value on bad JSON, which fails is_object, so a
  // malformed or empty body gives "" just as a missing or non-string member does.
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || !json.contains(name) || !json[name].is_string()) return "";
  return json[name].get<std::string>();
}

// Skips the three-character "sk_" prefix and keeps the 16 id characters that follow.
std::string SetupKeyId(const std::string& setup_key) { return setup_key.substr(3, 16); }

std::string DeviceId(const std::string& refresh_token) {
  return "dev_" + refresh_token.substr(3, 16);
}

std::string RandomHex(size_t count) {
  thread_local std::random_device device;
  std::string text;
  // Each draw keeps only its low byte, printed as two lower-case hex digits, so the text is 2 ×
  // count characters long.
  for (size_t i = 0; i < count; ++i) text += fmt::format("{:02x}", device() & 0xff);
  return text;
}

std::map<std::string, std::string> FilesUnder(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    // Keys are paths as the iterator yields them, beginning with `dir`; only regular files are
    // kept, and an unreadable one maps to "".
    if (entry.is_regular_file()) files[entry.path().string()] = ReadFile(entry.path().string());
  }
  return files;
}

std::optional<std::string> ErrorText(const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  // Only a single member named "error" holding a string is accepted; extra members, a non-string
  // error or bad JSON give nullopt.
  if (!json.is_object() || json.size() != 1 || !json.contains("error") ||
      !json["error"].is_string()) {
    return std::nullopt;
  }
  return json["error"].get<std::string>();
}

}  // namespace tessra::test_support
