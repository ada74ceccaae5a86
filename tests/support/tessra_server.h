// tessra-server as the black-box suites drive it: a data folder with its root key and admin token
// kept beside it (never inside), the server started on it and stopped by signal, raw requests
// and API calls for what the client cannot express.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http/fakes/test_client.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tessra::test_support {

using server::http::fakes::HttpAnswer;
using server::http::fakes::TestClient;

// serve refuses admin tokens shorter than 32 bytes.
inline const std::string kAdminToken = "server-suite-admin-token-7f3a9c2e5b8d1046";

// The test's environment without outside settings, plus the admin token.
std::map<std::string, std::optional<std::string>> ServerEnvironment();

// Runs `tessra-server args...` to its end.
Outcome RunServer(std::vector<std::string> args);

class RunningServer {
 public:
  // Starts `tessra-server args...` and reads its listening line; throws std::runtime_error
  // when none comes.
  explicit RunningServer(std::vector<std::string> args);

  const std::string& url() const { return url_; }  // "http://127.0.0.1:PORT"
  uint16_t port() const { return port_; }
  Process& process() { return *process_; }

  // SIGTERM, then the outcome (standard output without the listening line).
  Outcome Stop();
  // SIGKILL, then the outcome.
  Outcome Kill();

  // A fresh connection, for requests sent piece by piece.
  std::unique_ptr<TestClient> Connect() const;
  // One raw request on a fresh connection; nullopt when no answer came.
  std::optional<HttpAnswer> Send(std::string_view request) const;
  // One request with `bearer` (none when empty) and a JSON body, on a fresh connection;
  // nullopt when no answer came.
  std::optional<HttpAnswer> Call(std::string_view method, std::string_view path,
                                 std::string_view bearer, std::string_view body = {}) const;

  // Through the API: a new project's admin setup key; a refresh token for a setup key; an
  // access token for a refresh token. Each throws std::runtime_error when refused.
  std::string CreateProject(const std::string& project) const;
  std::string MintSetupKey(const std::string& project, const std::string& role) const;
  std::string Enroll(const std::string& project, const std::string& setup_key) const;
  std::string AccessToken(const std::string& refresh_token) const;
  // A fresh device of `role` in `project` (created by the admin token when absent): its
  // refresh token and access token.
  struct Device {
    std::string refresh_token;
    std::string access_token;
  };
  Device EnrollDevice(const std::string& project, const std::string& role);

 private:
  std::unique_ptr<Process> process_;
  std::string url_;
  uint16_t port_ = 0;
  std::map<std::string, bool> projects_;
};

// A data folder (made by `init`) with its root key and admin token file beside it.
class ServedFolder {
 public:
  ServedFolder();

  std::string data() const { return dir_.path() + "/data"; }
  std::string root_key() const { return dir_.path() + "/root.key"; }
  std::string admin_token_file() const { return dir_.path() + "/admin.token"; }
  std::string path(const std::string& name) const { return dir_.path() + "/" + name; }

  // `serve` on this folder with `extra` flags, at a free loopback port unless they say
  // --listen; `key_file` instead of the folder's own root key when given.
  std::unique_ptr<RunningServer> Serve(std::vector<std::string> extra = {},
                                       const std::string& key_file = "") const;
  // The arguments Serve uses, for a start that is expected to fail.
  std::vector<std::string> ServeArgs(std::vector<std::string> extra = {},
                                     const std::string& key_file = "") const;

 private:
  TempDir dir_;
};

// What the nodes of one PostgreSQL database share: a root key file and the admin token file, kept
// in a folder of the test's; each node gets an audit log of its own there.
class DatabaseNodes {
 public:
  explicit DatabaseNodes(std::string conninfo);

  const std::string& conninfo() const { return conninfo_; }
  std::string root_key() const { return dir_.path() + "/root.key"; }
  std::string admin_token_file() const { return dir_.path() + "/admin.token"; }
  // The audit log of the node-th node started (from 0).
  std::string audit_log(int node) const;

  // The arguments of the next node's `serve` on this database with `extra` flags, at a free
  // loopback port; each call counts one node more.
  std::vector<std::string> ServeArgs(std::vector<std::string> extra = {});
  // The next node, started.
  std::unique_ptr<RunningServer> Serve(std::vector<std::string> extra = {});

 private:
  TempDir dir_;
  std::string conninfo_;
  int nodes_ = 0;
};

// The URL-encoded secret path of `project` and `key` (both plain names of safe characters).
std::string SecretPath(const std::string& project, const std::string& key = "");

// The JSON string member `name` of `body`, or "" when there is none.
std::string JsonMember(const std::string& body, const std::string& name);

// The public ids inside the texts the API hands out ("sk_" + id + secret, "rt_" + id +
// secret), as the operator's commands name them.
std::string SetupKeyId(const std::string& setup_key);
std::string DeviceId(const std::string& refresh_token);

// `count` random bytes as lower-case hex.
std::string RandomHex(size_t count);

// The text of the "error" member of a refusal's body, or nullopt when the body is not exactly
// one JSON object with a string "error".
std::optional<std::string> ErrorText(const std::string& body);

// Every regular file under `dir`, path to contents.
std::map<std::string, std::string> FilesUnder(const std::string& dir);

}  // namespace tessra::test_support
