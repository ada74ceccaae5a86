// The operator's commands as clients of a running server: each against a server that runs or
// not, with the right admin token or not; a leaked key revoked by the key itself without it
// showing anywhere; a key's devices revoked with it; a project deleted for good; listings that
// tie devices to their keys. Also the limits per project and the sweep of idle devices, which
// the listings show.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shared/text.h"
#include "shared/wire.h"
#include "tests/support/tessra_server.h"

namespace tessra::test_support {
namespace {

using namespace std::chrono_literals;

// With no device name given, the request carries an empty one.
std::string EnrollBody(const std::string& project, const std::string& device_name = "") {
  return shared::Encode(shared::EnrollRequest{.Project = project, .DeviceName = device_name});
}

// `tessra-server args... --url URL`, its admin token from `env` on top of the suite's (which
// holds the right one in TESSRA_SERVER_ADMIN_TOKEN).
Outcome Operator(const std::string& url, std::vector<std::string> args,
                 const std::map<std::string, std::optional<std::string>>& env = {}) {
  // The program path goes first and --url URL last, after the caller's arguments. Entries in env
  // replace the suite's variables of the same name.
  args.insert(args.begin(), BuiltProgram("tessra-server"));
  args.insert(args.end(), {"--url", url});
  auto environment = ServerEnvironment();
  for (const auto& [name, value] : env) environment[name] = value;
  return RunProgram(std::move(args), {.env = environment});
}

// The server's own text for its refusal of a request.
std::string RefusalText(const RunningServer& server, const std::string& method,
                        const std::string& path, const std::string& bearer,
                        const std::string& body = "") {
  // A failed call gives "no answer", and a body that is no error gives itself with a prefix, so a
  // mismatch in the caller's expectation shows what came back.
  auto answer = server.Call(method, path, bearer, body);
  if (!answer) return "no answer";
  return ErrorText(answer->body).value_or("not an error: " + answer->body);
}

// Whether `process` has mapped a file whose name holds `name`.
bool Maps(pid_t process, const std::string& name) {
  // Reads the Linux /proc maps file line by line. The match is a plain substring, so "libcurl"
  // matches any version of its file name.
  std::ifstream maps(fmt::format("/proc/{}/maps", process));
  for (std::string line; std::getline(maps, line);) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

TEST(Operator, EachCommandAgainstARunningOrStoppedServerWithTheRightOrAWrongToken) {
  ServedFolder folder;
  auto server = folder.Serve();
  const RunningServer::Device device = server->EnrollDevice("app", "readonly");
  const std::string key = server->MintSetupKey("app", "writeonly");
  server->CreateProject("doomed");
  // The file ends in a newline while the bearer handed to RefusalText below does not, so the
  // expected text matches only if the command drops that newline.
  const std::string wrongToken = folder.path("wrong.token");
  WriteFile(wrongToken, "not-the-admin-token-of-this-server-at-all\n");
  const std::string url = server->url();

  struct Case {
    std::vector<std::string> args;
    std::string out;  // what stdout begins with when the server answered with the right token
    std::string method, path, body;  // the request the command sends
  };
  // Matches what revoke-key without --with-devices must send, so that the server's refusal of this
  // exact body is compared.
  const std::string revokeBody = R"({"id":")" + SetupKeyId(key) + R"(","withDevices":false})";
  // The last three cases consume their targets: a device, a key and a project. Each of them can
  // succeed only once, in the right-token pass.
  const std::vector<Case> cases = {
      {{"status"}, "VERSION  STORAGE  READY  UPTIME", "GET", "/v1/admin/status"},
      {{"projects"}, "NAME      CREATED", "GET", "/v1/admin/projects"},
      {{"devices", "app"}, "ID                    ROLE      NAME", "GET",
       "/v1/admin/projects/app/devices"},
      {{"keys", "app"}, "ID                ROLE       CREATED", "GET",
       "/v1/admin/projects/app/setup-keys"},
      {{"revoke-device", DeviceId(device.refresh_token)}, "revoked device ", "DELETE",
       "/v1/admin/devices/" + DeviceId(device.refresh_token)},
      {{"revoke-key", SetupKeyId(key)}, "revoked setup key ", "POST",
       "/v1/admin/setup-keys/revoke", revokeBody},
      {{"delete-project", "doomed"}, "deleted project \"doomed\"", "DELETE",
       "/v1/admin/projects/doomed"},
  };
  // A wrong token first, so that each action still has its target for the right one. The
  // command says what the server said to the same request.
  const std::string wrong = "not-the-admin-token-of-this-server-at-all";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " with a wrong token");
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--admin-token-file", wrongToken});
    const Outcome refused = Operator(url, args);
    EXPECT_EQ(refused.status, 1);
    // The command's stderr must be its name, then the server's own refusal text for the same
    // request, then a newline.
    EXPECT_EQ(refused.err, "tessra-server " + c.args[0] + ": " +
                               RefusalText(*server, c.method, c.path, wrong, c.body) + "\n");
    EXPECT_EQ(refused.out, "");
  }
  // Still 200 after the wrong-token pass, which proves the refused revoke-device left the device
  // alive.
  EXPECT_EQ(server->Call("POST", "/v1/token", device.refresh_token)->status, 200)
      << "a refused revocation revoked nothing";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " with the right token");
    const Outcome done = Operator(url, c.args);
    EXPECT_EQ(done.status, 0) << done.err;
    // A rfind at position 0 returning 0 means that stdout begins with the expected header or
    // message.
    EXPECT_EQ(done.out.rfind(c.out, 0), 0u) << done.out;
    EXPECT_EQ(done.err, "");
  }
  // After the right-token pass the revoke-device case has taken effect, so the same refresh token
  // is now refused.
  EXPECT_EQ(server->Call("POST", "/v1/token", device.refresh_token)->status, 401);
  // The commands opened libcurl; the server never did.
  EXPECT_FALSE(Maps(server->process().pid(), "libcurl"));

  // With the server stopped, every command, including the ones whose targets were already
  // consumed, must fail on the connection before any answer.
  server->Stop();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " with the server stopped");
    const Outcome stopped = Operator(url, c.args);
    EXPECT_EQ(stopped.status, 1);
    EXPECT_EQ(stopped.err.rfind("tessra-server " + c.args[0] + ": cannot reach the server at " +
                                    url + ": ",
                                0),
              0u)
        << stopped.err;
    EXPECT_EQ(stopped.out, "");
  }
}

