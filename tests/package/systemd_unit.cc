/*
 * Parses unit files into per-section, per-key value lists and redoes systemd's pre-start work
 * under a root folder. PrepareService reads the unit, moves ExecStart's absolute paths under root,
 * makes the state and logs folders, copies each LoadCredential source into the credentials folder,
 * then builds the environment. Ownership changes only when running as root.
 */
#include "tests/package/systemd_unit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "shared/text.h"
#include "tests/support/temp_dir.h"

namespace tessra::test_support {
namespace {

// Without root nothing changes hands; with it, chown sets the group id to the same number as the
// user id.
void Own(const std::string& path, uid_t uid) {
  if (geteuid() != 0) return;  // then the program runs as us and owns what we make
  if (chown(path.c_str(), uid, uid) != 0) throw std::runtime_error("chown " + path);
}

// Missing parents are made too, but only the last folder gets `mode` and `uid`; parents keep
// umask-derived modes.
void MakeFolder(const std::string& path, mode_t mode, uid_t uid) {
  std::filesystem::create_directories(path);
  if (chmod(path.c_str(), mode) != 0) throw std::runtime_error("chmod " + path);
  Own(path, uid);
}

// Parses octal, so "0700" gives 0700; empty text (an unset key) gives `otherwise`, and non-numeric
// text makes std::stoul throw.
mode_t OctalMode(const std::string& text, mode_t otherwise) {
  return text.empty() ? otherwise : static_cast<mode_t>(std::stoul(text, nullptr, 8));
}

std::string Joined(const std::vector<std::string>& parts, char separator) {
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += separator;
    joined += part;
  }
  return joined;
}

// The folders a unit's `key` (StateDirectory=, LogsDirectory=) names, under `base`, made as
// systemd makes them; their paths as the service sees them.
std::vector<std::string> MakeUnitFolders(const UnitFile& unit, const std::string& root,
                                         const std::string& key, const std::string& base,
                                         uid_t uid) {
  // The last <key>Mode= line, or 0755 without one, sets the mode of every folder the key lists.
  const mode_t mode = OctalMode(unit.Last("Service", key + "Mode"), 0755);
  std::vector<std::string> seen;
  for (const std::string& list : unit.All("Service", key)) {
    for (const std::string& name : CommandWords(list)) {
      MakeFolder(root + base + "/" + name, mode, uid);
      seen.push_back(base + "/" + name);
    }
  }
  return seen;
}

}  // namespace

UnitFile::UnitFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::string section;
  for (std::string line; std::getline(in, line);) {
    const std::string_view text = shared::Trim(line, " \t");
    if (text.empty() || text[0] == '#' || text[0] == ';') continue;
    if (text.front() == '[' && text.back() == ']') {
      // Keys before any section header are stored under the empty section name.
      section = std::string(text.substr(1, text.size() - 2));
      continue;
    }
    const size_t equals = text.find('=');
    // A trailing backslash starts a continuation line, which this reader does not join, so the
    // line is refused.
    if (equals == std::string_view::npos || text.back() == '\\') {
      throw std::runtime_error(path + ": not read: " + line);
    }
    // operator[] makes the entry on first use, so an empty assignment still leaves an empty list
    // behind.
    std::vector<std::string>& values =
        values_[section][std::string(shared::Trim(text.substr(0, equals), " \t"))];
    const std::string value(shared::Trim(text.substr(equals + 1), " \t"));
    if (value.empty()) {
      values.clear();
    } else {
      values.push_back(value);
    }
  }
}

std::vector<std::string> UnitFile::All(const std::string& section, const std::string& key) const {
  const auto s = values_.find(section);
  if (s == values_.end()) return {};
  const auto k = s->second.find(key);
  return k == s->second.end() ? std::vector<std::string>{} : k->second;
}

std::string UnitFile::Last(const std::string& section, const std::string& key) const {
  const std::vector<std::string> values = All(section, key);
  return values.empty() ? "" : values.back();
}

std::vector<std::string> CommandWords(const std::string& line) {
  if (line.find_first_of("\"'\\%$") != std::string::npos) {
    throw std::runtime_error("a command line this reader does not expand: " + line);
  }
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

PreparedService PrepareService(const std::string& root, const std::string& unit_name, uid_t uid,
                               const std::vector<std::string>& extra) {
  const UnitFile unit(root + "/usr/lib/systemd/system/" + unit_name);
  PreparedService prepared;
  for (const std::string& word : CommandWords(unit.Last("Service", "ExecStart"))) {
    // Only words starting with / move: "/usr/bin/x --flag" becomes "<root>/usr/bin/x --flag".
    prepared.argv.push_back(word.starts_with('/') ? root + word : word);
  }
  const std::vector<std::string> state =
      MakeUnitFolders(unit, root, "StateDirectory", "/var/lib", uid);
  const std::vector<std::string> logs =
      MakeUnitFolders(unit, root, "LogsDirectory", "/var/log", uid);

  prepared.credentials = root + "/run/credentials/" + unit_name;
  MakeFolder(prepared.credentials, 0500, uid);
  for (const std::string& credential : unit.All("Service", "LoadCredential")) {
    // Before the first colon is the credential's name, after it a source path read under root:
    // "admin-token:/etc/t" copies <root>/etc/t to <credentials>/admin-token.
    const size_t colon = credential.find(':');
    const std::string id = credential.substr(0, colon);
    const std::string copy = prepared.credentials + "/" + id;
    // With default options copy_file throws when the copy already exists, so a unit with
    // credentials can be prepared only once per root.
    std::filesystem::copy_file(root + credential.substr(colon + 1), copy);
    if (chmod(copy.c_str(), 0400) != 0) throw std::runtime_error("chmod " + copy);
    Own(copy, uid);
  }

  // These variables get full paths under root, joined with ':' when a key names several folders.
  auto rooted = [&](const std::vector<std::string>& paths) {
    std::vector<std::string> under;
    for (const std::string& path : paths) under.push_back(root + path);
    return Joined(under, ':');
  };
  const std::string user = unit.Last("Service", "User");
  prepared.env = {"PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                  "HOME=/",
                  "USER=" + user,
                  "LOGNAME=" + user,
                  "SHELL=/usr/sbin/nologin",
                  "CREDENTIALS_DIRECTORY=" + prepared.credentials};
  if (!state.empty()) prepared.env.push_back("STATE_DIRECTORY=" + rooted(state));
  if (!logs.empty()) prepared.env.push_back("LOGS_DIRECTORY=" + rooted(logs));
  // Environment= lines go in as written, one entry each, and `extra` goes after them.
  for (const std::string& assignment : unit.All("Service", "Environment")) {
    prepared.env.push_back(assignment);
  }
  prepared.env.insert(prepared.env.end(), extra.begin(), extra.end());
  return prepared;
}

}  // namespace tessra::test_support
