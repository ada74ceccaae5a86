// One request on one libcurl easy handle: its options, the answer as it arrives, and the outcome.
// The same transfer runs under curl_easy_perform (one exchange) or inside a multi handle (a batch
// side by side).
#pragma once

#include <chrono>
#include <optional>

#include "shared/http/curl_api.h"
#include "shared/http/gzip_decoder.h"
#include "shared/http/http_transport.h"

namespace tessra::shared::http {

class CurlTransfer {
 public:
  // `handle` has been cleared with curl_easy_reset and is not in use elsewhere.
  CurlTransfer(const CurlApi& curl, CURL* handle, HttpRequest request);
  ~CurlTransfer();
  // libcurl's callbacks point at the object: it stays where it was made.
  CurlTransfer(const CurlTransfer&) = delete;
  CurlTransfer& operator=(const CurlTransfer&) = delete;

  // Sets every option of the request on the handle.
  Result<void> Prepare(std::chrono::milliseconds timeout);
  // The outcome once libcurl has ended the transfer with `code`.
  Result<HttpResponse> Finish(CURLcode code);

  CURL* handle() const { return handle_; }
  const HttpRequest& request() const { return request_; }

  // What the callbacks collect.
  struct Answer {
    HttpResponse response;
    bool gzip_encoded = false;   // of the last response head
    bool head_complete = false;  // the last response head reached its blank line
    std::optional<GzipDecoder> gzip;
    std::optional<Error> body_error;  // why a callback of ours stopped the transfer
    size_t max_body = kMaxResponseBody;
  };

 private:
  const CurlApi& curl_;
  CURL* handle_;
  HttpRequest request_;  // libcurl reads the body from here while the transfer runs
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE] = "";
  Answer answer_;
};

}  // namespace tessra::shared::http
