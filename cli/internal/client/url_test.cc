/*
 * Table tests for ParseUrl, ResolveReference and EscapePathSegment, where each case pairs input
 * text with the exact fields, wire form or error message expected. The ParseUrl cases cover case
 * folding, user information, IPv6 brackets, escaping of unsafe bytes, a non-http scheme and an
 * empty port. The rejection cases pin the full error text, including the quoted input. Resolution
 * runs against one base URL using the examples from RFC 3986 section 5.4, plus a cross-host
 * absolute reference and a blank that must be escaped.
 */
#include "cli/internal/client/url.h"

#include <gtest/gtest.h>

#include "cli/internal/client/path_segment.h"

namespace tessra::client {
namespace {

TEST(ParseUrl, SplitsAndNormalizes) {
  struct Case {
    std::string_view text;
    // request_url is the wire form from RequestUrl; hostname is the lower-cased, bracket-free
    // Hostname.
    std::string scheme, host, port, path, request_url, hostname;
  } const cases[] = {
      {"http://h", "http", "h", "", "", "http://h/", "h"},
      {"HTTPS://Api.Example.COM:8443/api?x=1#frag", "https", "Api.Example.COM", "8443", "/api",
       "https://Api.Example.COM:8443/api?x=1", "api.example.com"},
      {"http://user:pw@h/p", "http", "h", "", "/p", "http://user:pw@h/p", "h"},
      {"http://[::1]:8080/v1", "http", "[::1]", "8080", "/v1", "http://[::1]:8080/v1", "::1"},
      {"http://h/a b/\xC3\xA9|{}", "http", "h", "", "/a%20b/%C3%A9%7C%7B%7D",
       "http://h/a%20b/%C3%A9%7C%7B%7D", "h"},
      {"http://h/%2E%2E/./x", "http", "h", "", "/%2E%2E/./x", "http://h/%2E%2E/./x", "h"},
      {"ftp://h/x", "ftp", "h", "", "/x", "ftp://h/x", "h"},
      {"http://h:/x", "http", "h", "", "/x", "http://h/x", "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    // A parse failure stops this case's checks and prints the reason, with SCOPED_TRACE naming the
    // input.
    ASSERT_TRUE(url) << url.error().message();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->RequestUrl(), c.request_url);
    EXPECT_EQ(url->Hostname(), c.hostname);
  }
  // RefererUrl drops "u:p@" and "#c" but keeps the port and the query.
  EXPECT_EQ(ParseUrl("https://u:p@h:1/a?b#c")->RefererUrl(), "https://h:1/a?b");
  EXPECT_EQ(ParseUrl("https://h/")->EffectivePort(), "443");
  EXPECT_EQ(ParseUrl("http://h/")->EffectivePort(), "80");
}

// Each message is "parse", the quoted input, then the reason; in the quote the tab shows as an
// escaped \t.
TEST(ParseUrl, RejectsMalformedUrls) {
  struct Case {
    std::string_view text, want;
  } const cases[] = {
      {"no-scheme/x", "parse \"no-scheme/x\": missing protocol scheme"},
      {"http://h/\t", "parse \"http://h/\\t\": invalid control character in URL"},
      {"http://h:80a/", "parse \"http://h:80a/\": invalid port \"80a\" after host"},
      {"http://h:65536/", "parse \"http://h:65536/\": invalid port \"65536\" after host"},
      {"http://h<x>/", "parse \"http://h<x>/\": invalid character '<' in host name"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://[zz]/", "parse \"http://[zz]/\": invalid IPv6 host \"zz\""},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/?q=%4", "parse \"http://h/?q=%4\": invalid URL escape \"%4\""},
  };
  for (const auto& c : cases) {
    auto url = ParseUrl(c.text);
    ASSERT_FALSE(url) << c.text;
    EXPECT_EQ(url.error().message(), c.want);
  }
}

TEST(ResolveReference, FollowsUrlResolution) {
  // The base has path "/b/c/d;p" and query "q", so its directory for relative references is
  // "/b/c/".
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
      {"g h", "http://a/b/c/g%20h"},
  };
  for (const auto& c : cases) {
    auto url = ResolveReference(base, c.reference);
    ASSERT_TRUE(url) << c.reference << ": " << url.error().message();
    EXPECT_EQ(url->RequestUrl(), c.want) << c.reference;
  }
  // These fail through each branch: a bad port in an absolute reference, then a control character
  // and a malformed escape in relative ones.
  EXPECT_FALSE(ResolveReference(base, "http://h:x/"));
  EXPECT_FALSE(ResolveReference(base, "/a\nb"));
  EXPECT_FALSE(ResolveReference(base, "/%g"));
  // A base with an empty path resolves "g" against "/".
  EXPECT_EQ(ResolveReference(*ParseUrl("http://a"), "g")->RequestUrl(), "http://a/g");
}

// Only unreserved bytes survive. "." and ".." are encoded whole, so they are never taken as dot
// segments, while "..." stays as it is.
TEST(EscapePathSegment, KeepsOnlyUnreservedBytes) {
  struct Case {
    std::string_view in, want;
  } const cases[] = {
      {"DB_URL-1.x~", "DB_URL-1.x~"},
      {"a/b", "a%2Fb"},
      {"a b?c#d%e", "a%20b%3Fc%23d%25e"},
      {"\xC3\xA9", "%C3%A9"},
      {"", ""},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"./", ".%2F"},
      {std::string_view("\0+", 2), "%00%2B"},
  };
  // The NUL case is built as a string_view of length 2, so the embedded zero byte is part of the
  // input.
  for (const auto& c : cases) EXPECT_EQ(EscapePathSegment(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace tessra::client
