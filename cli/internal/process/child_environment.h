#pragma once

#include <map>
#include <string>
#include <vector>

namespace tessra::process {

// The environment for a child: the inherited entries in their order, then one "NAME=value"
// entry for each secret whose name no inherited entry holds. A name is the text before an
// entry's first "="; an entry set to the empty string still holds its name, so secrets only
// fill in unset variables. When a name occurs more than once, only its last entry is kept,
// at its own place. Entries without "=" name nothing and are passed on unchanged.
std::vector<std::string> BuildChildEnvironment(const std::vector<std::string>& inherited,
                                               const std::map<std::string, std::string>& secrets);

// The current process environment, entry by entry.
std::vector<std::string> CurrentEnvironment();

}  // namespace tessra::process
