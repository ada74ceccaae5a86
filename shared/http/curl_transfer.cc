#include "shared/http/curl_transfer.h"

#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <fmt/core.h>

#include "shared/environment.h"
#include "shared/http/url_password.h"
#include "shared/text.h"

namespace tessra::shared::http {
namespace {

// Trust roots: the hashed directory by default, which reads only the issuer's file, instead of
// the bundle file, which costs ~20 ms of parsing in every process.
constexpr const char* kDefaultCertDir = "/etc/ssl/certs";

// libcurl's message of a failed transfer, which may quote the proxy or the URL it was given,
// with their passwords masked: those quoted as given (a proxy may lack the "scheme://" by which
// running text shows a URL), then any other URL in the text.
std::string WithoutPasswords(std::string text, const HttpRequest& request) {
  for (const std::string& url : {request.proxy, request.url}) {
    if (url.empty()) continue;
    const std::string masked = MaskUrlPassword(url);
    for (size_t at = 0; (at = text.find(url, at)) != std::string::npos; at += masked.size()) {
      text.replace(at, url.size(), masked);
    }
  }
  return MaskUrlPasswords(text);
}

using Answer = CurlTransfer::Answer;

Result<void> AppendBody(Answer& answer, std::string_view data) {
  std::string& body = answer.response.body;
  if (answer.gzip_encoded) {
    if (!answer.gzip) {
      TRY_ASSIGN(answer.gzip, GzipDecoder::Create(answer.max_body));
    }
    return answer.gzip->Feed(data, body);
  }
  if (body.size() + data.size() > answer.max_body) {
    return Fail(fmt::format("response body larger than {} MiB", answer.max_body >> 20));
  }
  body.append(data);
  return {};
}

size_t OnBody(char* data, size_t size, size_t count, void* context) {
  auto* answer = static_cast<Answer*>(context);
  const size_t length = size * count;
  if (auto appended = AppendBody(*answer, std::string_view(data, length)); !appended) {
    answer->body_error = std::move(appended).error();
    return 0;  // makes libcurl stop with a write error
  }
  return length;
}

// A header value without the blanks around it and the line end after it.
std::string_view TrimHeaderValue(std::string_view value) {
  return shared::Trim(shared::TrimEnd(value, "\r\n \t"), shared::kBlanks);
}

// A length of digits beyond 2^63-1. libcurl reads such a body up to the connection's end, which
// would take a cut answer as a whole one; the body can never reach the announced length.
bool UnrepresentableLength(std::string_view digits) {
  constexpr std::string_view kMax = "9223372036854775807";
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return false;
  }
  digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
  return digits.size() > kMax.size() || (digits.size() == kMax.size() && digits > kMax);
}

// Keeps the Location and Content-Encoding headers of the last response head (1xx heads and a
// proxy's CONNECT answer come before it).
size_t OnHeader(char* data, size_t size, size_t count, void* context) {
  auto* answer = static_cast<Answer*>(context);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    answer->response.location.clear();
    answer->gzip_encoded = false;
    answer->head_complete = false;
  } else if (line == "\r\n" || line == "\n") {
    answer->head_complete = true;
  } else if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0) {
    answer->response.location = std::string(TrimHeaderValue(line.substr(9)));
  } else if (line.size() > 17 && strncasecmp(line.data(), "content-encoding:", 17) == 0) {
    const std::string_view coding = TrimHeaderValue(line.substr(17));
    answer->gzip_encoded = coding.size() == 4 && strncasecmp(coding.data(), "gzip", 4) == 0;
  } else if (line.size() > 15 && strncasecmp(line.data(), "content-length:", 15) == 0 &&
             UnrepresentableLength(TrimHeaderValue(line.substr(15)))) {
    answer->body_error = Error("announced Content-Length too large to represent");
    return 0;  // makes libcurl stop with a write error
  }
  return length;
}

const std::string kEmpty;

}  // namespace

CurlTransfer::CurlTransfer(const CurlApi& curl, CURL* handle, HttpRequest request)
    : curl_(curl), handle_(handle), request_(std::move(request)) {
  answer_.max_body = request_.max_body;
}

CurlTransfer::~CurlTransfer() { curl_.curl_slist_free_all(headers_); }

