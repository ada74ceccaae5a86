/*
 * Turns the server's metrics text into a map from each sample's series to its value, line by line,
 * so tests can compare whole scrapes.
 */
#include "server/http/fakes/scrape.h"

#include <cstdlib>

namespace tessra::server::http::fakes {

std::map<std::string, double> ParseScrape(std::string_view text) {
  std::map<std::string, double> samples;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    // Splitting at the last space keeps spaces inside label values in the series. The value must
    // parse whole, so "1x", or a line with no space, is stored as malformed.
    size_t space = line.rfind(' ');
    std::string value(space == std::string_view::npos ? "" : line.substr(space + 1));
    char* parsed = nullptr;
    double number = std::strtod(value.c_str(), &parsed);
    if (value.empty() || *parsed != '\0') {
      samples["malformed: " + std::string(line)] = 0;
      continue;
    }
    samples[std::string(line.substr(0, space))] = number;
  }
  return samples;
}

}  // namespace tessra::server::http::fakes
