// Upgrades: a data folder that an older release made, kept in tests/server/fixtures, opens with
// this program, is brought to its schema and serves every secret it held, with the credentials
// that release minted. A folder made by a newer release is refused at start and left as it was.
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/storage/sqlite/schema.h"
#include "shared/http/path_segment.h"
#include "shared/wire.h"
#include "tests/support/tessra_server.h"

namespace tessra::test_support {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kFixture = std::string(TESSRA_SOURCE_DIR) + "/tests/server/fixtures/schema-1";

struct Secret {
  std::string key;
  std::string value;
};

// What the fixture's projects hold, with the setup keys minted when it was made.
struct Project {
  std::string name;
  std::string readonlyKey;
  std::string revokedKey;  // the admin key from its creation, revoked by a rotation; or empty
  std::vector<Secret> secrets;  // every secret it holds, in byte order of the keys
  std::vector<std::string> gone;  // keys deleted before the fixture was kept
};

const std::vector<Project>& FixtureProjects() {
  static const std::vector<Project> projects = {
      {.name = "payments",
       .readonlyKey = "sk_k5QVeZ54QwKQMGHP7MOR5vHG1yOeT-QmzYxwBPWA9CQRlFRqDAkIPUqXuK8",
       .revokedKey = "sk_qFOnb5-p_GpYwVc5ZdoLmAjg4uuh0Yfq2E6k5pisrJGf38Tko0a-jS0Mggk",
       .secrets = {{"CONTROL", "tab\there\0nul\x1b" "esc\r\n"s},
                   {"DATABASE_URL",
                    "postgres://app:s3cret@db.internal:5432/payments?sslmode=require"},
                   {"EMPTY", ""},
                   {"LARGE", [] {
                      std::string large;
                      for (int i = 0; i < 250; ++i) large += "0123456789abcdef";
                      return large;
                    }()},
                   {"MULTILINE", "-----BEGIN KEY-----\nAAAA\nBBBB\n-----END KEY-----\n"},
                   {"OVERWRITTEN", "second"},
                   {"QUOTES", "\"quoted\" and \\backslash\\"},
                   {"UNICODE", "h\u00e9llo w\u00f6rld \u2713 \U0001F680"}},
       .gone = {"REMOVED"}},
      {.name = "team/\u03b1 \u03b2%41\0\n"s,
       .readonlyKey = "sk_ysuZdxQ8TLZFZvrzcfZ44VEAL3R_btTTA6X_M1AJpxFTRlinJuhnOlF8lPc",
       .secrets = {{"%41", "not an A"},
                   {"..", "dot dot"},
                   {"a/b", "slash in key"},
                   {"key with spaces", "spaced"},
                   {"nul\0inside"s, "nul key"},
                   {[] {
                      std::string longest;
                      for (int i = 0; i < 512; ++i) longest += "\u00fc";
                      return longest;
                    }(),
                    "longest key"},
                   {"\u540d\u524d", "\u5024"}}},
      {.name = std::string(1024, 'p'),
       .readonlyKey = "sk_J-QzNTcqD_15n-0ciHnavkRZE_i7x14kvdz5rcdoNBF6TcZpAc8EsnlTS7A",
       .secrets = {{"ONLY", "at the cap"}}},
      {.name = "empty",
       .readonlyKey = "sk_apLZbCxNI-KjU1tPB9U3-gKpJVFi7hTtpDSxXcQS-yHJqWdZDYUzQQjZ70Y"},
  };
  return projects;
}

std::string SecretsPath(const std::string& project) {
  return "/v1/projects/" + shared::http::EscapePathSegment(project) + "/secrets";
}

std::string OneSecretPath(const std::string& project, const std::string& key) {
  return SecretsPath(project) + "/" + shared::http::EscapePathSegment(key);
}

// A copy of the fixture in a folder of the test's own, with the root key beside the data.
class FixtureCopy {
 public:
  FixtureCopy() {
    fs::copy(kFixture + "/data", data(), fs::copy_options::recursive);
    fs::copy_file(kFixture + "/root.key", root_key());
    chmod(root_key().c_str(), 0600);
    chmod(data().c_str(), 0700);
  }
  std::string data() const { return dir_.path() + "/data"; }
  std::string db() const { return data() + "/tessra.db"; }
  std::string root_key() const { return dir_.path() + "/root.key"; }
  std::vector<std::string> ServeArgs() const {
    return {"serve", "--data", data(), "--root-key-file", root_key(), "--listen", "127.0.0.1:0",
            "--audit-log", dir_.path() + "/audit.log"};
  }