Result<void> CurlTransfer::Prepare(std::chrono::milliseconds timeout) {
  const CurlApi& curl = curl_;
  bool has_content_type = false;
  for (const auto& [name, value] : request_.headers) {
    has_content_type |= strcasecmp(name.c_str(), "Content-Type") == 0;
    headers_ = curl.curl_slist_append(headers_, (name + ": " + value).c_str());
  }
  // Headers libcurl would add on its own: none of them belongs on our requests.
  if (!has_content_type) headers_ = curl.curl_slist_append(headers_, "Content-Type:");
  headers_ = curl.curl_slist_append(headers_, "Expect:");
  headers_ = curl.curl_slist_append(headers_, "Accept:");
  // Decompressed here rather than by libcurl, which takes a gzip stream cut short as complete.
  headers_ = curl.curl_slist_append(headers_, "Accept-Encoding: gzip");

  const HttpRequest& request = request_;
  const char* cert_file = shared::NonEmptyEnv("SSL_CERT_FILE");
  const char* cert_dir = shared::NonEmptyEnv("SSL_CERT_DIR");
  const auto set = [&](CURLoption option, const char* name, auto value) {
    return SetOption(curl, handle_, option, name, value);
  };
  TRY(set(CURL_NAMED(CURLOPT_URL), request.url.c_str()));
  TRY(set(CURL_NAMED(CURLOPT_PATH_AS_IS), 1L));
  TRY(set(CURL_NAMED(CURLOPT_NOSIGNAL), 1L));
  TRY(set(CURL_NAMED(CURLOPT_FOLLOWLOCATION), 0L));
  TRY(set(CURL_NAMED(CURLOPT_PROTOCOLS_STR), "http,https"));
  TRY(set(CURL_NAMED(CURLOPT_TIMEOUT_MS), static_cast<long>(std::max<long>(1, timeout.count()))));
  // The proxy was chosen by our own rules; libcurl's reading of the environment stays out.
  TRY(set(CURL_NAMED(CURLOPT_PROXY), request.proxy.c_str()));
  TRY(set(CURL_NAMED(CURLOPT_NOPROXY), ""));
  TRY(set(CURL_NAMED(CURLOPT_SSLVERSION), static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  TRY(set(CURL_NAMED(CURLOPT_HTTP_VERSION), static_cast<long>(CURL_HTTP_VERSION_2TLS)));
  if (request.ca_file.empty()) {
    TRY(set(CURL_NAMED(CURLOPT_CAINFO), cert_file));
    TRY(set(CURL_NAMED(CURLOPT_CAPATH), cert_dir != nullptr ? cert_dir : kDefaultCertDir));
  } else {
    TRY(set(CURL_NAMED(CURLOPT_CAINFO), request.ca_file.c_str()));
    TRY(set(CURL_NAMED(CURLOPT_CAPATH), static_cast<const char*>(nullptr)));
  }
  TRY(set(CURL_NAMED(CURLOPT_HTTP_CONTENT_DECODING), 0L));
  TRY(set(CURL_NAMED(CURLOPT_USERAGENT), "tessra"));
  TRY(set(CURL_NAMED(CURLOPT_HTTPHEADER), headers_));
  TRY(set(CURL_NAMED(CURLOPT_ERRORBUFFER), error_));
  TRY(set(CURL_NAMED(CURLOPT_WRITEFUNCTION), &OnBody));
  TRY(set(CURL_NAMED(CURLOPT_WRITEDATA), static_cast<void*>(&answer_)));
  TRY(set(CURL_NAMED(CURLOPT_HEADERFUNCTION), &OnHeader));
  TRY(set(CURL_NAMED(CURLOPT_HEADERDATA), static_cast<void*>(&answer_)));
  if (request.method == "GET") return set(CURL_NAMED(CURLOPT_HTTPGET), 1L);
  if (request.method == "POST" || request.body) {
    // A POST without body still says "Content-Length: 0".
    const std::string& body = request.body ? *request.body : kEmpty;
    TRY(set(CURL_NAMED(CURLOPT_POSTFIELDSIZE_LARGE), static_cast<curl_off_t>(body.size())));
    TRY(set(CURL_NAMED(CURLOPT_POSTFIELDS), body.c_str()));
    if (request.method == "POST") return {};
  }
  return set(CURL_NAMED(CURLOPT_CUSTOMREQUEST), request.method.c_str());
}

Result<HttpResponse> CurlTransfer::Finish(CURLcode code) {
  if (answer_.body_error) return Fail(std::move(*answer_.body_error));
  if (code != CURLE_OK) {
    if (error_[0] == '\0') return Fail(curl_.curl_easy_strerror(code));
    return Fail(WithoutPasswords(error_, request_));
  }
  // libcurl takes a head cut off before its blank line as a whole answer; it is not one.
  if (!answer_.head_complete) return Fail("response head cut short");
  if (answer_.gzip) TRY(answer_.gzip->Finish());
  TRY(GetInfo(curl_, handle_, CURL_NAMED(CURLINFO_RESPONSE_CODE), &answer_.response.status));
  return std::move(answer_.response);
}

}  // namespace tessra::shared::http