// What the command line alone decides: no request is sent, exit status 2 for a fault in it.
TEST(Operator, FaultsInTheCommandLineOrTheTokenSendNothing) {
  ServedFolder folder;
  auto server = folder.Serve();
  const std::string url = server->url();
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    int status;
    std::string err;  // how stderr begins
    // An empty url means the running server's, picked at the call below.
    std::string url = "";  // the server's unless given
  };
  const std::string missing = folder.path("missing.token");
  const std::vector<Case> cases = {
      {{"devices"}, {}, 2, "tessra-server devices: wants exactly one PROJECT, got 0 arguments\n"},
      {{"revoke-key", "a", "b"}, {}, 2,
       "tessra-server revoke-key: wants exactly one ID or KEY, got 2 arguments\n"},
      {{"status", "extra"}, {}, 2, "tessra-server status: takes no arguments, got 1\n"},
      {{"projects"}, {}, 2,
       "tessra-server projects: --url: \"ftp://127.0.0.1/\" is not an http:// or https:// URL "
       "of a server\n",
       "ftp://127.0.0.1/"},
      {{"projects", "--admin-token-file", missing}, {}, 1,
       "tessra-server projects: open " + missing + ": No such file or directory\n"},
      // --admin-token-file, also from its variable, wins over TESSRA_SERVER_ADMIN_TOKEN.
      {{"projects"}, {{"TESSRA_SERVER_ADMIN_TOKEN_FILE", missing}}, 1,
       "tessra-server projects: open " + missing + ": No such file or directory\n"},
      {{"projects", "--admin-token-file", "/dev/null"}, {}, 1,
       "tessra-server projects: an admin token is required: "},
  };
  // Snapshot of the whole audit log. An unchanged file afterwards shows that none of the faulty
  // invocations reached the server.
  const std::string log = ReadFile(folder.data() + "/audit.log");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Outcome outcome = Operator(c.url.empty() ? url : c.url, c.args, c.env);
    EXPECT_EQ(outcome.status, c.status);
    // Only the beginning of stderr is fixed, since the error texts may go on after it.
    EXPECT_EQ(outcome.err.rfind(c.err, 0), 0u) << outcome.err;
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_EQ(ReadFile(folder.data() + "/audit.log"), log) << "the server saw no request";
}