 private:
  TempDir dir_;
};

// The one number `query` answers on the database file `db`.
int64_t QueryNumber(const std::string& db, const char* query) {
  sqlite3* handle = nullptr;
  int64_t number = -1;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(handle, query, -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      number = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(handle);
  return number;
}

TEST(Upgrade, AFolderOfTheFirstSchemaServesEverySecret) {
  FixtureCopy copy;
  const int newest = static_cast<int>(server::storage::sqlite::SchemaSteps().size());
  ASSERT_EQ(QueryNumber(copy.db(), "SELECT max(number) FROM schema_steps"), 1);

  RunningServer server(copy.ServeArgs());
  for (const Project& project : FixtureProjects()) {
    SCOPED_TRACE(testing::PrintToString(project.name.substr(0, 40)));
    // Credentials that the old release minted still hold: its setup key enrolls a device here.
    const std::string refresh = server.Enroll(project.name, project.readonlyKey);
    const std::string token = server.AccessToken(refresh);

    auto listed = server.Call("GET", SecretsPath(project.name), token);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->status, 200) << listed->body;
    std::vector<shared::SecretMeta> listing;
    auto json = nlohmann::json::parse(listed->body, nullptr, false);
    ASSERT_TRUE(shared::Decode(json, listing).has_value()) << listed->body;
    std::vector<std::string> keys, expected;
    for (const auto& meta : listing) keys.push_back(meta.Key);
    for (const Secret& secret : project.secrets) expected.push_back(secret.key);
    EXPECT_EQ(keys, expected);

    for (const Secret& secret : project.secrets) {
      auto read = server.Call("GET", OneSecretPath(project.name, secret.key), token);
      ASSERT_TRUE(read);
      ASSERT_EQ(read->status, 200) << testing::PrintToString(secret.key) << " " << read->body;
      shared::SecretEntry entry;
      ASSERT_TRUE(
          shared::Decode(nlohmann::json::parse(read->body, nullptr, false), entry).has_value());
      EXPECT_EQ(entry.Key, secret.key);
      EXPECT_EQ(entry.Value, secret.value) << testing::PrintToString(secret.key);
    }
    for (const std::string& key : project.gone) {
      EXPECT_EQ(server.Call("GET", OneSecretPath(project.name, key), token)->status, 404) << key;
    }
    if (!project.revokedKey.empty()) {
      auto revoked = server.Call("POST", "/v1/enroll", project.revokedKey,
                                 shared::Encode(shared::EnrollRequest{.Project = project.name}));
      EXPECT_EQ(revoked->status, 401) << "a key revoked before the upgrade stays revoked";
    }
  }

  // The upgraded folder takes writes: a new project, and a secret in an old one.
  auto device = server.EnrollDevice("after-upgrade", "admin");
  EXPECT_EQ(server.Call("PUT", OneSecretPath("after-upgrade", "NEW"), device.access_token,
                        R"({"value":"written"})")->status, 204);
  const Project& payments = FixtureProjects().front();
  auto admin = server.Enroll(payments.name, server.MintSetupKey(payments.name, "admin"));
  const std::string adminToken = server.AccessToken(admin);
  EXPECT_EQ(server.Call("PUT", OneSecretPath(payments.name, "ADDED"), adminToken,
                        R"({"value":"later"})")->status, 204);
  EXPECT_EQ(JsonMember(server.Call("GET", OneSecretPath(payments.name, "DATABASE_URL"),
                                   adminToken)->body, "value"),
            payments.secrets[1].value);
  ASSERT_EQ(server.Stop().status, 0);

  EXPECT_EQ(QueryNumber(copy.db(), "SELECT max(number) FROM schema_steps"), newest)
      << "the folder was brought to this program's schema";
}

TEST(Upgrade, AFolderOfANewerSchemaIsRefusedAndLeftAsItWas) {
  FixtureCopy copy;
  const int newest = static_cast<int>(server::storage::sqlite::SchemaSteps().size());
  ASSERT_EQ(QueryNumber(copy.db(), fmt::format("INSERT INTO schema_steps (number, applied) "
                                               "VALUES ({}, 0) RETURNING number",
                                               newest + 1).c_str()),
            newest + 1);
  const auto before = FilesUnder(copy.data());

  Outcome refused = RunServer(copy.ServeArgs());
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(refused.out, "") << "refused before listening";
  EXPECT_NE(refused.err.find(fmt::format(
                "was made by a newer tessra-server (schema {}, this program knows up to {})",
                newest + 1, newest)),
            std::string::npos)
      << refused.err;
  auto after = FilesUnder(copy.data());
  after.erase(copy.data() + "/lock");  // taking the folder's lock changes no data
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace tessra::test_support
