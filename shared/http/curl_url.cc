#include "shared/http/curl_url.h"

#include <cctype>

#include <fmt/core.h>

#include "shared/http/curl_api.h"
#include "shared/http/url_password.h"
#include "shared/quote.h"
#include "shared/text.h"

namespace tessra::shared::http {
namespace {

// Every reading accepts any scheme, so that an unsupported one is named rather than refused as
// malformed, and percent-encodes blanks and non-ASCII bytes as they are read.
constexpr unsigned kReadFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_URLENCODE;

std::shared_ptr<CURLU> Own(const CurlApi& curl, CURLU* handle) {
  return std::shared_ptr<CURLU>(handle, [&curl](CURLU* h) { curl.curl_url_cleanup(h); });
}

// One part as text; "" when the URL has none (libcurl answers `absent`).
Result<std::string> Part(const CurlApi& curl, CURLU* handle, CURLUPart part, const char* name,
                         CURLUcode absent = CURLUE_OK, unsigned flags = 0) {
  char* text = nullptr;
  const CURLUcode code = curl.curl_url_get(handle, part, &text, flags);
  if (code != CURLUE_OK && code == absent) return std::string();
  TRY(Check(curl, code, "reading", name));
  std::string out(text);
  curl.curl_free(text);
  return out;
}

Result<void> Clear(const CurlApi& curl, CURLU* handle, CURLUPart part, const char* name) {
  return Check(curl, curl.curl_url_set(handle, part, nullptr, 0), "clearing", name);
}

// A copy of `handle`. curl_url_dup of libcurl 7.88 leaves an IPv6 zone behind; it is put back.
Result<std::shared_ptr<CURLU>> Copy(const CurlApi& curl, CURLU* handle) {
  CURLU* copy = curl.curl_url_dup(handle);
  if (copy == nullptr) return Fail("libcurl: copying a URL: out of memory");
  auto owned = Own(curl, copy);
  TRY_ASSIGN(const std::string zone,
             Part(curl, handle, CURL_NAMED(CURLUPART_ZONEID), CURLUE_NO_ZONEID));
  if (!zone.empty()) {
    TRY(Check(curl, curl.curl_url_set(copy, CURLUPART_ZONEID, zone.c_str(), 0), "setting",
              "CURLUPART_ZONEID"));
  }
  return owned;
}

// The length of the scheme that `text` starts with ("http" of "http:..."), or 0 for none.
size_t SchemeLength(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  const size_t end = text.find_first_not_of(
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
  return end != std::string_view::npos && text[end] == ':' ? end : 0;
}

// Whether `reference` names no host where libcurl would still find one: an empty authority
// ("http:///x", "///x") or a scheme followed by none ("http:/x").
bool NamesNoHost(std::string_view reference) {
  const size_t scheme = SchemeLength(reference);
  const std::string_view rest = scheme == 0 ? reference : reference.substr(scheme + 1);
  return (scheme != 0 && !rest.starts_with("//")) || rest.starts_with("///");
}

bool HasControlCharacter(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The authority as written, for messages only (libcurl's reading is the one that counts).
std::string_view WrittenAuthority(std::string_view text) {
  if (const size_t slashes = text.find("//"); slashes != std::string_view::npos) {
    text.remove_prefix(slashes + 2);
  }
  return text.substr(0, text.find_first_of("/?#"));
}

// Host and port of a written authority. All before its last "@" may be a password, which no
// message shows, even where libcurl reads part of it as the host.
std::string_view WrittenHostAndPort(std::string_view authority) {
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return authority;
}

std::string_view WrittenPort(std::string_view host_and_port) {
  if (host_and_port.starts_with('[')) {
    const size_t close = host_and_port.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view rest = host_and_port.substr(close + 1);
    if (rest.starts_with(':')) rest.remove_prefix(1);
    return rest;
  }
  const size_t colon = host_and_port.rfind(':');
  return colon == std::string_view::npos ? std::string_view() : host_and_port.substr(colon + 1);
}

bool IsPlainHostChar(unsigned char c) {
  return std::isalnum(c) || c >= 0x80 || c == '-' || c == '.' || c == '_' || c == '~' || c == '%';
}

// What is wrong with `text`, which libcurl refused with `code`.
std::string Reason(const CurlApi& curl, CURLUcode code, std::string_view text) {
  if (HasControlCharacter(text)) return "invalid control character in URL";
  const std::string_view authority = WrittenAuthority(text);
  const std::string_view host = WrittenHostAndPort(authority);
  // libcurl ends the user information at the first "@", so with a second one what it reads as
  // host and port is partly what may be the password: the message quotes none of it.
  const bool at_in_host = authority.find('@') != authority.rfind('@');
  switch (code) {
    case CURLUE_BAD_SCHEME:
    case CURLUE_NO_SCHEME:
    case CURLUE_BAD_SLASHES:
      return "missing protocol scheme";
    case CURLUE_BAD_PORT_NUMBER:
      if (at_in_host) return "invalid port after host";
      return fmt::format("invalid port {} after host", shared::Quote(WrittenPort(host)));
    case CURLUE_BAD_IPV6:
      if (!host.starts_with('[')) break;
      if (host.find(']') == std::string_view::npos) return "missing ']' in host";
      return fmt::format("invalid IPv6 host {}", shared::Quote(host.substr(1, host.find(']') - 1)));
    case CURLUE_BAD_HOSTNAME: {
      if (at_in_host) {
        return fmt::format("invalid character {} in host name", shared::QuoteChar('@'));
      }
      const std::string_view name = host.substr(0, host.rfind(':'));
      for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (!IsPlainHostChar(byte)) {
          return fmt::format("invalid character {} in host name", shared::QuoteChar(byte));
        }
      }
      return fmt::format("invalid host name {}", shared::Quote(name));
    }
    default:
      break;
  }
  return curl.curl_url_strerror(code);
}

// A URL quoted for a message, without its password.
std::string QuotedForMessage(std::string_view url) {
  return shared::Quote(MaskUrlPassword(url));
}

// The flags with which libcurl's transfer reads CURLOPT_URL, given CURLOPT_PATH_AS_IS.
constexpr unsigned kTransferFlags =
    CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS;

// The transfer reads the request URL again, without the leniency of kReadFlags (a blank in the
// user information stays a blank): it must find exactly the URL the decisions were taken on.
Result<void> CheckTransferReading(const CurlApi& curl, const std::string& request_url) {
  CURLU* raw = curl.curl_url();
  if (raw == nullptr) return Fail("libcurl: making a URL: out of memory");
  const auto handle = Own(curl, raw);
  const CURLUcode code = curl.curl_url_set(raw, CURLUPART_URL, request_url.c_str(), kTransferFlags);
  if (code != CURLUE_OK) return Fail(Reason(curl, code, request_url));
  TRY_ASSIGN(const std::string again, Part(curl, raw, CURL_NAMED(CURLUPART_URL)));
  if (again != request_url) {
    return Fail(fmt::format("read as {} when sent", QuotedForMessage(again)));
  }
  return {};
}

}  // namespace

Result<Url> Url::Read(std::shared_ptr<CURLU> handle, std::string_view reference, unsigned flags,
                      std::string_view scheme_otherwise) {
  TRY_ASSIGN(const CurlApi* api, CurlApi::Get());
  const CurlApi& curl = *api;
  const std::string text(reference);
  const CURLUcode code = curl.curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), flags);
  const size_t scheme = SchemeLength(reference);
  // libcurl also takes "127.0.0.1:80/x" for a scheme and its slashes as missing; it has none.
  const bool no_host = (code == CURLUE_BAD_SLASHES && scheme != 0) || code == CURLUE_NO_HOST ||
                       (code == CURLUE_OK && NamesNoHost(reference));
  if (code != CURLUE_OK && (!no_host || HasControlCharacter(reference))) {
    return Fail(fmt::format("parse {}: {}", QuotedForMessage(reference), Reason(curl, code, text)));
  }
  if (no_host) {
    // Never sent: the exchange fails on its scheme or on the missing host.
    Url hostless;
    hostless.scheme_ =
        shared::AsciiLower(scheme != 0 ? reference.substr(0, scheme) : scheme_otherwise);
    return hostless;
  }
  // A fragment is never sent, nor inherited by a location.
  TRY(Clear(curl, handle.get(), CURL_NAMED(CURLUPART_FRAGMENT)));

