// What the pages say about the environment and the files that commands read, and which
// commands each entry concerns.
#pragma once

#include <string_view>
#include <vector>

namespace tessra::manpages {

struct Entry {
  std::string_view name;  // a variable, or a file's path
  std::string_view text;
  // Command paths the entry concerns, each with everything below it ("tessra secret").
  std::vector<std::string_view> commands;
};

const std::vector<Entry>& EnvironmentEntries();
const std::vector<Entry>& FileEntries();

// True when the page of `path` shows `entry`: the entry concerns the command, a command
// above it, or a command below it (a group's page shows what its commands read).
bool Concerns(const Entry& entry, std::string_view path);

}  // namespace tessra::manpages