TEST(Operator, ALeakedKeyRevokedByTheKeyItselfShowsNowhere) {
  ServedFolder folder;
  auto server = folder.Serve();
  server->CreateProject("app");
  const std::string leaked = server->MintSetupKey("app", "readonly");
  // Only the refresh token is kept; the access token is left empty since it is not used.
  const RunningServer::Device enrolled{server->Enroll("app", leaked), ""};
  // The test treats the first 19 characters (3 then 16) as the key's public part and the rest as
  // its secret, which must appear nowhere.
  const std::string secretPart = leaked.substr(3 + 16);
  ASSERT_GE(secretPart.size(), 16u);

  // A key whose id is right but whose rest is not is no key: refused, and not repeated.
  const std::string forged = leaked.substr(0, 3 + 16) + std::string(secretPart.size(), 'A');
  const Outcome wrong = Operator(server->url(), {"revoke-key", forged});
  EXPECT_EQ(wrong.status, 1);
  // The refusal must not echo the forged text back, since a near-miss key could hold most of a
  // real secret.
  EXPECT_EQ(wrong.err.find(forged), std::string::npos) << wrong.err;
  EXPECT_EQ(server->Call("POST", "/v1/enroll", leaked, EnrollBody("app"))->status, 200)
      << "the key still works";

  // With --json the answer names the key only by its id and its project.
  const Outcome revoked = Operator(server->url(), {"revoke-key", leaked, "--json"});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  const nlohmann::json answer = nlohmann::json::parse(revoked.out, nullptr, false);
  EXPECT_EQ(answer.value("setupKey", ""), SetupKeyId(leaked)) << revoked.out;
  EXPECT_EQ(answer.value("project", ""), "app") << revoked.out;

  // A second revocation of the same key fails with a message.
  const Outcome again = Operator(server->url(), {"revoke-key", leaked});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err, "");
  EXPECT_EQ(server->Call("POST", "/v1/enroll", leaked, EnrollBody("app"))->status, 401);
  // AccessToken throws on failure, so this checks that the device the key enrolled can still
  // refresh.
  EXPECT_NO_THROW(server->AccessToken(enrolled.refresh_token))
      << "without --with-devices its devices stay";

  server->Stop();
  // Read after Stop, so that no further audit line can be added. The output of every command and
  // the log must all lack the secret part.
  for (const std::string& text :
       {revoked.out, revoked.err, again.out, again.err, wrong.out,
        ReadFile(folder.data() + "/audit.log")}) {
    EXPECT_EQ(text.find(secretPart), std::string::npos) << text;
  }
}

TEST(Operator, WithDevicesEndsTheTokensOfEveryDeviceTheKeyEnrolled) {
  ServedFolder folder;
  auto server = folder.Serve();
  // Enrolled through a different key, to show that the revocation reaches only the devices of the
  // key it names.
  RunningServer::Device other = server->EnrollDevice("app", "readonly");
  const std::string key = server->MintSetupKey("app", "readonly");
  std::vector<RunningServer::Device> enrolled;
  for (int i = 0; i < 2; ++i) {
    const std::string refresh = server->Enroll("app", key);
    enrolled.push_back({refresh, server->AccessToken(refresh)});
  }

  const Outcome revoked =
      Operator(server->url(), {"revoke-key", SetupKeyId(key), "--with-devices"});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  // The message names the key, its project and the count of devices, 2 here, followed by their
  // ids, which the loop below looks for.
  EXPECT_EQ(revoked.out.rfind("revoked setup key " + SetupKeyId(key) +
                                  " of project \"app\" and the 2 devices it enrolled (",
                              0),
            0u)
      << revoked.out;
  for (const RunningServer::Device& device : enrolled) {
    EXPECT_NE(revoked.out.find(DeviceId(device.refresh_token)), std::string::npos);
    // Access tokens issued before the revocation stop working too, as well as any new refresh.
    EXPECT_EQ(server->Call("GET", SecretPath("app"), device.access_token)->status, 401);
    EXPECT_EQ(server->Call("POST", "/v1/token", device.refresh_token)->status, 401);
  }
  EXPECT_EQ(server->Call("GET", SecretPath("app"), other.access_token)->status, 200)
      << "a device of another key is untouched";
}

