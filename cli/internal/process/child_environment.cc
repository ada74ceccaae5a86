/*
 * Builds a child's environment from inherited NAME=value entries plus secrets for names left
 * unset, and copies the current environment out of environ. A first pass records where each name
 * occurs last, and a second pass keeps only those entries before appending secrets in map key
 * order.
 */
#include "cli/internal/process/child_environment.h"

#include <optional>
#include <string_view>
#include <unordered_map>

extern char** environ;

namespace tessra::process {
namespace {

std::optional<std::string_view> NameOf(std::string_view entry) {
  const size_t equals = entry.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  return entry.substr(0, equals);
}

}  // namespace

std::vector<std::string> BuildChildEnvironment(const std::vector<std::string>& inherited,
                                               const std::map<std::string, std::string>& secrets) {
  // Where each name occurs last; also the set of names that are present.
  std::unordered_map<std::string_view, size_t> last_entry;
  for (size_t i = 0; i < inherited.size(); ++i) {
    // Keys are views into the inherited strings, so `inherited` must not change while the map is
    // in use; a later duplicate overwrites the earlier index.
    if (auto name = NameOf(inherited[i])) last_entry[*name] = i;
  }

  std::vector<std::string> env;
  env.reserve(inherited.size() + secrets.size());
  for (size_t i = 0; i < inherited.size(); ++i) {
    auto name = NameOf(inherited[i]);
    // For A=1, B=2, A=3 only index 2 matches its recorded position, so the first A=1 is skipped;
    // entries without '=' have no name and always pass.
    if (name && last_entry.at(*name) != i) continue;
    env.push_back(inherited[i]);
  }
  for (const auto& [name, value] : secrets) {
    // Any recorded name blocks its secret, so the secret never overrides or duplicates an
    // inherited entry.
    if (last_entry.contains(name)) continue;
    env.push_back(name + "=" + value);
  }
  return env;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  return env;
}

}  // namespace tessra::process
