/*
 * Lays out a header and rows as left-aligned columns, each as wide as its widest cell (header
 * included), with two spaces between columns.
 */
#include "server/cmd/text_table.h"

#include <algorithm>

namespace tessra::server::cmd {

std::string FormatTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows) {
  std::vector<std::size_t> widths(header.size());
  auto measure = [&](const std::vector<std::string>& line) {
    // Cells past the header's count are neither measured nor printed.
    for (std::size_t i = 0; i < line.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], line[i].size());
    }
  };
  measure(header);
  for (const auto& row : rows) measure(row);

  std::string text;
  auto append = [&](const std::vector<std::string>& line) {
    std::string out;
    for (std::size_t i = 0; i < line.size() && i < widths.size(); ++i) {
      out += line[i];
      // The last cell of a line is not padded. For example, width 20 and a 7-character cell give
      // 20 - 7 + 2 = 15 spaces.
      if (i + 1 < line.size()) out.append(widths[i] - line[i].size() + 2, ' ');
    }
    text += out;
    text += '\n';
  };
  append(header);
  for (const auto& row : rows) append(row);
  return text;
}

}  // namespace tessra::server::cmd
