/*
 * Turns the emulator's argument list into an Options value, or a failure whose message names the
 * flag at fault. ParseOptions walks the arguments once and hands each flag's text to a small
 * parser (ParseListen, ParseTTL or ParseLatency), so a later flag overwrites an earlier one. Only
 * after that loop does it take the admin token from the environment and check the listen host
 * against loopback, so both checks see the final values. BaseURL turns a stored host and port back
 * into a URL.
 */
#include "emulator/options.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <optional>

#include <fmt/core.h>

#include "shared/quote.h"

namespace tessra::emulator {

const char kUsage[] =
    "Usage: tessra-emulator [flags]\n"
    "\n"
    "Serves the secrets service's HTTP API from memory, for development and tests only.\n"
    "\n"
    "Flags:\n"
    "  --admin-token TOKEN  global admin token (or set TESSRA_EMULATOR_ADMIN_TOKEN); required\n"
    "  --listen ADDR:PORT   address to listen on (default 127.0.0.1:0, any free port)\n"
    "  --allow-remote       allow a listen address that is not loopback\n"
    "  --token-ttl DURATION access token lifetime: 90, 90s, 15m or 1h (default 15m)\n"
    "  --latency DURATION   hold every answer back by this time, such as 20ms or 1s, and\n"
    "                       the first answer on a connection by twice that (default 0)\n"
    "  --verbose            log each request's method and path to standard error\n"
    "  -h, --help           show this help\n";

namespace {

// Accepts only a signed decimal that fills all of `text`: "15" gives 15, while "", "15m" and "1.5"
// give nullopt, and from_chars refuses values beyond long long.
std::optional<long long> ParseNumber(std::string_view text) {
  long long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A bare number counts seconds. For "15m" the suffix sets unit to 60, the count is 15, and the
// result is 900 seconds.
Result<std::chrono::seconds> ParseTTL(std::string_view text) {
  long long unit = 1;
  if (!text.empty() && (text.back() == 's' || text.back() == 'm' || text.back() == 'h')) {
    unit = text.back() == 'h' ? 3600 : text.back() == 'm' ? 60 : 1;
    text.remove_suffix(1);
  }
  auto count = ParseNumber(text);
  // A year is far longer than any useful lifetime and keeps the arithmetic away from overflow.
  constexpr long long kMaxSeconds = 366LL * 24 * 3600;
  // For "999999999999h" the limit is 31622400 / 3600 = 8784 hours, so it is refused. "0" and "-5s"
  // fail the positive test, and "5d" fails ParseNumber because 'd' is not stripped.
  if (!count || *count <= 0 || *count > kMaxSeconds / unit) {
    return Fail("--token-ttl wants a positive duration of at most a year, such as 90s, 15m or 1h");
  }
  return std::chrono::seconds(*count * unit);
}

Result<std::chrono::milliseconds> ParseLatency(std::string_view text) {
  long long unit = 1;
  // "ms" is tested before "s" because it also ends in 's'. A bare number counts milliseconds, so
  // "15" gives 15ms and "2s" gives 2000ms.
  if (text.ends_with("ms")) {
    text.remove_suffix(2);
  } else if (text.ends_with('s')) {
    unit = 1000;
    text.remove_suffix(1);
  }
  auto count = ParseNumber(text);
  constexpr long long kMaxMilliseconds = 60'000;  // far beyond any real round trip
  // Zero is allowed here, unlike the TTL. "61s" exceeds 60000 / 1000, "ms" leaves an empty count,
  // and "5m" keeps its 'm' in the number, so all three fail.
  if (!count || *count < 0 || *count > kMaxMilliseconds / unit) {
    return Fail("--latency wants a duration of at most a minute, such as 0, 20ms or 1s");
  }
  return std::chrono::milliseconds(*count * unit);
}

// True for any IPv4 address whose first octet is 127, for ::1, and for an IPv4-mapped IPv6 address
// whose embedded first octet (byte 12) is 127. A name is never loopback here.
bool IsLoopback(const std::string& host) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool IsNumericAddress(const std::string& host) {
  in6_addr any{};
  return inet_pton(AF_INET, host.c_str(), &any) == 1 ||
         inet_pton(AF_INET6, host.c_str(), &any) == 1;
}

Result<Options> ParseListen(std::string_view text, Options options) {
  auto bad = [&] {
    return Fail(
        fmt::format("--listen wants ADDRESS:PORT with a numeric address, such as "
                    "127.0.0.1:8080 or [::1]:8080; got {}",
                    shared::Quote(text)));
  };
  // Splitting at the last colon lets "[::1]:9000" keep its inner colons: the host is "[::1]" and
  // the port is "9000".
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad();
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return bad();  // an IPv6 address needs its brackets
  }
  if (host == "localhost") host = "127.0.0.1";
  auto port = ParseNumber(text.substr(colon + 1));
  if (!IsNumericAddress(host) || !port || *port < 0 || *port > 65535) return bad();
  options.host = host;
  options.port = static_cast<int>(*port);
  return options;
}

}  // namespace

Result<Options> ParseOptions(const std::vector<std::string>& args, std::string_view envAdminToken) {
  Options options;
  bool allowRemote = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    std::string_view name = arg;
    std::optional<std::string> value;
    if (size_t eq = arg.find('='); arg.starts_with("--") && eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = std::string(arg.substr(eq + 1));
    }
    // Uses the inline value when there was one. Otherwise it consumes the next argument by
    // advancing the loop's own index `i`, so that argument is not read again as a flag.
    auto takeValue = [&]() -> Result<std::string> {
      if (value) return *value;
      if (i + 1 >= args.size()) return Fail(fmt::format("flag needs an argument: {}", name));
      return args[++i];
    };

    if (name == "-h" || name == "--help") {
      options.help = true;
    } else if ((name == "--verbose" || name == "--allow-remote") && !value) {
      (name == "--verbose" ? options.verbose : allowRemote) = true;
    } else if (name == "--admin-token") {
      TRY_ASSIGN(options.adminToken, takeValue());
    } else if (name == "--listen") {
      TRY_ASSIGN(std::string listen, takeValue());
      TRY_ASSIGN(options, ParseListen(listen, options));
    } else if (name == "--token-ttl") {
      TRY_ASSIGN(std::string ttl, takeValue());
      TRY_ASSIGN(options.tokenTTL, ParseTTL(ttl));
    } else if (name == "--latency") {
      TRY_ASSIGN(std::string latency, takeValue());
      TRY_ASSIGN(options.latency, ParseLatency(latency));
    } else {
      // A switch given a value, such as "--verbose=yes", also lands here, because its name matched
      // only when no value came with it.
      return Fail(fmt::format("unknown argument {}", shared::Quote(arg)));
    }
  }
  // Returning before the token and loopback checks lets "--help" work with no token at all.
  if (options.help) return options;

  // An empty flag value, as from "--admin-token=", also falls back to the environment; only when
  // both are empty does startup fail.
  if (options.adminToken.empty()) options.adminToken = envAdminToken;
  if (options.adminToken.empty()) {
    return Fail(
        "an admin token is required: pass --admin-token or set TESSRA_EMULATOR_ADMIN_TOKEN "
        "(there is no built-in one)");
  }
  if (!allowRemote && !IsLoopback(options.host)) {
    return Fail(
        fmt::format("refusing to listen on {}, which is not a loopback address "
                    "(pass --allow-remote to allow it)",
                    options.host));
  }
  return options;
}

// A host holding a colon can only be IPv6 here, because ParseListen stores it without brackets;
// this puts the brackets back.
std::string BaseURL(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", host, port);
  return fmt::format("http://{}:{}", host, port);
}

}  // namespace tessra::emulator
