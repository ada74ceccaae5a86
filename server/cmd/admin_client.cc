/*
 * Turns each operator command into one authenticated HTTP exchange with a running server's admin
 * API. CheckServerUrl vets a URL before an AdminClient is built. The constructor trims trailing
 * slashes so that Call can append a path that begins with "/". Call sends the request through a
 * fresh HttpClient over the shared curl transport and turns a non-2xx answer into the server's own
 * error text through Refusal. Every URL that appears in an error message first passes through
 * MaskUrlPassword.
 */
#include "server/cmd/admin_client.h"

#include <chrono>
#include <cstdlib>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "shared/http/curl_transport.h"
#include "shared/http/http_client.h"
#include "shared/http/url_password.h"
#include "shared/json_codec.h"
#include "shared/quote.h"
#include "shared/wire.h"

namespace tessra::server::cmd {
namespace {

using shared::http::MaskUrlPassword;

// The server answers 503 itself once a request reaches 10 s; this leaves room for the way there.
constexpr std::chrono::seconds kExchangeTimeout{30};

std::string_view WithoutTrailingSlash(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

// The server's own words for a refusal, or its status when it sent none (a proxy's page).
Error Refusal(std::string_view url, long status, std::string_view body) {
  shared::ErrorResponse answer;
  // The body may be a proxy's HTML page. A parse failure, a decode failure and an empty Error
  // field all fall through to the status line.
  auto json = shared::ParseJson(body);
  if (json && shared::Decode(*json, answer) && !answer.Error.empty()) {
    // The server's text is printed for the operator, so its control characters are escaped first.
    return Error(shared::EscapeControls(answer.Error));
  }
  return Error(fmt::format("the server at {} answered {}", MaskUrlPassword(url), status));
}

}  // namespace

Result<void> CheckServerUrl(std::string_view url) {
  TRY_ASSIGN(shared::http::Url parsed, shared::http::ParseUrl(url));
  if ((parsed.Scheme() != "http" && parsed.Scheme() != "https") || parsed.Hostname().empty()) {
    return Fail(fmt::format("{} is not an http:// or https:// URL of a server",
                            shared::Quote(MaskUrlPassword(url))));
  }
  return {};
}

AdminClient::AdminClient(std::string_view url, std::string token, std::string caFile)
    : url_(WithoutTrailingSlash(url)), token_(std::move(token)), caFile_(std::move(caFile)) {}

Result<std::string> AdminClient::Call(std::string_view method, std::string_view path,
                                      std::optional<std::string> body) const {
  // The path is appended to the trimmed base; a URL that does not parse fails before any request
  // is made.
  TRY_ASSIGN(shared::http::Url url, shared::http::ParseUrl(url_ + std::string(path)));
  shared::http::Headers headers{{"Authorization", "Bearer " + token_}};
  if (body) headers.emplace_back("Content-Type", "application/json");
  // The client is built on every call with the 30 s limit, and std::getenv is handed in as its
  // environment lookup.
  const shared::http::HttpClient http(&shared::http::SharedCurlTransport(), kExchangeTimeout,
                                      &std::getenv);
  auto answer = http.Do({.method = std::string(method),
                         .url = std::move(url),
                         .headers = std::move(headers),
                         .body = std::move(body),
                         .ca_file = caFile_});
  // Only a failed exchange lands here, wrapped with the masked base URL. An answer with any status
  // goes on.
  if (!answer) {
    return Wrap(fmt::format("cannot reach the server at {}", MaskUrlPassword(url_)),
                std::move(answer).error());
  }
  // Only 200 to 299 succeeds: a 204 returns its empty body, and a 3xx answer is treated as a
  // refusal like a 4xx.
  if (answer->status < 200 || answer->status >= 300) {
    return Fail(Refusal(url_, answer->status, answer->body));
  }
  return std::move(answer->body);
}

}  // namespace tessra::server::cmd
