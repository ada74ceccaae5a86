// A systemd unit file as the tests read it, and what systemd prepares before it runs a service's
// ExecStart line (its folders, credentials and environment), done by hand inside a folder that
// stands for the machine's root: no systemd runs here.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace tessra::test_support {

class UnitFile {
 public:
  // Throws std::runtime_error when the file cannot be read or a line is not "key=value".
  explicit UnitFile(const std::string& path);

  // Every value of `key` in `section`, in order; an empty assignment clears the list, as systemd
  // reads it.
  std::vector<std::string> All(const std::string& section, const std::string& key) const;
  // The last value of `key`, or "" when it is not set.
  std::string Last(const std::string& section, const std::string& key) const;

 private:
  std::map<std::string, std::map<std::string, std::vector<std::string>>> values_;
};

// The words of a command line of a unit; throws std::runtime_error on quotes, escapes and
// specifiers, which the tests' units do not use and this reader does not expand.
std::vector<std::string> CommandWords(const std::string& line);

// A service made ready to start as systemd would start it under `root`: its StateDirectory= and
// LogsDirectory= folders made (owned by `uid` when we may), each LoadCredential= file copied into
// run/credentials/UNIT/ (0400), and the ExecStart line with every absolute path moved under
// `root`. The environment holds what systemd sets, plus `extra` entries ("NAME=value").
struct PreparedService {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string credentials;  // the credentials folder, under `root`
};
PreparedService PrepareService(const std::string& root, const std::string& unit_name, uid_t uid,
                               const std::vector<std::string>& extra = {});

}  // namespace tessra::test_support
