// The whole first-run story and the credential chain, against a development server and a real keyring.
#include <regex>

#include "tests/support/service_fixture.h"

namespace tessra::test_support {
namespace {

using Story = ServiceTest;

TEST_F(Story, CreateLoginSetGetListRemoveLogout) {
  const std::string project = unique_project("story");
  Outcome created = Tessra({"project", "create", project, "--api-url", url() + "/"},
                           {{"TESSRA_ADMIN_TOKEN", admin_token()}});
  ASSERT_EQ(created.status, 0) << created.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(created.out, m, std::regex("Setup key \\(admin\\): (\\S+)")));
  const std::string key = m[1];
  EXPECT_EQ(created.out, "Project \"" + project + "\" created.\n\n  Setup key (admin): " + key +
                             "\n\nThis key is shown only once. Save it now, then run:\n" +
                             "  tessra login --project " + project + " --key " + key +
                             " --api-url " + url() + "/\n");

  Outcome login = Tessra(
      {"login", "--project", project, "--key", key, "--api-url", url(), "--device", "lap\"top"});
  ASSERT_EQ(login.status, 0) << login.err;
  EXPECT_EQ(login.out, "Enrolled device \"lap\\\"top\" for project \"" + project +
                           "\" (role: admin).\nRefresh token stored in your OS keychain. The "
                           "setup key was not saved.\n");
  EXPECT_FALSE(KeyringEntry(project).empty());
  const std::string settings = ReadFile(home() + "/.tessra/config.json");
  EXPECT_TRUE(std::regex_match(settings, std::regex("\\{\n  \"projects\": \\{\n    \"" + project +
                                                    "\": \\{\n      \"apiUrl\": \"" + url() +
                                                    "\",\n      \"deviceId\": \"[^\"]+\"\n    "
                                                    "\\}\n  \\}\n\\}")))
      << settings;
  EXPECT_EQ(settings.find(key), std::string::npos) << "the setup key must not be saved";

  auto set = Tessra({"secret", "set", "db-url", "postgres://u:p@h/db", "--project", project});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "Secret \"db-url\" set for project \"" + project + "\"\n");
  auto piped = Tessra({"secret", "set", "api key/1", "--project", project}, {}, "abc\r\n");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out, "Secret \"api key/1\" set for project \"" + project + "\"\n");

  auto get = Tessra({"secret", "get", "db-url", "--project", project});
  EXPECT_EQ(get.out, "postgres://u:p@h/db\n");
  EXPECT_EQ(Tessra({"secret", "get", "api key/1", "--project", project}).out, "abc\n");

  auto list = Tessra({"secret", "list", "--project", project});
  EXPECT_TRUE(std::regex_match(
      list.out, std::regex("Secrets for project \"" + project +
                           "\":\n  api key/1" + std::string(21, ' ') + "  updated: \\S+\n" +
                           "  db-url" + std::string(24, ' ') + "  updated: \\S+\n")))
      << list.out;
  EXPECT_EQ(Tessra({"secret", "list", "-q", "--project", project}).out, "api key/1\ndb-url\n");

  auto rm = Tessra({"secret", "delete", "db-url", "--project", project});
  EXPECT_EQ(rm.out, "Secret \"db-url\" deleted from project \"" + project + "\"\n");
  auto missing = Tessra({"secret", "get", "db-url", "--project", project});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("Error: API error 404: ")) << missing.err;

  auto logout = Tessra({"logout", "--project", project});
  EXPECT_EQ(logout.status, 0) << logout.err;
  EXPECT_EQ(logout.out, "Logged out from project \"" + project + "\"\n");
  EXPECT_EQ(KeyringEntry(project), "");
  EXPECT_NE(ReadFile(home() + "/.tessra/config.json").find(project), std::string::npos)
      << "logout keeps the saved settings";

  auto again = Tessra({"logout", "--project", project});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "No credentials found for project \"" + project + "\"\n");
}

TEST_F(Story, EmptyListsAndQuietOutput) {
  const std::string project = unique_project("empty");
  Login(project, CreateProject(project));
  EXPECT_EQ(Tessra({"secret", "list", "--project", project}).out,
            "No secrets found for project \"" + project + "\"\n");
  auto quiet = Tessra({"secret", "list", "-q", "--project", project});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
}

