#include "shared/http/url_password.h"

#include <gtest/gtest.h>

namespace tessra::shared::http {
namespace {

TEST(MaskUrlPassword, MasksThePasswordKeepsTheRest) {
  struct Case {
    std::string_view url, want;
  } const cases[] = {
      {"https://user:s3cret@host/", "https://user:xxxxx@host/"},
      {"http://u:p@h:8080/a:b@c?x=y:z@w#f:g@h", "http://u:xxxxx@h:8080/a:b@c?x=y:z@w#f:g@h"},
      {"https://u:@h/", "https://u:xxxxx@h/"},           // an empty password is one too
      {"https://:p@h/", "https://:xxxxx@h/"},
      {"https://u:p:q@h/", "https://u:xxxxx@h/"},        // the first colon starts it
      {"https://u:p@ss@h/", "https://u:xxxxx@h/"},       // the last "@" ends it
      {"https://u:p@[::1]:80/", "https://u:xxxxx@[::1]:80/"},
      {"//u:p@h/x", "//u:xxxxx@h/x"},                    // scheme-relative location
      {"u:p@proxy:3128", "u:xxxxx@proxy:3128"},          // proxy without a scheme
      {"http://u:p a@h:x/", "http://u:xxxxx@h:x/"},     // malformed: masked all the same
      {"http://u:p@h\n/", "http://u:xxxxx@h\n/"},
      // Nothing to mask.
      {"https://user@host/", "https://user@host/"},
      {"https://host:443/a@b", "https://host:443/a@b"},
      {"/path/a:b@c", "/path/a:b@c"},
      {"no-scheme/x//u:p@h", "no-scheme/x//u:p@h"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrlPassword(c.url), c.want) << c.url;
}

TEST(MaskUrlPasswords, MasksEveryUrlInText) {
  struct Case {
    std::string_view text, want;
  } const cases[] = {
      {"Unsupported proxy syntax in 'http://u:p@proxy:1': bad",
       "Unsupported proxy syntax in 'http://u:xxxxx@proxy:1': bad"},
      {"a http://u:p@a/ then https://v:q@b and ftp://w@c",
       "a http://u:xxxxx@a/ then https://v:xxxxx@b and ftp://w@c"},
      {"parse \"http://u:p@h:x\": invalid port", "parse \"http://u:xxxxx@h:x\": invalid port"},
      {"mail user:pw@host, no URL here", "mail user:pw@host, no URL here"},
      {"ends in http://", "ends in http://"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskUrlPasswords(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace tessra::shared::http
