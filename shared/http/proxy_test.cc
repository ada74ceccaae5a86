#include "shared/http/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace tessra::shared::http {
namespace {

std::string Choose(std::string_view url, const std::map<std::string, std::string>& env) {
  auto parsed = ParseUrl(url);
  EXPECT_TRUE(parsed) << url;
  return ProxyFor(*parsed, [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
}

TEST(ProxyFor, PicksTheVariableOfTheScheme) {
  const std::map<std::string, std::string> env = {
      {"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:1"},
      {"https_proxy", "http://secure:2"}};
  EXPECT_EQ(Choose("http://api.example.com/", env), "http://upper:1");
  EXPECT_EQ(Choose("https://api.example.com/", env), "http://secure:2");
  EXPECT_EQ(Choose("http://api.example.com/", {{"http_proxy", "lower:3"}}), "lower:3");
  EXPECT_EQ(Choose("http://api.example.com/", {{"HTTP_PROXY", ""}, {"http_proxy", "l:3"}}), "l:3");
  EXPECT_EQ(Choose("https://api.example.com/", {{"HTTP_PROXY", "http://p:1"}}), "");
  EXPECT_EQ(Choose("http://api.example.com/", {}), "");
}

TEST(ProxyFor, LoopbackIsAlwaysDirect) {
  const std::map<std::string, std::string> env = {{"HTTP_PROXY", "http://p:1"}};
  for (std::string_view url : {"http://localhost:8080/", "http://LOCALHOST/", "http://127.0.0.1/",
                               "http://127.8.9.10/", "http://[::1]:80/",
                               "http://[::ffff:127.0.0.1]/"}) {
    EXPECT_EQ(Choose(url, env), "") << url;
  }
  EXPECT_EQ(Choose("http://sub.localhost/", env), "http://p:1");
  EXPECT_EQ(Choose("http://128.0.0.1/", env), "http://p:1");
}

TEST(ProxyFor, NoProxyListsWhatIsReachedDirectly) {
  struct Case {
    std::string_view url, no_proxy;
    bool direct;
  } const cases[] = {
      {"http://api.example.com/", "*", true},
      {"http://api.example.com/", "example.com", true},
      {"http://example.com/", "example.com", true},
      {"http://badexample.com/", "example.com", false},
      {"http://api.example.com/", ".example.com", true},
      {"http://example.com/", ".example.com", false},
      {"http://api.example.com/", "*.example.com", true},
      {"http://api.example.com/", "other.org, API.Example.com ", true},
      {"http://api.example.com:8080/", "api.example.com:8080", true},
      {"http://api.example.com/", "api.example.com:8080", false},
      {"http://api.example.com/", "api.example.com:80", true},
      {"https://api.example.com/", "api.example.com:443", true},
      {"http://10.1.2.3/", "10.0.0.0/8", true},
      {"http://11.1.2.3/", "10.0.0.0/8", false},
      {"http://10.1.2.3/", "10.1.2.3", true},
      {"http://[2001:db8::5]/", "2001:db8::/32", true},
      {"http://[2001:db9::5]/", "2001:db8::/32", false},
      {"http://[2001:db8::5]:8080/", "[2001:db8::5]:8080", true},
      {"http://10.1.2.3/", "10.0.0.0/99", false},
      {"http://api.example.com/", ",,", false},
  };
  for (const auto& c : cases) {
    const std::string chosen =
        Choose(c.url, {{"HTTP_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://p:1"},
                       {"NO_PROXY", std::string(c.no_proxy)}});
    EXPECT_EQ(chosen.empty(), c.direct) << c.url << " with NO_PROXY=" << c.no_proxy;
  }
  EXPECT_EQ(Choose("http://a.example/", {{"HTTP_PROXY", "p"}, {"no_proxy", "a.example"}}), "");
}

}  // namespace
}  // namespace tessra::shared::http
