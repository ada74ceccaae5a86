// Real peers for the keyring tests: a private session bus, a real keyring daemon and a fake
// Secret Service, each started in a temporary folder and stopped when its owner goes away.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tessra::testing {

// A fresh folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A started program; SIGTERM and reaped when destroyed.
class Child {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // added to (or replacing in) this process's environment
    std::string stdin_text;                  // fed on standard input, which is then closed
    bool merge_stderr = false;               // standard error joins standard output (else dropped)
  };
  Child(const std::vector<std::string>& argv, const Options& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of standard output, without its line feed; fails the test after `timeout`.
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Everything left on standard output, up to its end.
  std::string ReadAll();
  // Waits for the exit and returns the raw wait status.
  int Wait();

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string buffered_;
};

// Sets (or, with nullopt, unsets) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Writes a file, failing the test on error.
void WriteFile(const std::string& path, const std::string& text);

// A dbus-daemon of its own listening on `listen` (default: a socket in a temporary folder),
// with no service files, so that nothing is started on demand.
class PrivateBus {
 public:
  explicit PrivateBus(const std::string& listen = "");
  const std::string& address() const { return address_; }

 private:
  TempDir dir_;
  std::unique_ptr<Child> daemon_;
  std::string address_;
};

// Waits until `name` has an owner on the bus at `address`.
void WaitForBusName(const std::string& address, const std::string& name);

// A real keyring daemon serving the Secret Service on `bus`, with an unlocked "login"
// collection protected by an empty password.
class RealKeyring {
 public:
  explicit RealKeyring(const PrivateBus& bus);
  // Runs secret-tool against this keyring; returns its standard output.
  std::string SecretTool(const std::vector<std::string>& args, const std::string& stdin_text = "",
                         int* exit_status = nullptr) const;

 private:
  const PrivateBus& bus_;
  TempDir home_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Child> daemon_;
};

// The fake Secret Service program (fake_secret_service.cc) on `bus`, started with `flags`.
// It appends one line per method call it serves to log().
class FakeSecretService {
 public:
  FakeSecretService(const PrivateBus& bus, const std::vector<std::string>& flags);
  std::vector<std::string> Calls() const;

 private:
  TempDir dir_;
  std::unique_ptr<Child> service_;
};

}  // namespace tessra::testing
