#include "shared/http/curl_url.h"

#include <gtest/gtest.h>

#include "shared/http/fakes/transfer_target.h"

namespace tessra::shared::http {
namespace {

using fakes::ReadAsTransfer;

// The parsed URL must send its request where its own decisions looked: the transfer reads the
// request URL again, and must find the same scheme and host.
void ExpectTransferAgrees(const Url& url) {
  auto target = ReadAsTransfer(url.RequestUrl());
  ASSERT_TRUE(target) << target.error().message();
  EXPECT_EQ(target->scheme, url.Scheme()) << url.RequestUrl();
  EXPECT_EQ(target->host, url.Hostname()) << url.RequestUrl();
}

TEST(ParseUrl, ReadsAsLibcurlDoes) {
  struct Case {
    std::string_view text;
    std::string scheme, hostname, port, request_url, referer_url;
  } const cases[] = {
      {"http://h", "http", "h", "80", "http://h/", "http://h/"},
      {"HTTPS://Api.Example.COM:8443/api?x=1#frag", "https", "api.example.com", "8443",
       "https://Api.Example.COM:8443/api?x=1", "https://Api.Example.COM:8443/api?x=1"},
      {"https://u:p@h:1/a?b#c", "https", "h", "1", "https://u:p@h:1/a?b", "https://h:1/a?b"},
      {"http://[::1]:8080/v1", "http", "::1", "8080", "http://[::1]:8080/v1",
       "http://[::1]:8080/v1"},
      {"http://h/a b/\xC3\xA9|{}", "http", "h", "80", "http://h/a%20b/%c3%a9|{}",
       "http://h/a%20b/%c3%a9|{}"},
      // The path goes as built: an escaped or literal dot segment is not a step.
      {"http://h/%2E%2E/./x/../y", "http", "h", "80", "http://h/%2E%2E/./x/../y",
       "http://h/%2E%2E/./x/../y"},
      {"http://h:/x", "http", "h", "80", "http://h/x", "http://h/x"},
      {"http://h/%zz", "http", "h", "80", "http://h/%zz", "http://h/%zz"},
      {"ftp://h/x", "ftp", "h", "21", "ftp://h/x", "ftp://h/x"},
      {"foo://h/x", "foo", "h", "", "foo://h/x", "foo://h/x"},
      // Odd inputs that two parsers have read differently: this reading is the transfer's.
      {"http://a\\@b/", "http", "b", "80", "http://a\\@b/", "http://b/"},
      {"http://a.example:80@evil.example/", "http", "evil.example", "80",
       "http://a.example:80@evil.example/", "http://evil.example/"},
      {"http://a.example#@evil.example/", "http", "a.example", "80", "http://a.example/",
       "http://a.example/"},
      {"http://a.example?@evil.example/", "http", "a.example", "80",
       "http://a.example/?@evil.example/", "http://a.example/?@evil.example/"},
      {"http://%61.Example/", "http", "a.example", "80", "http://a.Example/", "http://a.Example/"},
      {"http://x%2Ea.example/", "http", "x.a.example", "80", "http://x.a.example/",
       "http://x.a.example/"},
      {"http://[fe80::1%25eth0]:8/", "http", "fe80::1%eth0", "8", "http://[fe80::1%25eth0]:8/",
       "http://[fe80::1%25eth0]:8/"},
      {"http://[fe80::1%eth0]/", "http", "fe80::1%eth0", "80", "http://[fe80::1%25eth0]/",
       "http://[fe80::1%25eth0]/"},
      {"http://h:00080/", "http", "h", "80", "http://h:80/", "http://h:80/"},
      {"http://0x7f.1/", "http", "127.0.0.1", "80", "http://127.0.0.1/", "http://127.0.0.1/"},
      {"http://1.2.3/", "http", "1.2.0.3", "80", "http://1.2.0.3/", "http://1.2.0.3/"},
      {"http://h./", "http", "h.", "80", "http://h./", "http://h./"},
      {"http://h/ ", "http", "h", "80", "http://h/%20", "http://h/%20"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->Scheme(), c.scheme);
    EXPECT_EQ(url->Hostname(), c.hostname);
    EXPECT_EQ(url->Port(), c.port);
    EXPECT_EQ(url->RequestUrl(), c.request_url);
    EXPECT_EQ(url->RefererUrl(), c.referer_url);
    ExpectTransferAgrees(*url);
  }
}

TEST(ParseUrl, UrlsWithoutHostParseButNameNone) {
  struct Case {
    std::string_view text, scheme;
  } const cases[] = {
      {"http:///nohost", "http"}, {"http:/x", "http"},   {"http:x", "http"},
      {"HTTP:\\\\h/", "http"},    {"http://:80/", "http"}, {"http://u@/", "http"},
      {"mailto:x", "mailto"},     {"localhost:80/x", "localhost"},
  };
  for (const auto& c : cases) {
    auto url = ParseUrl(c.text);
    ASSERT_TRUE(url) << c.text << ": " << url.error().message();
    EXPECT_EQ(url->Scheme(), c.scheme) << c.text;
    EXPECT_EQ(url->Hostname(), "") << c.text;
    EXPECT_EQ(url->RequestUrl(), "") << c.text;
  }
}

TEST(ParseUrl, RejectsMalformedUrlsSayingWhy) {
  struct Case {
    std::string_view text, want;
  } const cases[] = {
      {"no-scheme/x", "parse \"no-scheme/x\": missing protocol scheme"},
      {" http://h/", "parse \" http://h/\": missing protocol scheme"},
      {"127.0.0.1:80/x", "parse \"127.0.0.1:80/x\": missing protocol scheme"},
      {"http://h/\t", "parse \"http://h/\\t\": invalid control character in URL"},
      {"http:///a\nb", "parse \"http:///a\\nb\": invalid control character in URL"},
      {"http://h:80a/", "parse \"http://h:80a/\": invalid port \"80a\" after host"},
      {"http://h:65536/", "parse \"http://h:65536/\": invalid port \"65536\" after host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"http://h<x>/", "parse \"http://h<x>/\": invalid character '<' in host name"},
      {"http://bad host/", "parse \"http://bad host/\": invalid character ' ' in host name"},
      {"http://a\\b/", "parse \"http://a\\\\b/\": invalid character '\\\\' in host name"},
      {"http://a@b@c/", "parse \"http://a@b@c/\": invalid character '@' in host name"},
      {"http://e.com%2f.a/", "parse \"http://e.com%2f.a/\": invalid host name \"e.com%2f.a\""},
      {"http://e%00.a/", "parse \"http://e%00.a/\": invalid host name \"e%00.a\""},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://[zz]/", "parse \"http://[zz]/\": invalid IPv6 host \"zz\""},
      // Read leniently, but the transfer would refuse the blank.
      {"http://u:a b@h/", "parse \"http://u:xxxxx@h/\": Bad password"},
  };
  for (const auto& c : cases) {
    auto url = ParseUrl(c.text);
    ASSERT_FALSE(url) << c.text;
    EXPECT_EQ(url.error().message(), c.want);
  }
}

// The user information of a malformed URL is shown without its password, whatever is wrong.
TEST(ParseUrl, MalformedUrlsNeverShowTheirPassword) {
  struct Case {
    std::string_view text, want;
  } const cases[] = {
      {"http://u:S3cret@h:80a/",
       "parse \"http://u:xxxxx@h:80a/\": invalid port \"80a\" after host"},
      {"http://u:S3cret@[zz]/", "parse \"http://u:xxxxx@[zz]/\": invalid IPv6 host \"zz\""},
      {"http://u:S3cret@h<x>/",
       "parse \"http://u:xxxxx@h<x>/\": invalid character '<' in host name"},
      {"http://u:S3cret@h/\t", "parse \"http://u:xxxxx@h/\\t\": invalid control character in URL"},
      // libcurl ends the password at the first "@" and reads the rest as the host; a message
      // quotes none of what may be the password.
      {"http://u:S3c@ret@h/", "parse \"http://u:xxxxx@h/\": invalid character '@' in host name"},
      {"http://u:S3c@r:et@h/", "parse \"http://u:xxxxx@h/\": invalid port after host"},
      {"http://u:S3c@[ret]@h/", "parse \"http://u:xxxxx@h/\": invalid port after host"},
  };
  for (const auto& c : cases) {
    auto url = ParseUrl(c.text);
    ASSERT_FALSE(url) << c.text;
    EXPECT_EQ(url.error().message(), c.want);
  }
  auto location = ParseUrl("https://a/")->Resolve("//u:S3cret@h:x/");
  ASSERT_FALSE(location);
  EXPECT_EQ(location.error().message(), "parse \"//u:xxxxx@h:x/\": invalid port \"x\" after host");
}

TEST(UrlResolve, FollowsUrlResolution) {
  const Url base = *ParseUrl("http://a/b/c/d;p?q");
  // The normal and abnormal examples of RFC 3986, section 5.4, that apply to http.
  struct Case {
    std::string_view reference, want;
  } const cases[] = {
      {"g", "http://a/b/c/g"},           {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},         {"/g", "http://a/g"},
      {"//g", "http://g/"},              {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},       {"#s", "http://a/b/c/d;p?q"},
      {"", "http://a/b/c/d;p?q"},        {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},           {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},          {"../..", "http://a/"},
      {"../../../g", "http://a/g"},      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},           {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},       {"./../g", "http://a/b/g"},
      {"g;x=1/../y", "http://a/b/c/y"},  {"https://other:8443/x/../y", "https://other:8443/y"},
      {"g h", "http://a/b/c/g%20h"},     {"g#s", "http://a/b/c/g"},
      {"\\\\evil/x", "http://a/b/c/\\\\evil/x"},  {"/\\evil/x", "http://a/\\evil/x"},
  };
  for (const auto& c : cases) {
    auto url = base.Resolve(c.reference);
    ASSERT_TRUE(url) << c.reference << ": " << url.error().message();
    EXPECT_EQ(url->RequestUrl(), c.want) << c.reference;
    ExpectTransferAgrees(*url);
  }
  EXPECT_EQ(ParseUrl("http://a")->Resolve("g")->RequestUrl(), "http://a/g");
  EXPECT_EQ(ParseUrl("http://u:p@a/x")->Resolve("y")->RefererUrl(), "http://a/y");
  // The zone of an IPv6 host stays with a relative location.
  EXPECT_EQ(ParseUrl("http://[fe80::1%25eth0]/x")->Resolve("y")->Hostname(), "fe80::1%eth0");
}

TEST(UrlResolve, LocationsWithoutHostOrMalformed) {
  const Url base = *ParseUrl("https://a/b");
  for (std::string_view location : {"///x", "https:///x", "http:x", "http:/x", "//:80/"}) {
    auto url = base.Resolve(location);
    ASSERT_TRUE(url) << location << ": " << url.error().message();
    EXPECT_EQ(url->Hostname(), "") << location;
  }
  EXPECT_EQ(base.Resolve("//:80/")->Scheme(), "https");
  EXPECT_EQ(base.Resolve("http:x")->Scheme(), "http");

  struct Case {
    std::string_view location, want;
  } const cases[] = {
      {"http://h:x/", "parse \"http://h:x/\": invalid port \"x\" after host"},
      {"//h:x/", "parse \"//h:x/\": invalid port \"x\" after host"},
      {"/a\nb", "parse \"/a\\nb\": invalid control character in URL"},
      {"//a@b@c/", "parse \"//a@b@c/\": invalid character '@' in host name"},
  };
  for (const auto& c : cases) {
    auto url = base.Resolve(c.location);
    ASSERT_FALSE(url) << c.location;
    EXPECT_EQ(url.error().message(), c.want);
  }
}

}  // namespace
}  // namespace tessra::shared::http
