// The emulated service's state and rules: projects, setup keys, devices, tokens and secrets.
// Knows nothing of HTTP; every operation takes the bearer credential as sent and answers with a
// result or a refusal whose kind the routes turn into a status code.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tessra::emulator {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

enum class Role { kAdmin, kReadOnly, kWriteOnly };
std::string_view RoleName(Role role);
// "admin", "readonly" or "writeonly"; anything else is no role.
std::optional<Role> ParseRole(std::string_view name);

struct Refusal {
  enum class Kind { kBadRequest, kUnauthorized, kForbidden, kNotFound, kConflict };
  Kind kind;
  std::string message;
};

template <typename T>
using Outcome = std::expected<T, Refusal>;

struct CreatedProject {
  std::string project;
  std::string setupKey;
};

struct Enrollment {
  std::string refreshToken;
  std::string deviceId;
  std::string project;
  Role role;
};

struct AccessGrant {
  std::string accessToken;
  TimePoint expiresAt;
  Role role;
};

struct IssuedKey {
  std::string project;
  std::string setupKey;
  Role role;
};

struct SecretInfo {
  std::string key;
  TimePoint updatedAt;
};

struct StoreOptions {
  std::string adminToken;  // must not be empty
  std::chrono::seconds tokenTTL{std::chrono::minutes(15)};
  Clock clock = [] { return std::chrono::system_clock::now(); };
};

// Thread-safe: the HTTP server calls it from several worker threads.
class Store {
 public:
  explicit Store(StoreOptions options);

  // Admin token only.
  Outcome<CreatedProject> CreateProject(std::string_view bearer, const std::string& name);

  // Setup keys stay valid after use (a write-only key committed to a repository enrolls every
  // machine that checks it out) until rotation revokes the admin ones.
  Outcome<Enrollment> Enroll(std::string_view setupKey, const std::string& project,
                             const std::string& deviceName);
  Outcome<AccessGrant> IssueToken(std::string_view refreshToken);
  // Ends the device: its refresh token and every access token obtained with it.
  Outcome<void> Revoke(std::string_view refreshToken);

  // Secret operations take a device's access token for that project; the role decides:
  // admin everything, readonly get and list, writeonly put only.
  Outcome<std::string> GetSecret(std::string_view bearer, const std::string& project,
                                 const std::string& key);
  Outcome<void> PutSecret(std::string_view bearer, const std::string& project,
                          const std::string& key, std::string value);
  Outcome<void> DeleteSecret(std::string_view bearer, const std::string& project,
                             const std::string& key);
  // Sorted by key, byte for byte.
  Outcome<std::vector<SecretInfo>> ListSecrets(std::string_view bearer, const std::string& project);

  // Admin token, or an access token of an admin device of the project.
  // New admin key; every earlier admin key of the project stops working.
  Outcome<std::string> RotateKey(std::string_view bearer, const std::string& project);
  // An empty role asks for a write-only key.
  Outcome<IssuedKey> IssueSetupKey(std::string_view bearer, const std::string& project,
                                   std::string_view role);

 private:
  enum class Action { kRead, kList, kWrite, kDelete, kManageKeys };

  struct Secret {
    std::string value;
    TimePoint updatedAt;
  };
  struct Project {
    std::map<std::string, Secret> secrets;
  };
  struct SetupKey {
    std::string project;
    Role role;
  };
  struct Device {
    std::string id;
    std::string name;
    std::string project;
    Role role;
  };
  struct AccessToken {
    std::string refreshToken;
    TimePoint expiresAt;
  };

  // Checks the bearer for `action` on `project`; the caller holds the lock.
  Outcome<Project*> authorize(std::string_view bearer, const std::string& project, Action action);
  std::string mintSetupKey(const std::string& project, Role role);
  void dropExpiredAccessTokens(TimePoint now);

  const StoreOptions options_;
  std::mutex mutex_;
  std::map<std::string, Project> projects_;
  std::unordered_map<std::string, SetupKey> setupKeys_;
  std::unordered_map<std::string, Device> devices_;  // by refresh token
  std::unordered_map<std::string, AccessToken> accessTokens_;
};

}  // namespace tessra::emulator