  Url url;
  TRY_ASSIGN(url.scheme_, Part(curl, handle.get(), CURL_NAMED(CURLUPART_SCHEME)));
  TRY_ASSIGN(std::string host, Part(curl, handle.get(), CURL_NAMED(CURLUPART_HOST)));
  TRY_ASSIGN(const std::string zone,
             Part(curl, handle.get(), CURL_NAMED(CURLUPART_ZONEID), CURLUE_NO_ZONEID));
  // An unknown scheme has no default port; such a URL is refused before it is sent.
  TRY_ASSIGN(url.port_, Part(curl, handle.get(), CURL_NAMED(CURLUPART_PORT), CURLUE_NO_PORT,
                             CURLU_DEFAULT_PORT));
  TRY_ASSIGN(url.request_url_, Part(curl, handle.get(), CURL_NAMED(CURLUPART_URL)));
  if (auto checked = CheckTransferReading(curl, url.request_url_); !checked) {
    return Fail(
        fmt::format("parse {}: {}", QuotedForMessage(reference), checked.error().message()));
  }

  std::string_view name = host;
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  url.hostname_ = shared::AsciiLower(name) + (zone.empty() ? "" : "%" + zone);

  TRY_ASSIGN(const auto anonymous, Copy(curl, handle.get()));
  TRY(Clear(curl, anonymous.get(), CURL_NAMED(CURLUPART_USER)));
  TRY(Clear(curl, anonymous.get(), CURL_NAMED(CURLUPART_PASSWORD)));
  TRY_ASSIGN(url.referer_url_, Part(curl, anonymous.get(), CURL_NAMED(CURLUPART_URL)));
  url.handle_ = std::move(handle);
  return url;
}

Result<Url> Url::Resolve(std::string_view location) const {
  // A fragment alone (or nothing) names this same URL: fragments are never sent.
  if (location.empty() || location.starts_with('#')) return *this;
  if (handle_ == nullptr) return Fail("no host in request URL");
  TRY_ASSIGN(const CurlApi* curl, CurlApi::Get());
  TRY_ASSIGN(auto copy, Copy(*curl, handle_.get()));
  // Without CURLU_PATH_AS_IS: a location's dot segments are resolved.
  return Read(std::move(copy), location, kReadFlags, scheme_);
}

Result<Url> ParseUrl(std::string_view text) {
  TRY_ASSIGN(const CurlApi* curl, CurlApi::Get());
  CURLU* handle = curl->curl_url();
  if (handle == nullptr) return Fail("libcurl: making a URL: out of memory");
  // The path stays as built: its dot segments are not steps for anyone on the way.
  return Url::Read(Own(*curl, handle), text, kReadFlags | CURLU_PATH_AS_IS, "");
}

Result<void> LoadUrlReader() {
  TRY(CurlApi::Get());
  return {};
}

}  // namespace tessra::shared::http
