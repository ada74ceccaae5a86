/*
 * Reads a command-line duration into milliseconds. It strips at most one unit suffix from the end,
 * reads the rest as a plain decimal integer, and checks the result against [min, max].
 */
#include "server/cmd/durations.h"

#include <charconv>

#include <fmt/core.h>

#include "shared/quote.h"

namespace tessra::server::cmd {

Result<std::chrono::milliseconds> ParseDuration(std::string_view flag, std::string_view text,
                                                std::chrono::milliseconds bareUnit,
                                                std::chrono::milliseconds min,
                                                std::chrono::milliseconds max) {
  using std::chrono::milliseconds;
  struct Suffix {
    std::string_view text;
    milliseconds unit;
  };
  // "ms" before "s", so that "20ms" is not read as "20m" followed by garbage.
  constexpr Suffix kSuffixes[] = {{"ms", milliseconds(1)},
                                  {"s", milliseconds(1000)},
                                  {"m", milliseconds(60'000)},
                                  {"h", milliseconds(3'600'000)},
                                  {"d", milliseconds(86'400'000)}};
  std::string_view number = text;
  milliseconds unit = bareUnit;
  // The first suffix that matches, in table order, decides the unit. "15m" leaves "15" with a unit
  // of 60000 ms; text without a suffix keeps bareUnit.
  for (const Suffix& suffix : kSuffixes) {
    if (number.ends_with(suffix.text)) {
      number.remove_suffix(suffix.text.size());
      unit = suffix.unit;
      break;
    }
  }
  long long count = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), count);
  // from_chars accepts no leading blank or "+"; it stops at "." in "1.5", so the end check fails.
  // An empty number, as after stripping "s" from "s", fails too.
  const bool parsed = !number.empty() && ec == std::errc() && end == number.data() + number.size();
  // Dividing instead of multiplying keeps a huge count away from overflow.
  if (!parsed || count < 0 || count > max.count() / unit.count() || count * unit < min) {
    return Fail(fmt::format("--{} wants a duration between {} ms and {} ms, such as 90s, 15m, "
                            "1h or 20ms; got {}",
                            flag, min.count(), max.count(), shared::Quote(text)));
  }
  // The bound check guarantees this product is at most max.
  return count * unit;
}

}  // namespace tessra::server::cmd
