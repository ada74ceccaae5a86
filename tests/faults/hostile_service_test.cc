// The built tessra against a service that misbehaves on the wire: every answer ends in the
// client's failure forms within the 20-second bound and with bounded memory.
#include "tests/faults/hostile_service.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "tests/support/gzip.h"
#include "tests/support/loopback_listener.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tessra::test_support {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Under AddressSanitizer the peak measures its allocator (quarantine, redzones), not tessra's.
#ifdef __SANITIZE_ADDRESS__
constexpr bool kMeasuresTessraMemory = false;
#else
constexpr bool kMeasuresTessraMemory = true;
#endif
constexpr long kMemoryBoundKib = 200 * 1024;
constexpr std::string_view kTransportFailure =
    "Error: request to /v1/projects/p/secrets/k failed: ";

// A close-delimited body that never ends.
void EndlessBody(HostileConnection& c) {
  if (!c.Write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")) return;
  const std::string chunk(1 << 16, ' ');
  while (c.Write(chunk)) {
  }
}

// An announced body one byte over the cap.
void OversizedBody(HostileConnection& c) {
  const size_t size = (size_t{64} << 20) + 1;
  if (!c.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", size))) return;
  const std::string chunk(1 << 16, ' ');
  for (size_t sent = 0; sent < size; sent += chunk.size()) {
    if (!c.Write(std::string_view(chunk).substr(0, std::min(chunk.size(), size - sent)))) return;
  }
}

// About 70 kB of gzip that inflates to 72 MiB of blanks, compressed while it is sent.
void GzipBomb(HostileConnection& c) {
  if (!c.Write("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nConnection: close\r\n\r\n")) return;
  GzipStream gzip;
  const std::string blanks(1 << 20, ' ');
  for (int mib = 0; mib < 72; ++mib) {
    if (!c.Write(gzip.Add(blanks))) return;
  }
  c.Write(gzip.Finish());
}

void EndlessHeaders(HostileConnection& c) {
  if (!c.Write("HTTP/1.1 200 OK\r\n")) return;
  const std::string header = "X-Filler: " + std::string(1000, 'h') + "\r\n";
  while (c.Write(header)) {
  }
}

void StallAfterHeaders(HostileConnection& c) {
  if (c.Write("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n")) c.Stall();
}

void Respond(HostileConnection& c, std::string_view body) {
  c.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

void DeeplyNestedValue(HostileConnection& c) {
  Respond(c, R"({"value":)" + Nested(1'000'000) + "}");
}

void DeeplyNestedIgnoredKey(HostileConnection& c) {
  Respond(c, R"({"other":)" + Nested(1'000'000) + R"(,"value":"kept"})");
}

void InvalidUtf8(HostileConnection& c) { Respond(c, "{\"value\":\"a\xff\xc3(b\"}"); }

void RedirectLoop(HostileConnection& c) {
  c.Write(
      fmt::format("HTTP/1.1 302 Found\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", c.target()));
}

void DropMidBody(HostileConnection& c) {
  c.Write("HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n{\"value\":\"cut");
}

void DropMidChunks(HostileConnection& c) {
  c.Write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n{\"value\":\r\n");
}

void DropBeforeAnswering(HostileConnection&) {}

// A length beyond 2^63-1 is still an announced length: the body never reaches it.
void UnrepresentableContentLength(HostileConnection& c) {
  c.Write("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n{\"value\":\"cut\"}");
}

// The body must hold exactly one JSON value; a NUL after it is more.
void NulAfterTheValue(HostileConnection& c) {
  const std::string body("{\"value\":\"v\"}\0", 14);
  c.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
}

void DropMidHeaders(HostileConnection& c) { c.Write("HTTP/1.1 200 OK\r\nContent-Len"); }

struct Case {
  std::string name;
  HostileService::Answer answer;
  std::string want_err;  // the start of standard error
  std::string want_out = "";
};

class HostileServiceBattery : public ::testing::Test {
 protected:
  Outcome SecretGet(const std::string& url) {
    return RunTessra({"secret", "get", "k", "--project", "p", "--api-url", url},
                     {.env = {{"HOME", home_.path()},
                              {"TESSRA_REFRESH_TOKEN", "refresh"},
                              {"TESSRA_API_URL", std::nullopt},
                              {"SSL_CERT_FILE", std::nullopt},
                              {"SSL_CERT_DIR", std::nullopt}},
                      .cwd = home_.path()});
  }
  void ExpectBounded(const Outcome& ended) {
    EXPECT_LT(ended.elapsed, 22s);
    if (kMeasuresTessraMemory) {
      EXPECT_LT(ended.peak_rss_kib, kMemoryBoundKib);
    }
  }

  TempDir home_;
};

TEST_F(HostileServiceBattery, EachMisbehaviourEndsInItsFailureWithBoundedMemory) {
  const std::string transport(kTransportFailure);
  const Case cases[] = {
      {"endless body", EndlessBody, transport + "response body larger than 64 MiB\n"},
      {"body over 64 MiB", OversizedBody, transport + "response body larger than 64 MiB\n"},
      {"gzip bomb", GzipBomb, transport + "response body larger than 64 MiB\n"},
      {"headers that never end", EndlessHeaders, transport},
      {"value nested a million deep", DeeplyNestedValue, "Error: decoding response: "},
      {"ignored key nested a million deep", DeeplyNestedIgnoredKey, "Error: decoding response: "},
      {"invalid UTF-8 in a string", InvalidUtf8, "", "a\xEF\xBF\xBD\xEF\xBF\xBD(b\n"},
      {"redirect loop", RedirectLoop, transport},
      {"dropped inside the body", DropMidBody, transport},
      {"dropped inside chunks", DropMidChunks, transport},
      {"dropped before answering", DropBeforeAnswering, transport},
      {"Content-Length beyond 2^63-1", UnrepresentableContentLength,
       transport + "announced Content-Length too large to represent\n"},
      {"NUL after the value", NulAfterTheValue,
       "Error: decoding response: invalid JSON at byte offset 13: data after the JSON value\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostileService service(c.answer);
    const Outcome ended = SecretGet(service.url());
    if (c.want_err.empty()) {
      EXPECT_EQ(ended.status, 0) << ended.err;
      EXPECT_EQ(ended.err, "");
    } else {
      EXPECT_EQ(ended.status, 1);
      EXPECT_THAT(ended.err, StartsWith(c.want_err));
    }
    EXPECT_EQ(ended.out, c.want_out);
    ExpectBounded(ended);
  }
}

TEST_F(HostileServiceBattery, RedirectLoopEndsAtTheTenthRequest) {
  HostileService service(RedirectLoop);
  const Outcome ended = SecretGet(service.url());
  EXPECT_THAT(ended.err, StartsWith(std::string(kTransportFailure)));
  EXPECT_EQ(service.answered(), 10);
}

// libcurl takes a head that ends without its blank line as complete; the cut answer must not
// become an empty secret.
TEST_F(HostileServiceBattery, HeadCutBeforeItsBlankLineFailsTheRequest) {
  HostileService service(DropMidHeaders);
  const Outcome ended = SecretGet(service.url());
  EXPECT_EQ(ended.status, 1);
  EXPECT_THAT(ended.err, StartsWith(std::string(kTransportFailure)));
  EXPECT_EQ(ended.out, "");
}

// A malformed answer can carry a token or a secret: the failure names where it broke, never
// what it read.
TEST_F(HostileServiceBattery, MalformedAnswersAreNeverQuoted) {
  const struct {
    std::string secret;  // what no failure text may hold any three bytes of
    std::string body;
    std::string want_err;
  } cases[] = {
      {"rt_5kQ9wPzXc", "{\"value\":\"rt_5kQ9wPzXc",
       "Error: decoding response: invalid JSON at byte offset 22: unterminated string\n"},
      {"hUnt3r2\xFF\x01Zq", "{\"value\":\"hUnt3r2\xFF\x01Zq\"}",
       "Error: decoding response: invalid JSON at byte offset 18: "
       "unescaped control character in string\n"},
      {"hUnt3r2\"} Bxq rt_5kQ9", "{\"k\":\"hUnt3r2\"} Bxq rt_5kQ9",
       "Error: decoding response: invalid JSON at byte offset 16: data after the JSON value\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    HostileService service([&](HostileConnection& connection) { Respond(connection, c.body); });
    const Outcome ended = SecretGet(service.url());
    EXPECT_EQ(ended.status, 1);
    EXPECT_THAT(ended.err, StartsWith(c.want_err));
    for (size_t i = 0; i + 3 <= c.secret.size(); ++i) {
      EXPECT_THAT(ended.err + ended.out, Not(HasSubstr(c.secret.substr(i, 3))));
    }
  }
}

// Text from a server or a project file reaches the terminal with its control characters
// escaped (no title change, clipboard write or faked line), and a word of a suggested command
// line is one valid shell word; values keep every byte.
TEST_F(HostileServiceBattery, ControlCharactersFromOutsideReachNoTerminal) {
  const struct {
    std::string name;
    std::vector<std::string> args;  // "URL" stands for the service's URL, "HOSTPORT" for its
                                    // host and port
    std::string answer;             // status line and JSON body
    std::string project_file;       // written to tessra.yaml when not empty
    std::string want_out;
    std::string want_err;  // the start of standard error
    bool credential = true;
  } cases[] = {
      {"server's error text", {"secret", "get", "k", "--project", "p", "--api-url", "URL"},
       "400 Bad Request\n{\"error\":\"\\u001b]52;c;cHduZWQ=\\u0007\\nError: faked\\u009b2J\"}", "",
       "", "Error: API error 400: \\x1b]52;c;cHduZWQ=\\a\\nError: faked\\u009b2J\n"},
      {"secret keys listed", {"secret", "list", "--project", "p", "--api-url", "URL"},
       "200 OK\n[{\"key\":\"a\\u001b[2Jb\",\"updatedAt\":\"now\\r\"},{\"key\":\"plain\"}]", "",
       "Secrets for project \"p\":\n  a\\x1b[2Jb" + std::string(21, ' ') +
           "  updated: now\\r\n  plain\n",
       ""},
      {"secret keys listed quietly", {"secret", "list", "-q", "--project", "p", "--api-url", "URL"},
       "200 OK\n[{\"key\":\"a\\u001b[2Jb\"}]", "", "a\\x1b[2Jb\n", ""},
      {"value printed by secret get", {"secret", "get", "k", "--project", "p", "--api-url", "URL"},
       "200 OK\n{\"value\":\"v\\u001b[31m\\n\"}", "", "v\x1b[31m\n\n", ""},
      {"value given to the child", {"run", "--", "printenv", "V"},
       "200 OK\n{\"value\":\"v\\u001b[31m\"}", "project: p\napiUrl: URL\nsecrets:\n  V: k\n",
       "v\x1b[31m\n", ""},
      {"secret key and name from the project file",
       {"run", "--", "true"},
       "404 Not Found\n{\"error\":\"no such key\"}",
       "project: p\napiUrl: URL\nsecrets:\n  \"V\\e]0;x\\a\": \"k\\e[2J\"\n", "",
       "Error: fetching secrets: fetching k\\x1b[2J (env: V\\x1b]0;x\\a): API error 404: "
       "no such key\n"},
      {"value in a project file that cannot be decoded", {"run", "--", "true"}, "",
       "project: p\nsecrets: \"\\e]0;x\\a\"\n", "",
       "Error: loading tessra.yaml: parsing tessra.yaml: "},
      {"project create's hint",
       {"project", "create", "p", "--admin-token", "admin", "--api-url",
        "http://user:hunter2@HOSTPORT"},
       "201 Created\n{\"project\":\"p;touch pwned\",\"setupKey\":\"k'\\u001b[2J\"}", "",
       "Project \"p;touch pwned\" created.\n\n  Setup key (admin): k'\\x1b[2J\n\n"
       "This key is shown only once. Save it now, then run:\n"
       "  tessra login --project 'p;touch pwned' --key 'k'\\''\\x1b[2J' --api-url http://user:xxxxx@HOSTPORT\n",
       ""},
      {"setup key and role", {"project", "setup-key", "p", "--admin-token", "a", "--api-url", "URL"},
       "200 OK\n{\"project\":\"p\",\"setupKey\":\"k\\u001b\",\"role\":\"readonly\\u009b\"}", "",
       "New readonly\\u009b setup key for project \"p\":\n\n  k\\x1b\n\n"
       "Save this key now \u2014 it is shown only once.\n",
       ""},
      {"project name from the project file in the login hint", {"run", "--", "true"}, "",
       "project: \"p; touch pwned\"\napiUrl: URL\n", "",
       "Error: not logged in to project \"p; touch pwned\" \u2014 run `tessra login --project "
       "'p; touch pwned' --key <setup-key>`, or add a read-only setupKey to tessra.yaml\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileService service([&](HostileConnection& connection) {
      const size_t line = c.answer.find('\n');
      const std::string body = c.answer.substr(line + 1);
      connection.Write(fmt::format("HTTP/1.1 {}\r\nContent-Type: application/json\r\n"
                                   "Content-Length: {}\r\n\r\n{}",
                                   c.answer.substr(0, line), body.size(), body));
    });
    auto with_url = [&](std::string text) {
      for (size_t at; (at = text.find("URL")) != std::string::npos;) {
        text.replace(at, 3, service.url());
      }
      for (size_t at; (at = text.find("HOSTPORT")) != std::string::npos;) {
        text.replace(at, 8, service.url().substr(service.url().find("//") + 2));
      }
      return text;
    };
    std::vector<std::string> args;
    for (const std::string& arg : c.args) args.push_back(with_url(arg));
    if (!c.project_file.empty()) WriteFile(home_.path() + "/tessra.yaml", with_url(c.project_file));
    std::map<std::string, std::optional<std::string>> env = {
        {"HOME", home_.path()},
        {"TESSRA_API_URL", std::nullopt},
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home_.path() + "/no-bus"}};
    if (c.credential) env["TESSRA_REFRESH_TOKEN"] = "refresh";
    const Outcome ended = RunTessra(args, {.env = env, .cwd = home_.path()});
    EXPECT_EQ(ended.status, c.want_err.empty() ? 0 : 1) << ended.err;
    EXPECT_EQ(ended.out, with_url(c.want_out));
    if (c.want_err.empty()) {
      EXPECT_EQ(ended.err, "");
    } else {
      EXPECT_THAT(ended.err, StartsWith(with_url(c.want_err)));
    }
    EXPECT_THAT(ended.err, Not(HasSubstr("\x1b")));
  }
}

// `run` reads each answer up to 1 MiB, so that a batch of many cannot hold gigabytes, and a value
// that no environment string can hold fails its fetch before any child starts.
TEST_F(HostileServiceBattery, RunTakesOnlyValuesAChildCanBeGiven) {
  constexpr size_t kEnvironmentString = 131072;  // "V=value" and its NUL
  const struct {
    std::string name;
    int variables;
    HostileService::Answer answer;
    std::string want_err;  // the start of standard error
    std::string want_out = "";
  } cases[] = {
      {"16 endless answers", 16, EndlessBody,
       "Error: fetching secrets: fetching k00 (env: V00): request to /v1/projects/p/secrets/k00 "
       "failed: response body larger than 1 MiB\n"},
      {"value too long for one environment string", 1,
       [](HostileConnection& c) {
         Respond(c, "{\"value\":\"" + std::string(kEnvironmentString - 4, 'x') + "\"}");
       },
       "Error: fetching secrets: fetching k00 (env: V00): V00=<value> takes 131073 bytes with "
       "its terminating NUL, more than the 131072 that one environment string may hold\n"},
      {"longest value that fits", 1,
       [](HostileConnection& c) {
         Respond(c, "{\"value\":\"" + std::string(kEnvironmentString - 5, 'x') + "\"}");
       },
       "", "131067\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostileService service(c.answer);
    std::string file = "project: p\napiUrl: " + service.url() + "\nsecrets:\n";
    for (int i = 0; i < c.variables; ++i) file += fmt::format("  V{:02}: k{:02}\n", i, i);
    WriteFile(home_.path() + "/tessra.yaml", file);
    const Outcome ended = RunTessra(
        {"run", "--", "sh", "-c", "touch started; printf %s \"$V00\" | wc -c"},
        {.env = {{"HOME", home_.path()},
                 {"TESSRA_REFRESH_TOKEN", "refresh"},
                 {"TESSRA_API_URL", std::nullopt}},
         .cwd = home_.path()});
    EXPECT_EQ(ended.status, c.want_err.empty() ? 0 : 1);
    EXPECT_EQ(ended.out, c.want_out);
    if (c.want_err.empty()) {
      EXPECT_EQ(ended.err, "");
    } else {
      EXPECT_THAT(ended.err, StartsWith(c.want_err));
      EXPECT_FALSE(std::filesystem::exists(home_.path() + "/started"));
    }
    EXPECT_LT(ended.elapsed, 22s);
    if (kMeasuresTessraMemory) {
      EXPECT_LT(ended.peak_rss_kib, 64 * 1024);
    }
    std::filesystem::remove(home_.path() + "/started");
  }
}

// The one slow case: the 20-second bound strikes while the body is awaited.
TEST_F(HostileServiceBattery, StallAfterTheHeadersEndsAtTheTimeLimit) {
  HostileService service(StallAfterHeaders);
  const Outcome ended = SecretGet(service.url());
  EXPECT_EQ(ended.status, 1);
  EXPECT_THAT(ended.err, StartsWith(std::string(kTransportFailure)));
  EXPECT_GE(ended.elapsed, 19s);
  ExpectBounded(ended);
}

// `run` fetches side by side: a key that never answers ends at its own 20-second bound, and the
// other keys, later by name, were fetched meanwhile; no child starts.
TEST_F(HostileServiceBattery, StalledKeyOfARunEndsAtItsOwnBoundAndHoldsUpNoOther) {
  HostileService service([](HostileConnection& c) {
    if (c.target().ends_with("/slow")) return c.Stall();
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"value\":\"v\"}");
  });
  std::string file = "project: p\napiUrl: " + service.url() + "\nsecrets:\n  A_SLOW: slow\n";
  for (int i = 0; i < 11; ++i) file += fmt::format("  VAR_{:02}: key-{}\n", i, i);
  WriteFile(home_.path() + "/tessra.yaml", file);
  const Outcome ended =
      RunTessra({"run", "--config", home_.path() + "/tessra.yaml", "--", "sh", "-c", "echo ran"},
                {.env = {{"HOME", home_.path()},
                         {"TESSRA_REFRESH_TOKEN", "refresh"},
                         {"TESSRA_API_URL", std::nullopt}},
                 .cwd = home_.path()});
  EXPECT_EQ(ended.status, 1);
  EXPECT_EQ(ended.out, "");
  EXPECT_THAT(ended.err, StartsWith("Error: fetching secrets: fetching slow (env: A_SLOW): "
                                    "request to /v1/projects/p/secrets/slow failed: "));
  EXPECT_GE(ended.elapsed, 19s);
  ExpectBounded(ended);
  EXPECT_EQ(service.answered(), 12);
}

// A TLS peer whose certificate fails verification in one way each; the trusted roots are a
// test authority of its own, so each case fails for its one reason.
class HostileTlsBattery : public HostileServiceBattery {
 protected:
  void SetUp() override {
    ASSERT_EQ(Shell("touch index.txt && echo 01 > serial && " + NewKey("ca") +
                    " -x509 -days 1 -subj /CN=test-authority -out ca.pem"),
              0);
    WriteFile(dir_.path() + "/ca.cnf",
              "[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\n"
              "new_certs_dir = .\nserial = serial\ndefault_md = sha256\n"
              "policy = any\ncopy_extensions = copy\nunique_subject = no\n[any]\n"
              "commonName = supplied\n");
  }
  std::string NewKey(const std::string& name) const {
    return "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
           ".key";
  }
  int Shell(const std::string& command) const {
    return std::system(("cd " + dir_.path() + " && (" + command + ") >/dev/null 2>&1").c_str());
  }
  // A leaf for `san`, signed by the test authority for the given dates, or self-signed.
  void Leaf(const std::string& name, const std::string& san, const std::string& dates,
            bool self_signed = false) {
    const std::string request =
        NewKey(name) + " -subj /CN=" + name + " -addext subjectAltName=" + san;
    ASSERT_EQ(Shell(self_signed ? request + " -x509 -days 1 -out " + name + ".pem"
                                : request + " -out " + name +
                                      ".csr && openssl ca -batch "
                                      "-config ca.cnf -cert ca.pem -keyfile ca.key -notext -in " +
                                      name + ".csr -out " + name + ".pem " + dates),
              0);
  }
  // Serves `name`'s certificate with openssl s_server and fetches a secret from it.
  Outcome FetchFrom(const std::string& name) {
    const int port = FreeLoopbackPort();
    Process server({"openssl", "s_server", "-quiet", "-www", "-accept",
                    fmt::format("127.0.0.1:{}", port), "-cert", dir_.path() + "/" + name + ".pem",
                    "-key", dir_.path() + "/" + name + ".key"});
    WaitForListener(port);
    return RunTessra({"secret", "get", "k", "--project", "p", "--api-url",
                      fmt::format("https://127.0.0.1:{}", port)},
                     {.env = {{"HOME", home_.path()},
                              {"TESSRA_REFRESH_TOKEN", "refresh"},
                              {"TESSRA_API_URL", std::nullopt},
                              {"SSL_CERT_FILE", dir_.path() + "/ca.pem"},
                              {"SSL_CERT_DIR", dir_.path()}},
                      .cwd = home_.path()});
  }
  static void WaitForListener(int port) {
    for (int i = 0; i < 500; ++i) {
      if (AcceptsOnLoopback(port)) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "openssl s_server did not listen on " << port;
  }

  TempDir dir_;
};

TEST_F(HostileTlsBattery, CertificatesThatFailVerificationEndTheTokenRequest) {
  const std::string valid_dates = "-days 1";
  Leaf("wrong-host", "DNS:elsewhere.test", valid_dates);
  Leaf("expired", "IP:127.0.0.1", "-startdate 20200101000000Z -enddate 20200201000000Z");
  Leaf("untrusted", "IP:127.0.0.1", "", /*self_signed=*/true);
  const struct {
    std::string name;
    std::string reason;
  } cases[] = {
      {"wrong-host", "127.0.0.1"},
      {"expired", "expired"},
      {"untrusted", "self-signed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome ended = FetchFrom(c.name);
    EXPECT_EQ(ended.status, 1);
    EXPECT_THAT(ended.err,
                StartsWith("Error: obtaining access token: request to /v1/token failed: "));
    EXPECT_THAT(ended.err.substr(0, ended.err.find('\n')), HasSubstr(c.reason));
    ExpectBounded(ended);
  }
}

}  // namespace
}  // namespace tessra::test_support
