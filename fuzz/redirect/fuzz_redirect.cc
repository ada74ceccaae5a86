// A base URL and a chain of redirect locations, one per line: the client follows the chain
// through a scripted transport. Every follow-up that carries the credential must go, as the
// transfer itself reads its URL, to the first host or a subdomain of it, never from https down
// to http; no follow-up from https to http names a Referer; nothing crashes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "shared/http/fakes/transfer_target.h"
#include "shared/http/http_client.h"

namespace {

using namespace tessra::shared::http;

// Answers each request with a 307 to the next scripted location and records every request, so the
// checks can inspect URLs and headers after the exchange.
class ScriptedTransport : public HttpTransport {
 public:
  explicit ScriptedTransport(std::deque<std::string> locations)
      : locations_(std::move(locations)) {}
  tessra::Result<HttpResponse> Send(const HttpRequest& request,
                                    std::chrono::milliseconds) override {
    sent.push_back(request);
    // When the script is used up, a 200 ends the chain.
    if (locations_.empty()) return HttpResponse{200, "", ""};
    std::string location = std::move(locations_.front());
    locations_.pop_front();
    return HttpResponse{307, std::move(location), ""};
  }
  std::vector<HttpRequest> sent;

 private:
  std::deque<std::string> locations_;
};

[[noreturn]] void Die(const char* what, const HttpRequest& request, std::string_view detail) {
  std::fprintf(stderr, "%s\n  url: %s\n  %.*s\n", what, request.url.c_str(),
               static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// Header names are compared exactly, so only the spelling this code sends is found.
bool Has(const HttpRequest& request, std::string_view name) {
  for (const auto& header : request.headers) {
    if (header.first == name) return true;
  }
  return false;
}

// The host rule, written out again here rather than taken from the code under test.
bool WithinFirstHost(const std::string& host, const std::string& first) {
  if (host == first) return true;
  // A first host containing ':' or '%' admits only an exact match, with no subdomains.
  if (first.find_first_of(":%") != std::string::npos) return false;
  // The suffix must follow a dot: with first "b.c", the host "a.b.c" passes and "ab.c" fails.
  return host.size() > first.size() && host.ends_with(first) &&
         host[host.size() - first.size() - 1] == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t newline = input.find('\n');
  const std::string_view base = input.substr(0, newline);
  std::deque<std::string> locations;
  if (newline != std::string_view::npos) {
    std::string_view rest = input.substr(newline + 1);
    // A trailing line feed adds no empty location, and the script never holds more than
    // kMaxRequestsPerExchange entries.
    while (!rest.empty() && locations.size() < kMaxRequestsPerExchange) {
      const size_t end = std::min(rest.find('\n'), rest.size());
      locations.emplace_back(rest.substr(0, end));
      // The min keeps the last line, which has no line feed, from stepping past the end.
      rest.remove_prefix(std::min(end + 1, rest.size()));
    }
  }
  auto url = ParseUrl(base);
  if (!url) return 0;

  ScriptedTransport transport(std::move(locations));
  const HttpClient http(&transport, std::chrono::seconds(20),
                        [](const char*) -> const char* { return nullptr; });
  (void)http.Do({"GET", *url, {{"Authorization", "Bearer t"}}});
  // Do can fail before anything is sent, and then there is nothing to check.
  if (transport.sent.empty()) return 0;

  std::vector<fakes::TransferTarget> targets;
  for (const HttpRequest& request : transport.sent) {
    // Each sent URL is read again by the transfer's own parser, so the checks go by where the
    // transfer would connect rather than by ParseUrl.
    auto target = fakes::ReadAsTransfer(request.url);
    if (!target) {
      Die("the transfer cannot read a URL that was sent", request, target.error().message());
    }
    if (target->scheme != "http" && target->scheme != "https") {
      Die("sent with a scheme other than http(s)", request, target->scheme);
    }
    if (target->host.empty()) Die("sent without a host", request, "");
    targets.push_back(std::move(*target));
  }
  if (targets[0].host != url->Hostname()) {
    Die("the first request goes elsewhere than its URL says", transport.sent[0],
        targets[0].host + " != " + url->Hostname());
  }
  // Once any step goes from https to http, every later request must drop the credential, even if
  // the chain returns to https.
  bool downgraded = false;
  for (size_t i = 1; i < targets.size(); ++i) {
    const HttpRequest& request = transport.sent[i];
    // Unlike downgraded, down covers only this step and drives the Referer rule.
    const bool down = targets[i - 1].scheme == "https" && targets[i].scheme == "http";
    downgraded |= down;
    if (Has(request, "Authorization")) {
      if (downgraded) Die("credential sent after https went to http", request, "");
      if (!WithinFirstHost(targets[i].host, targets[0].host)) {
        Die("credential sent to another host", request, targets[i].host + " vs " + targets[0].host);
      }
    }
    if (down && Has(request, "Referer")) Die("Referer sent from https to http", request, "");
  }
  return 0;
}
