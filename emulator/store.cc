/*
 * Keeps every project, setup key, device, access token and secret in memory, with one mutex taken
 * for the whole body of each public method; the private helpers assume the lock is held.
 * Credentials form a chain: creating a project mints an admin setup key, Enroll turns a setup key
 * into a device stored under a new refresh token, and IssueToken turns that refresh token into a
 * timed access token pointing back at it. The secret and key operations pass the bearer to
 * authorize, which resolves it to the project and checks the role before the map is touched.
 */
#include "emulator/store.h"

#include <utility>

#include <fmt/core.h>

#include "emulator/random_token.h"
#include "shared/quote.h"

namespace tessra::emulator {
namespace {

using Kind = Refusal::Kind;

// Wraps kind and message in std::unexpected so that a function returning any Outcome<T> can return
// it directly.
std::unexpected<Refusal> Refuse(Kind kind, std::string message) {
  return std::unexpected<Refusal>(Refusal{kind, std::move(message)});
}

// Accepts the empty string; fails only on a byte that decodes to the replacement rune with length
// 1, so a genuine three-byte U+FFFD in a key is accepted.
bool IsValidUTF8(std::string_view text) {
  while (!text.empty()) {
    auto [rune, length] = shared::DecodeRune(text);
    // U+FFFD itself is three bytes long; an invalid byte decodes to it with length 1.
    if (rune == shared::kInvalidRune && length == 1) return false;
    text.remove_prefix(length);
  }
  return true;
}

}  // namespace

std::string_view RoleName(Role role) {
  switch (role) {
    case Role::kAdmin:
      return "admin";
    case Role::kReadOnly:
      return "readonly";
    case Role::kWriteOnly:
      return "writeonly";
  }
  // Reached only for a value outside the three enumerators.
  return "";
}

// Compares against RoleName, so parsing and naming can never drift apart; the match is exact, so
// "Admin" is no role.
std::optional<Role> ParseRole(std::string_view name) {
  for (Role role : {Role::kAdmin, Role::kReadOnly, Role::kWriteOnly}) {
    if (name == RoleName(role)) return role;
  }
  return std::nullopt;
}

Store::Store(StoreOptions options) : options_(std::move(options)) {}

Outcome<CreatedProject> Store::CreateProject(std::string_view bearer, const std::string& name) {
  std::lock_guard lock(mutex_);
  // Rejecting an empty bearer first means an empty configured admin token can never be matched by
  // a request with no credential.
  if (bearer.empty() || bearer != options_.adminToken) {
    return Refuse(Kind::kUnauthorized, "creating a project needs the admin token");
  }
  if (name.empty()) return Refuse(Kind::kBadRequest, "project name must not be empty");
  // try_emplace adds an empty project only when the name is new; otherwise the existing project is
  // left untouched and 409 follows.
  if (!projects_.try_emplace(name).second) {
    return Refuse(Kind::kConflict, fmt::format("project {} already exists", shared::Quote(name)));
  }
  return CreatedProject{name, mintSetupKey(name, Role::kAdmin)};
}

Outcome<Enrollment> Store::Enroll(std::string_view setupKey, const std::string& project,
                                  const std::string& deviceName) {
  std::lock_guard lock(mutex_);
  // Checked before the key, so an empty project is a bad request even with a valid key.
  if (project.empty()) return Refuse(Kind::kBadRequest, "project must not be empty");
  if (setupKey.empty()) return Refuse(Kind::kUnauthorized, "missing setup key");
  auto key = setupKeys_.find(std::string(setupKey));
  if (key == setupKeys_.end()) return Refuse(Kind::kUnauthorized, "unknown or revoked setup key");
  // A valid key used for the wrong project is forbidden rather than unauthorized.
  if (key->second.project != project) {
    return Refuse(Kind::kForbidden, "setup key belongs to another project");
  }
  Device device{RandomToken("dev_"), deviceName, project, key->second.role};
  std::string refreshToken = RandomToken("rt_");
  // Built before the moves on the next line empty refreshToken and device.
  Enrollment enrollment{refreshToken, device.id, project, device.role};
  // Keyed by refresh token, so that token is the device's only handle for IssueToken and Revoke.
  devices_.emplace(std::move(refreshToken), std::move(device));
  return enrollment;
}

Outcome<AccessGrant> Store::IssueToken(std::string_view refreshToken) {
  std::lock_guard lock(mutex_);
  if (refreshToken.empty()) return Refuse(Kind::kUnauthorized, "missing refresh token");
  auto device = devices_.find(std::string(refreshToken));
  if (device == devices_.end()) {
    return Refuse(Kind::kUnauthorized, "unknown or revoked refresh token");
  }
  // Read once, so the sweep and the new expiry use the same instant. With a TTL of 15 minutes, a
  // token issued at T is valid while the clock is before T+15min.
  TimePoint now = options_.clock();
  // authorize removes only the expired tokens it meets, so this sweep keeps unused ones from
  // piling up.
  dropExpiredAccessTokens(now);
  AccessGrant grant{RandomToken("at_"), now + options_.tokenTTL, device->second.role};
  // Records the refresh token so that authorize can find the device and Revoke can find its
  // tokens.
  accessTokens_.emplace(grant.accessToken, AccessToken{device->first, grant.expiresAt});
  return grant;
}

Outcome<void> Store::Revoke(std::string_view refreshToken) {
  std::lock_guard lock(mutex_);
  if (refreshToken.empty()) return Refuse(Kind::kUnauthorized, "missing refresh token");
  auto device = devices_.find(std::string(refreshToken));
  if (device == devices_.end()) {
    return Refuse(Kind::kUnauthorized, "unknown or revoked refresh token");
  }
  // Runs before the device is erased, because the predicate reads through that iterator.
  std::erase_if(accessTokens_,
                [&](const auto& entry) { return entry.second.refreshToken == device->first; });
  devices_.erase(device);
  return {};
}

Outcome<std::string> Store::GetSecret(std::string_view bearer, const std::string& project,
                                      const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = authorize(bearer, project, Action::kRead);
  if (!found) return std::unexpected(std::move(found).error());
  auto secret = (*found)->secrets.find(key);
  if (secret == (*found)->secrets.end()) return Refuse(Kind::kNotFound, "secret not found");
  return secret->second.value;
}

Outcome<void> Store::PutSecret(std::string_view bearer, const std::string& project,
                               const std::string& key, std::string value) {
  std::lock_guard lock(mutex_);
  auto found = authorize(bearer, project, Action::kWrite);
  if (!found) return std::unexpected(std::move(found).error());
  // Authorization comes first, so a bad credential answers 401 or 403 even when the key is empty.
  if (key.empty()) return Refuse(Kind::kBadRequest, "secret key must not be empty");
  // A key that JSON cannot carry could never be listed faithfully.
  if (!IsValidUTF8(key)) return Refuse(Kind::kBadRequest, "secret key is not valid UTF-8");
  (*found)->secrets.insert_or_assign(key, Secret{std::move(value), options_.clock()});
  return {};
}

Outcome<void> Store::DeleteSecret(std::string_view bearer, const std::string& project,
                                  const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = authorize(bearer, project, Action::kDelete);
  if (!found) return std::unexpected(std::move(found).error());
  // erase returns the number of removed entries; 0 means the key was absent.
  if ((*found)->secrets.erase(key) == 0) return Refuse(Kind::kNotFound, "secret not found");
  return {};
}

Outcome<std::vector<SecretInfo>> Store::ListSecrets(std::string_view bearer,
                                                    const std::string& project) {
  std::lock_guard lock(mutex_);
  auto found = authorize(bearer, project, Action::kList);
  if (!found) return std::unexpected(std::move(found).error());
  std::vector<SecretInfo> list;
  list.reserve((*found)->secrets.size());
  // std::map orders std::string keys byte by byte as unsigned chars, which is where the sorted
  // order comes from.
  for (const auto& [key, secret] : (*found)->secrets) list.push_back({key, secret.updatedAt});
  return list;
}

Outcome<std::string> Store::RotateKey(std::string_view bearer, const std::string& project) {
  std::lock_guard lock(mutex_);
  auto found = authorize(bearer, project, Action::kManageKeys);
  if (!found) return std::unexpected(std::move(found).error());
  // Only this project's admin keys go; read-only and write-only keys, other projects' keys and
  // already enrolled devices stay.
  std::erase_if(setupKeys_, [&](const auto& entry) {
    return entry.second.project == project && entry.second.role == Role::kAdmin;
  });
  // Minted after the erase, so the new key survives it.
  return mintSetupKey(project, Role::kAdmin);
}

Outcome<IssuedKey> Store::IssueSetupKey(std::string_view bearer, const std::string& project,
                                        std::string_view roleName) {
  std::lock_guard lock(mutex_);
  auto found = authorize(bearer, project, Action::kManageKeys);
  if (!found) return std::unexpected(std::move(found).error());
  // An empty name means write-only; any other name must match exactly.
  std::optional<Role> role = roleName.empty() ? Role::kWriteOnly : ParseRole(roleName);
  if (!role) {
    return Refuse(Kind::kBadRequest,
                  fmt::format("unknown role {} (want admin, readonly or writeonly)",
                              shared::Quote(roleName)));
  }
  return IssuedKey{project, mintSetupKey(project, *role), *role};
}

Outcome<Store::Project*> Store::authorize(std::string_view bearer, const std::string& project,
                                          Action action) {
  if (bearer.empty()) return Refuse(Kind::kUnauthorized, "missing bearer credential");
  // The admin token passes only for key management, and then only needs the project to exist; it
  // is refused for secrets before the project is even looked up.
  if (bearer == options_.adminToken) {
    if (action != Action::kManageKeys) {
      return Refuse(Kind::kForbidden,
                    "the admin token does not open secrets; use a device's access token");
    }
    auto found = projects_.find(project);
    if (found == projects_.end()) return Refuse(Kind::kNotFound, "project not found");
    return &found->second;
  }

  auto token = accessTokens_.find(std::string(bearer));
  // Expiry is checked lazily: a token whose time has come is erased on sight and then refused like
  // an unknown one. A clock exactly at expiresAt already counts as expired.
  if (token != accessTokens_.end() && options_.clock() >= token->second.expiresAt) {
    accessTokens_.erase(token);
    token = accessTokens_.end();
  }
  if (token == accessTokens_.end()) {
    return Refuse(Kind::kUnauthorized, "unknown or expired access token");
  }
  // Revocation removes a device's access tokens with it, so the device is always there.
  const Device& device = devices_.at(token->second.refreshToken);
  // An access token opens only the project its device was enrolled in.
  if (device.project != project) {
    return Refuse(Kind::kForbidden, "access token is not valid for this project");
  }

  bool allowed = false;
  std::string_view what;
  // admin may do everything; readonly reads and lists; writeonly only writes; delete and key
  // management need admin.
  switch (action) {
    case Action::kRead:
      allowed = device.role != Role::kWriteOnly;
      what = "read secrets";
      break;
    case Action::kList:
      allowed = device.role != Role::kWriteOnly;
      what = "list secrets";
      break;
    case Action::kWrite:
      allowed = device.role != Role::kReadOnly;
      what = "write secrets";
      break;
    case Action::kDelete:
      allowed = device.role == Role::kAdmin;
      what = "delete secrets";
      break;
    case Action::kManageKeys:
      allowed = device.role == Role::kAdmin;
      what = "manage setup keys";
      break;
  }
  if (!allowed) {
    return Refuse(Kind::kForbidden,
                  fmt::format("a {} device may not {}", RoleName(device.role), what));
  }
  // No Store method removes a project, so the device's project is still present.
  return &projects_.at(project);
}

// The returned key is stored with its project and role, and stays until a rotation removes an
// admin key.
std::string Store::mintSetupKey(const std::string& project, Role role) {
  std::string key = RandomToken("sk_");
  setupKeys_.emplace(key, SetupKey{project, role});
  return key;
}

void Store::dropExpiredAccessTokens(TimePoint now) {
  // The same boundary as authorize: a token whose expiresAt equals now is dropped.
  std::erase_if(accessTokens_, [&](const auto& entry) { return now >= entry.second.expiresAt; });
}

}  // namespace tessra::emulator
