#include "shared/http/curl_api.h"

#include <gtest/gtest.h>

namespace tessra::shared::http {
namespace {

// An option this libcurl does not know fails with its name instead of doing nothing.
TEST(CurlApiChecks, FailedCallsNameWhatWasBeingDone) {
  auto api = CurlApi::Get();
  ASSERT_TRUE(api) << api.error().message();
  const CurlApi& curl = **api;
  // Kept, like the transport's: the table has no cleanup function.
  static CURL* const handle = curl.curl_easy_init();
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(SetOption(curl, handle, CURL_NAMED(CURLOPT_PATH_AS_IS), 1L));
  auto unknown = SetOption(curl, handle, static_cast<CURLoption>(CURLOPTTYPE_LONG + 9999),
                           "CURLOPT_FROM_THE_FUTURE", 1L);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), std::string("libcurl: setting CURLOPT_FROM_THE_FUTURE: ") +
                                           curl.curl_easy_strerror(CURLE_UNKNOWN_OPTION));
  long value = 0;
  auto info = GetInfo(curl, handle, static_cast<CURLINFO>(CURLINFO_LONG + 9999),
                      "CURLINFO_FROM_THE_FUTURE", &value);
  ASSERT_FALSE(info);
  EXPECT_TRUE(info.error().message().starts_with("libcurl: reading CURLINFO_FROM_THE_FUTURE: "));
  EXPECT_EQ(Check(curl, CURLUE_BAD_PORT_NUMBER, "reading", "CURLUPART_PORT").error().message(),
            std::string("libcurl: reading CURLUPART_PORT: ") +
                curl.curl_url_strerror(CURLUE_BAD_PORT_NUMBER));
}

}  // namespace
}  // namespace tessra::shared::http
