/*
 * Parses absolute URLs into a Url and resolves redirect references against one. Split cuts text
 * into scheme, authority, path, query and fragment without checking anything. ParseUrl then
 * rejects control characters, checks the authority through ParseAuthority, and escapes path and
 * query through NormalizeComponent. ResolveReference sends references that carry a scheme or
 * authority through ParseUrl; otherwise it merges the path with the base path before
 * RemoveDotSegments. Compose builds the request and Referer forms, and neither ever includes the
 * fragment.
 */
#include "cli/internal/client/url.h"

#include <cctype>

#include <fmt/format.h>

#include "shared/quote.h"

namespace tessra::client {
namespace {

// The five parts of a URL reference (RFC 3986, appendix B), before any checking.
struct Reference {
  // The optionals tell an absent part from an empty one: a bare "?" gives an empty query, which
  // Compose still writes as "?".
  std::optional<std::string_view> scheme;
  std::optional<std::string_view> authority;
  std::string_view path;
  std::optional<std::string_view> query;
  std::optional<std::string_view> fragment;
};

Reference Split(std::string_view text) {
  Reference ref;
  // A scheme is taken only when the text starts with a letter and the first byte outside the
  // scheme alphabet is ':'. So "g" has none, because no ':' ends the run, and "./g:h" has none,
  // because it starts with a dot.
  if (!text.empty() && std::isalpha(static_cast<unsigned char>(text[0]))) {
    const size_t end = text.find_first_not_of(
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789+-.");
    if (end != std::string_view::npos && text[end] == ':') {
      ref.scheme = text.substr(0, end);
      text.remove_prefix(end + 1);
    }
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    // The authority runs to the first '/', '?' or '#', or to the end of the text.
    const size_t end = std::min(text.find_first_of("/?#"), text.size());
    ref.authority = text.substr(0, end);
    text.remove_prefix(end);
  }
  // The fragment is cut off before the query, so a '?' after '#' stays in the fragment.
  if (const size_t hash = text.find('#'); hash != std::string_view::npos) {
    ref.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (const size_t question = text.find('?'); question != std::string_view::npos) {
    ref.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  ref.path = text;
  return ref;
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Bytes that cannot stand in a request line as they are.
bool NeedsEscape(unsigned char c) {
  return c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' ||
         c == '`' || c == '{' || c == '|' || c == '}';
}

// Checks the percent escapes of a path or query and encodes the bytes that need it.
Result<std::string> NormalizeComponent(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // An existing escape is kept as written, not decoded, so "%2E%2E" is never a dot segment
    // later. A '%' needs two hex digits after it: "%4" at the end fails, and so does "%zz".
    if (c == '%') {
      if (i + 2 >= text.size() || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) {
        return Fail(fmt::format("invalid URL escape {}", shared::Quote(text.substr(i, 3))));
      }
      out += text.substr(i, 3);
      i += 2;
    } else if (NeedsEscape(c)) {
      // Each byte is encoded on its own, so "é" in UTF-8 becomes "%C3%A9".
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

bool IsHostChar(unsigned char c) {
  // '%' and every byte from 0x80 up pass, so escaped and non-ASCII names get through this check.
  return std::isalnum(c) || c >= 0x80 || std::string_view("-._~!$&'()*+,;=%").find(static_cast<char>(c)) != std::string_view::npos;
}

Result<void> ParseAuthority(std::string_view authority, Url& url) {
  // The last '@' ends the user information, so an '@' inside it stays part of it.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.userinfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    const std::string_view literal = authority.substr(1, close - 1);
    // Only the part before a '%' zone is checked, and only against hex digits, ':' and '.'.
    const std::string_view address = literal.substr(0, literal.find('%'));
    if (address.empty() ||
        address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) {
      return Fail(fmt::format("invalid IPv6 host {}", shared::Quote(literal)));
    }
    url.host = std::string(authority.substr(0, close + 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        return Fail(fmt::format("invalid port {} after host", shared::Quote(rest)));
      }
      port = rest.substr(1);
    }
  } else {
    // Without brackets, the last ':' starts the port. With no ':', substr(0, npos) makes the whole
    // authority the host. An empty host passes here.
    const size_t colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    for (const char c : url.host) {
      if (!IsHostChar(static_cast<unsigned char>(c))) {
        return Fail(fmt::format("invalid character {} in host name", shared::QuoteChar(static_cast<unsigned char>(c))));
      }
    }
  }
  // An empty port is allowed, so "h:" gives none. Capping the port at five digits keeps stoi in
  // range before the 65535 check.
  if (port.find_first_not_of("0123456789") != std::string_view::npos || port.size() > 5 ||
      (!port.empty() && std::stoi(std::string(port)) > 65535)) {
    return Fail(fmt::format("invalid port {} after host", shared::Quote(port)));
  }
  url.port = std::string(port);
  return {};
}

// RFC 3986, section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  // Trace for "/b/c/../g": "/b" and "/c" are copied to out; then "/../" becomes "/" in the input
  // and drops "/c" from out; finally "/g" is appended, giving "/b/g".
  std::string out;
  while (!in.empty()) {
    // A leading "../" or "./" is dropped without touching out, which is why "../../../g" stops at
    // the root.
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      const size_t slash = out.rfind('/');
      out.resize(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // Copies one segment: its leading '/' and everything up to the next '/'.
      const size_t next = in.find('/', 1);
      const size_t length = next == std::string_view::npos ? in.size() : next;
      out += in.substr(0, length);
      in.remove_prefix(length);
    }
  }
  return out;
}

Result<void> CheckControlCharacters(std::string_view text) {
  for (const char c : text) {
    // Tab, newline and DEL fail here, before any splitting.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return Fail("invalid control character in URL");
    }
  }
  return {};
}

std::string Compose(const Url& url, bool with_userinfo) {
  std::string out = url.scheme + "://";
  if (with_userinfo && url.userinfo) out += *url.userinfo + "@";
  out += url.host;
  if (!url.port.empty()) out += ":" + url.port;
  // An empty path is sent as "/".
  out += url.path.empty() ? "/" : url.path;
  if (url.query) out += "?" + *url.query;
  return out;
}

}  // namespace

std::string Url::Hostname() const {
  std::string_view name = host;
  if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

std::string Url::EffectivePort() const {
  if (!port.empty()) return port;
  // Any scheme other than https, including ftp, defaults to 80.
  return scheme == "https" ? "443" : "80";
}

std::string Url::RequestUrl() const { return Compose(*this, true); }
std::string Url::RefererUrl() const { return Compose(*this, false); }

Result<Url> ParseUrl(std::string_view text) {
  const auto fail = [&](const Error& reason) {
    return Fail(fmt::format("parse {}: {}", shared::Quote(text), reason.message()));
  };
  if (auto checked = CheckControlCharacters(text); !checked) return fail(checked.error());
  const Reference ref = Split(text);
  if (!ref.scheme) return fail(Error("missing protocol scheme"));
  Url url;
  url.scheme = std::string(*ref.scheme);
  // Only the scheme is lower-cased. The host keeps its case, and Hostname lowers it for
  // comparisons.
  for (char& c : url.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ref.authority) {
    if (auto parsed = ParseAuthority(*ref.authority, url); !parsed) return fail(parsed.error());
  }
  // Dot segments stay in a parsed URL; only ResolveReference removes them.
  auto path = NormalizeComponent(ref.path);
  if (!path) return fail(path.error());
  url.path = std::move(*path);
  if (ref.query) {
    auto query = NormalizeComponent(*ref.query);
    if (!query) return fail(query.error());
    url.query = std::move(*query);
  }
  if (ref.fragment) url.fragment = std::string(*ref.fragment);
  return url;
}

Result<Url> ResolveReference(const Url& base, std::string_view reference) {
  const Reference ref = Split(reference);
  // A scheme-relative "//g" takes the base scheme and is then parsed as absolute, so its errors
  // quote the prefixed text.
  if (ref.scheme || ref.authority) {
    const std::string absolute =
        ref.scheme ? std::string(reference) : base.scheme + ":" + std::string(reference);
    TRY_ASSIGN(Url url, ParseUrl(absolute));
    url.path = RemoveDotSegments(url.path);
    return url;
  }
  const auto fail = [&](const Error& reason) {
    return Fail(fmt::format("parse {}: {}", shared::Quote(reference), reason.message()));
  };
  // The check covers the whole reference, fragment included, because this branch never passes
  // through ParseUrl.
  if (auto checked = CheckControlCharacters(reference); !checked) return fail(checked.error());
  auto path = NormalizeComponent(ref.path);
  if (!path) return fail(path.error());
  // Starting from a copy of the base keeps its scheme, user information, host and port.
  Url target = base;
  if (ref.path.empty()) {
    // Only the query (or nothing) changes.
  } else if (ref.path.starts_with('/')) {
    target.path = RemoveDotSegments(*path);
  } else {
    const size_t slash = base.path.rfind('/');
    const std::string directory =
        slash == std::string::npos ? "/" : base.path.substr(0, slash + 1);
    target.path = RemoveDotSegments(directory + *path);
  }
  if (ref.query) {
    auto query = NormalizeComponent(*ref.query);
    if (!query) return fail(query.error());
    target.query = std::move(*query);
  } else if (!ref.path.empty()) {
    target.query.reset();
  }
  // The fragment always comes from the reference and is stored without escaping.
  target.fragment.reset();
  if (ref.fragment) target.fragment = std::string(*ref.fragment);
  return target;
}

}  // namespace tessra::client