TEST(Operator, ADeletedProjectOpensNoMoreAndItsNameIsFree) {
  ServedFolder folder;
  auto server = folder.Serve();
  RunningServer::Device device = server->EnrollDevice("gone", "admin");
  ASSERT_EQ(server->Call("PUT", SecretPath("gone", "DB"), device.access_token,
                         R"({"value":"old"})")->status,
            204);
  const std::string key = server->MintSetupKey("gone", "readonly");
  server->EnrollDevice("kept", "admin");

  const Outcome deleted = Operator(server->url(), {"delete-project", "gone"});
  ASSERT_EQ(deleted.status, 0) << deleted.err;
  // The exact text counts the one secret PUT, the one enrolled device and every setup key the
  // project had.
  EXPECT_EQ(deleted.out,
            "deleted project \"gone\" with 1 secret, 1 device and 3 setup keys: nothing of it can "
            "be read again\n");

  EXPECT_EQ(server->Call("GET", SecretPath("gone", "DB"), device.access_token)->status, 401);
  EXPECT_EQ(server->Call("POST", "/v1/token", device.refresh_token)->status, 401);
  EXPECT_EQ(server->Call("POST", "/v1/enroll", key, EnrollBody("gone"))->status, 401);
  const Outcome listed = Operator(server->url(), {"devices", "gone"});
  EXPECT_EQ(listed.status, 1);
  // The command's error for the deleted project is the server's own error text for the same admin
  // request, followed by a newline.
  EXPECT_EQ(listed.err, "tessra-server devices: " +
                            ErrorText(server->Call("GET", "/v1/admin/projects/gone/devices",
                                                   kAdminToken)
                                          ->body)
                                .value_or("?") +
                            "\n");
  const Outcome projects = Operator(server->url(), {"projects"});
  EXPECT_EQ(projects.out.find("\"gone\""), std::string::npos) << projects.out;
  EXPECT_NE(projects.out.find("\"kept\""), std::string::npos) << projects.out;

  // Made anew under the same name, it holds nothing of the old one.
  const std::string admin = server->CreateProject("gone");
  const std::string fresh = server->AccessToken(server->Enroll("gone", admin));
  // 404, not 401: the new device is allowed in, and the old DB secret is simply gone.
  EXPECT_EQ(server->Call("GET", SecretPath("gone", "DB"), fresh)->status, 404);
  // The new project can itself be deleted, so deleting a reused name works again.
  EXPECT_EQ(Operator(server->url(), {"delete-project", "gone"}).status, 0);
}