TEST_F(Story, SetupKeysAndRoles) {
  const std::string project = unique_project("roles");
  Login(project, CreateProject(project));

  auto writeonly = Tessra({"project", "setup-key", project});
  ASSERT_EQ(writeonly.status, 0) << writeonly.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(writeonly.out, m, std::regex("\n\n  (\\S+)\n\n")));
  const std::string write_key = m[1];
  EXPECT_EQ(writeonly.out, "New writeonly setup key for project \"" + project + "\":\n\n  " +
                               write_key +
                               "\n\nThis key is write-only (cannot read secrets). Commit it to "
                               "tessra.yaml:\n  setupKey: " + write_key + "\n");

  auto admin = Tessra({"project", "setup-key", project, "--readonly", "--admin"},
                      {{"TESSRA_ADMIN_TOKEN", admin_token()}, {"TESSRA_API_URL", url()}});
  ASSERT_EQ(admin.status, 0) << admin.err;
  EXPECT_NE(admin.out.find("New admin setup key for project"), std::string::npos);
  EXPECT_TRUE(admin.out.ends_with("\n\nSave this key now — it is shown only once.\n")) << admin.out;

  // A build job with a write-only key may store secrets but not read them back.
  auto stored =
      Tessra({"secret", "set", "token", "v", "--project", project, "--api-url", url()},
             {{"TESSRA_KEY", write_key}, {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  EXPECT_EQ(stored.status, 0) << stored.err;
  auto refused = Tessra({"secret", "get", "token", "--project", project, "--api-url", url()},
                        {{"TESSRA_KEY", write_key}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: API error 403: ")) << refused.err;

  const std::string read_key = MintKey(project, "--readonly");
  auto read = Tessra({"secret", "get", "token", "--project", project, "--api-url", url()},
                     {{"TESSRA_KEY", read_key}});
  EXPECT_EQ(read.out, "v\n") << read.err;

  auto rotated = Tessra({"project", "rotate-key", project});
  ASSERT_EQ(rotated.status, 0) << rotated.err;
  ASSERT_TRUE(std::regex_search(rotated.out, m, std::regex("\n\n  (\\S+)\n\n")));
  EXPECT_EQ(rotated.out, "New setup key for project \"" + project + "\":\n\n  " +
                             std::string(m[1]) +
                             "\n\nOld key has been revoked. Update your local credentials:\n" +
                             "  tessra login --project " + project + " --key " +
                             std::string(m[1]) + "\n");
  auto quiet = Tessra({"project", "rotate-key", project, "-q"});
  EXPECT_TRUE(std::regex_match(quiet.out, std::regex("\\S+\n"))) << quiet.out;
}

TEST_F(Story, CredentialChainOrder) {
  const std::string project = unique_project("chain");
  const std::string key = CreateProject(project);
  Login(project, key);
  Tessra({"secret", "set", "k", "from-keyring", "--project", project});

  // Nothing logged in, no key anywhere: refused before any request (the URL is unreachable).
  const std::string other = unique_project("nobody");
  auto refused =
      Tessra({"secret", "get", "k", "--project", other, "--api-url", "http://127.0.0.1:1"});
  EXPECT_EQ(refused.status, 1);
  const std::string message = "not logged in to project \"" + other +
                              "\" — run `tessra login --project " + other +
                              " --key <setup-key>`, or add a read-only setupKey to tessra.yaml";
  EXPECT_TRUE(refused.err.starts_with("Error: " + message + "\n")) << refused.err;
  EXPECT_TRUE(refused.err.ends_with("\n\n" + message + "\n")) << refused.err;

  // TESSRA_REFRESH_TOKEN wins over TESSRA_KEY: a bogus key is never used.
  auto keyring_token = KeyringEntry(project);
  auto with_token = Tessra({"secret", "get", "k", "--project", project},
                           {{"TESSRA_REFRESH_TOKEN", keyring_token}, {"TESSRA_KEY", "bogus"},
                            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  EXPECT_EQ(with_token.out, "from-keyring\n") << with_token.err;

  // A bad TESSRA_KEY is used before the keyring.
  auto bad_key = Tessra({"secret", "get", "k", "--project", project}, {{"TESSRA_KEY", "bogus"}});
  EXPECT_EQ(bad_key.status, 1);
  EXPECT_TRUE(bad_key.err.starts_with("Error: enrolling with TESSRA_KEY: API error 401"))
      << bad_key.err;
}

TEST_F(Story, AutomaticEnrollmentFromTheProjectFile) {
  const std::string project = unique_project("auto");
  CreateProject(project);
  const std::string read_key = MintKey(project, "--readonly");
  WriteFile(cwd() + "/tessra.yaml", "project: " + project + "\napiUrl: " + url() +
                                        "\nsetupKey: " + read_key + "\n");

  auto first = Tessra({"secret", "list", "--project", project}, {{"TESSRA_API_URL", url()}});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_FALSE(KeyringEntry(project).empty());
  const std::string settings = ReadFile(home() + "/.tessra/config.json");
  EXPECT_NE(settings.find("deviceId"), std::string::npos) << settings;

  // The second command uses the stored token: no new device, so the settings stay as they were.
  auto second = Tessra({"secret", "list", "--project", project});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(ReadFile(home() + "/.tessra/config.json"), settings);

  // A project file of another project does not lend its key.
  const std::string other = unique_project("other");
  auto refused = Tessra({"secret", "list", "--project", other});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("not logged in to project"), std::string::npos) << refused.err;

  // Without a keyring every command enrolls afresh and still succeeds.
  auto no_keyring = Tessra({"secret", "list", "--project", project},
                           {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}});
  EXPECT_EQ(no_keyring.status, 0) << no_keyring.err;
}

TEST_F(Story, LogoutWithUnreachableServiceStillRemovesTheToken) {
  const std::string project = unique_project("gone");
  Login(project, CreateProject(project));
  auto logout = Tessra({"logout", "--project", project},
                       {{"HOME", cwd()}, {"TESSRA_API_URL", "http://127.0.0.1:1"}});
  EXPECT_EQ(logout.status, 0);
  EXPECT_TRUE(
      logout.err.starts_with("warning: server revocation failed: request to /v1/revoke failed: "))
      << logout.err;
  EXPECT_EQ(logout.out, "Logged out from project \"" + project + "\"\n");
  EXPECT_EQ(KeyringEntry(project), "");
}

TEST_F(Story, CreateUsesOnlyTheFlagOrTheBuiltInDefault) {
  // TESSRA_API_URL is ignored by `project create`: without --api-url it goes to the default,
  // which is not reachable from the tests, so the request fails there.
  auto o = Tessra({"project", "create", unique_project("nowhere")},
                  {{"TESSRA_API_URL", url()}, {"TESSRA_ADMIN_TOKEN", admin_token()},
                   {"HTTPS_PROXY", "http://127.0.0.1:1"}});
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("Error: request to /v1/projects failed: ")) << o.err;
}

}  // namespace
}  // namespace tessra::test_support
