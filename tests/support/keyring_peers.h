// Real peers for the keyring tests: a private session bus, a real keyring daemon and a fake
// Secret Service, each started in a temporary folder and stopped when its owner goes away.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tessra::test_support {

// A dbus-daemon of its own listening on `listen` (default: a socket in a temporary folder),
// with no service files, so that nothing is started on demand.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& listen = "");
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::unique_ptr<Process> daemon_;
  std::string address_;
};

// Waits until `name` has an owner on the bus at `address`.
void WaitForBusName(const std::string& address, const std::string& name);

// A real keyring daemon serving the Secret Service on `bus`, with an unlocked "login"
// collection protected by an empty password.
class RealKeyring {
 public:
  explicit RealKeyring(const PrivateBus& bus);
  // Runs secret-tool against this keyring, `input` on its standard input; its standard error
  // joins the output.
  Outcome SecretTool(std::vector<std::string> args, const std::string& input = "") const;

 private:
  TempDir home_;
  std::map<std::string, std::optional<std::string>> env_;
  std::unique_ptr<Process> daemon_;
};

// The fake Secret Service program (fake_secret_service.cc) on `bus`, started with `flags`.
// It appends one line per method call it serves to a log that Calls() reads.
class FakeSecretService {
 public:
  FakeSecretService(const PrivateBus& bus, const std::vector<std::string>& flags);
  std::vector<std::string> Calls() const;

 private:
  TempDir dir_;
  std::unique_ptr<Process> service_;
};

}  // namespace tessra::test_support
