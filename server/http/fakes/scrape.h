// The tests' reading of the server's metrics text.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace tessra::server::http::fakes {

// Every sample line, its series as written ("name{label=\"v\",...}") to its value; comments
// skipped. A line that is not "series value" is kept under "malformed: LINE" with value 0, so a
// test that compares the whole map sees it.
std::map<std::string, double> ParseScrape(std::string_view text);

}  // namespace tessra::server::http::fakes
