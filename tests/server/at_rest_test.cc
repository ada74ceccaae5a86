// Nothing secret at rest: after a run that stores known values and uses every kind of
// credential, none of them (nor the root key, raw, hex or base64) is in any byte of the data
// folder, a backup, the audit log or what the server printed.
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tests/support/tessra_server.h"

namespace tessra::test_support {
namespace {

std::string Base64(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

std::string Hex(const std::string& bytes, const char* format) {
  std::string text;
  for (unsigned char byte : bytes) text += fmt::format(fmt::runtime(format), byte);
  return text;
}

TEST(AtRest, NoValueTokenOrKeyInAnyByteWritten) {
  ServedFolder folder;
  auto server = folder.Serve();
  std::map<std::string, std::string> needles;  // what must not appear -> its description

  const std::string setup_key = server->CreateProject("rest");
  needles[setup_key] = "the project's admin setup key";
  const std::string refresh = server->Enroll("rest", setup_key);
  needles[refresh] = "a refresh token";
  const std::string access = server->AccessToken(refresh);
  needles[access] = "an access token";
  const std::string read_key = server->MintSetupKey("rest", "readonly");
  needles[read_key] = "a readonly setup key";
  const std::string revoked = server->Enroll("rest", read_key);
  needles[revoked] = "a revoked refresh token";
  ASSERT_EQ(server->Call("POST", "/v1/revoke", revoked)->status, 204);
  const std::string rotated =
      JsonMember(server->Call("POST", "/v1/projects/rest/rotate-key", access)->body, "setupKey");
  needles[rotated] = "a rotated admin setup key";
  needles[kAdminToken] = "the admin token";

  for (int i = 0; i < 20; ++i) {
    const std::string value = "marker-" + RandomHex(32);
    needles[value] = "a stored value";
    ASSERT_EQ(server->Call("PUT", SecretPath("rest", fmt::format("s{}", i % 7)), access,
                           "{\"value\":\"" + value + "\"}")->status, 204);
  }
  // The last value of each is read back (the server then holds it in clear for a moment).
  for (int i = 0; i < 7; ++i) {
    ASSERT_EQ(server->Call("GET", SecretPath("rest", fmt::format("s{}", i)), access)->status, 200);
  }
  const std::string deleted = "marker-" + RandomHex(32);
  needles[deleted] = "a deleted value";
  ASSERT_EQ(server->Call("PUT", SecretPath("rest", "del"), access,
                         "{\"value\":\"" + deleted + "\"}")->status, 204);
  ASSERT_EQ(server->Call("DELETE", SecretPath("rest", "del"), access)->status, 204);

  const std::string root = ReadFile(folder.root_key());
  ASSERT_EQ(root.size(), 32u);
  needles[root] = "the root key";
  needles[Hex(root, "{:02x}")] = "the root key in hex";
  needles[Hex(root, "{:02X}")] = "the root key in upper-case hex";
  std::string base64 = Base64(root);
  needles[base64] = "the root key in base64";
  needles[base64.substr(0, base64.find('='))] = "the root key in base64 without padding";
  for (char& c : base64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  needles[base64.substr(0, base64.find('='))] = "the root key in URL-safe base64";

  // While it serves: the database with its WAL and shared memory; and a backup taken now.
  const std::string backup = folder.path("backup.db");
  Outcome backed_up = RunServer({"backup", "--data", folder.data(), backup});
  ASSERT_EQ(backed_up.status, 0) << backed_up.err;
  std::map<std::string, std::string> haystacks = FilesUnder(folder.data());
  ASSERT_TRUE(haystacks.contains(folder.data() + "/tessra.db-wal"));
  ASSERT_TRUE(haystacks.contains(folder.data() + "/audit.log"));
  haystacks["backup"] = ReadFile(backup);
  haystacks["backup's output"] = backed_up.out + backed_up.err;
  Outcome stopped = server->Stop();
  haystacks["server's output"] = stopped.out + stopped.err;
  for (const auto& [path, bytes] : FilesUnder(folder.data())) haystacks[path + " (stopped)"] = bytes;

  for (const auto& [place, bytes] : haystacks) {
    for (const auto& [needle, what] : needles) {
      EXPECT_EQ(bytes.find(needle), std::string::npos) << what << " is in " << place;
    }
  }
  // The names are in clear (they are listed); the search would see them if it could.
  EXPECT_NE(haystacks[folder.data() + "/tessra.db (stopped)"].find("rest"), std::string::npos);
}

}  // namespace
}  // namespace tessra::test_support
