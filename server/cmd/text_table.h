// A plain table for the operator's listings: a header, then one line per row, each column as
// wide as its widest cell, two spaces apart. Cells are printed as given: quote what came from
// outside first.
#pragma once

#include <string>
#include <vector>

namespace tessra::server::cmd {

std::string FormatTable(const std::vector<std::string>& header,
                        const std::vector<std::vector<std::string>>& rows);

}  // namespace tessra::server::cmd
