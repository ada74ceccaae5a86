// A running development server (tessra-server dev), a private session bus with a real keyring, and a fresh
// home and working folder for each test: everything `tessra` talks to, on this machine only.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/keyring_peers.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace tessra::test_support {

class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Runs tessra in the test's working folder with the test's home, bus and service.
  Outcome Tessra(std::vector<std::string> args,
                 std::map<std::string, std::optional<std::string>> env = {},
                 std::string input = "");

  // Creates a project with the admin token and returns its admin setup key.
  std::string CreateProject(const std::string& name);
  // Logs this home in to `project` with `key`.
  void Login(const std::string& project, const std::string& key);
  // A setup key of `role` minted with the admin token.
  std::string MintKey(const std::string& project, const std::string& role_flag);

  // What secret-tool finds in the keyring for `project` ("" when nothing).
  std::string KeyringEntry(const std::string& project) const;

  static const std::string& url() { return url_; }
  static const std::string& admin_token() { return admin_token_; }
  const std::string& home() const { return home_->path(); }
  const std::string& cwd() const { return cwd_->path(); }
  std::string unique_project(const std::string& stem) const;

 private:
  static inline std::unique_ptr<PrivateBus> bus_;
  static inline std::unique_ptr<RealKeyring> keyring_;
  static inline std::unique_ptr<Process> service_;
  static inline std::string url_;
  static inline std::string admin_token_;
  std::unique_ptr<TempDir> home_;
  std::unique_ptr<TempDir> cwd_;
};

}  // namespace tessra::test_support