TEST(Operator, ListingsTieDevicesToTheirKeysAndShowNamesEscaped) {
  ServedFolder folder;
  auto server = folder.Serve();
  // A project name that must be encoded to be one segment of a path.
  const std::string project = "a/b c%";
  server->CreateProject(project);
  // Given already encoded, as %2F, %20 and %25 for the three characters. The helper takes the name
  // as it goes into the path.
  const std::string key = server->MintSetupKey("a%2Fb%20c%25", "readonly");
  // The device name holds an ESC byte that starts a terminal clear-screen sequence, which the
  // listing must not print raw.
  auto odd = server->Call("POST", "/v1/enroll", key, EnrollBody(project, "x\x1b[2Jy"));
  ASSERT_EQ(odd->status, 200) << odd->body;
  const std::string device = DeviceId(JsonMember(odd->body, "refreshToken"));

  const Outcome devices = Operator(server->url(), {"devices", project});
  ASSERT_EQ(devices.status, 0) << devices.err;
  // The name appears quoted, with the ESC written as the four characters \x1b.
  EXPECT_NE(devices.out.find(device + "  readonly  \"x\\x1b[2Jy\"  "), std::string::npos)
      << devices.out;
  EXPECT_NE(devices.out.find("  never  "), std::string::npos) << "its refresh token is unused";
  // A device's row ends with the id of the key that enrolled it.
  EXPECT_TRUE(devices.out.ends_with("  " + SetupKeyId(key) + "\n")) << devices.out;
  EXPECT_EQ(devices.out.find('\x1b'), std::string::npos) << "no raw escape";

  const Outcome keys = Operator(server->url(), {"keys", project});
  ASSERT_EQ(keys.status, 0) << keys.err;
  EXPECT_NE(keys.out.find(SetupKeyId(key) + "  readonly  "), std::string::npos) << keys.out;
  // The key's row ends with the id of the device it enrolled.
  EXPECT_NE(keys.out.find("  " + device + "\n"), std::string::npos) << keys.out;
  // The key from CreateProject enrolled no device, so its row ends in "none".
  EXPECT_NE(keys.out.find("  none\n"), std::string::npos) << "the project's first key" << keys.out;

  const Outcome listed = Operator(server->url(), {"projects", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  const nlohmann::json projects = nlohmann::json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(projects.contains("projects")) << listed.out;
  ASSERT_EQ(projects["projects"].size(), 1u);
  EXPECT_EQ(projects["projects"][0].value("name", ""), project);
  EXPECT_EQ(projects["projects"][0].value("devices", 0), 1);
  // Two setup keys: the one CreateProject made and the one minted above.
  EXPECT_EQ(projects["projects"][0].value("setupKeys", 0), 2);
}

TEST(Operator, AFullProjectRefusesTheNextDeviceAndTheNextNewSecret) {
  ServedFolder folder;
  // Both limits are set to 2, so two enrolled devices and two secrets fill the project.
  auto server = folder.Serve({"--max-devices", "2", "--max-secrets", "2"});
  RunningServer::Device admin = server->EnrollDevice("full", "admin");
  server->EnrollDevice("full", "readonly");
  const std::string key = server->MintSetupKey("full", "readonly");
  auto third = server->Call("POST", "/v1/enroll", key, EnrollBody("full"));
  ASSERT_TRUE(third);
  EXPECT_EQ(third->status, 403);
  EXPECT_EQ(ErrorText(third->body),
            "project \"full\" has reached its limit of 2 devices; the server's operator can list "
            "and revoke devices");
  // A different project still enrolls, which shows that the limit is counted per project.
  EXPECT_NO_THROW(server->EnrollDevice("other", "admin")) << "the limit is per project";

  for (const std::string name : {"A", "B"}) {
    EXPECT_EQ(server->Call("PUT", SecretPath("full", name), admin.access_token,
                           R"({"value":"1"})")->status,
              204);
  }
  auto extra =
      server->Call("PUT", SecretPath("full", "C"), admin.access_token, R"({"value":"1"})");
  EXPECT_EQ(extra->status, 403);
  EXPECT_EQ(ErrorText(extra->body),
            "project \"full\" has reached its limit of 2 secrets; delete one before adding "
            "another");
  // The limit counts distinct secret names, so overwriting A stays allowed while C, a new name,
  // was refused.
  EXPECT_EQ(server->Call("PUT", SecretPath("full", "A"), admin.access_token, R"({"value":"2"})")
                ->status,
            204)
      << "an update of an existing secret still works";
  EXPECT_EQ(JsonMember(server->Call("GET", SecretPath("full", "A"), admin.access_token)->body,
                       "value"),
            "2");

  // A limit that is not a positive number is refused before anything starts.
  for (const std::string flag : {"--max-devices", "--max-secrets"}) {
    // A 0 for either limit makes the server exit with status 2, the code used for command-line
    // faults.
    Outcome bad = RunServer(folder.ServeArgs({flag, "0"}));
    EXPECT_EQ(bad.status, 2) << flag;
    EXPECT_NE(bad.err.find(flag + " wants a positive number; got \"0\""), std::string::npos)
        << bad.err;
  }
}

TEST(Operator, AnIdleDeviceIsRemovedWhileAnActiveOneStays) {
  ServedFolder folder;
  // Devices unused for 2 s become idle and are removed by the sweep.
  auto server = folder.Serve({"--device-idle-expiry", "2s"});
  RunningServer::Device idle = server->EnrollDevice("app", "readonly");
  RunningServer::Device active = server->EnrollDevice("app", "readonly");
  // The active one refreshes more often than the expiry while the other sits, until the
  // server's sweep (every 2 s here) has removed the idle one.
  const std::string idleId = DeviceId(idle.refresh_token);
  // A 20 s limit on waiting for the sweep, checked on each pass before the sleep.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  Outcome devices;
  do {
    // Refreshing each pass keeps the active device well inside its 2 s expiry.
    ASSERT_EQ(server->Call("POST", "/v1/token", active.refresh_token)->status, 200);
    devices = Operator(server->url(), {"devices", "app"});
    ASSERT_EQ(devices.status, 0) << devices.err;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << devices.out;
    std::this_thread::sleep_for(250ms);  // paces the refreshes; the loop waits for the sweep
  } while (devices.out.find(idleId) != std::string::npos);
  // Removed by the sweep, not by a refresh: the listing showed it gone first.
  EXPECT_NE(devices.out.find(DeviceId(active.refresh_token)), std::string::npos) << devices.out;
  // Once swept, the idle device's refresh token no longer works.
  EXPECT_EQ(server->Call("POST", "/v1/token", idle.refresh_token)->status, 401);
  EXPECT_EQ(server->Call("POST", "/v1/token", active.refresh_token)->status, 200);

  const std::string log = ReadFile(folder.data() + "/audit.log");
  size_t expired = 0;
  // Each expire-device line in the audit log must name the idle device as its actor; at least one
  // such line is required.
  for (std::string_view line : shared::SplitLines(log)) {
    if (line.find("\"action\":\"expire-device\"") == std::string_view::npos) continue;
    ++expired;
    EXPECT_NE(line.find("\"actor\":\"" + idleId + "\""), std::string_view::npos) << line;
  }
  EXPECT_GE(expired, 1u) << log;
}

}  // namespace
}  // namespace tessra::test_support
