/*
 * Seals and opens stored key material and secret values, binding each ciphertext to its place
 * through associated data. Root-level fields (key check, MAC key, project keys) are bound to a
 * purpose label, the root key's id and, for project keys, the project name. A field moved to
 * another purpose or project therefore fails to open. Secret values are bound to their project and
 * name under the project's own key. Opening first compares stored root key ids, so a wrong key
 * gets a message naming both ids.
 */
#include "server/service/sealing.h"

#include <fmt/core.h>

#include "server/service/crypto.h"
#include "server/service/secure_bytes.h"
#include "server/service/root_key_file.h"

namespace tessra::server::service {
namespace {

// The format of the associated data; a change of layout gets a new one.
constexpr char kLayout = '\x01';
constexpr std::string_view kKeyCheckText = "tessra key check";

// The purpose label keeps records under one root key apart: a sealed key check cannot be opened as
// a MAC key, because their associated data differ.
std::string RootBound(std::string_view purpose, std::string_view rootKeyId,
                      std::string_view project = {}) {
  std::string associated(1, kLayout);
  AppendLengthPrefixed(associated, purpose);
  AppendLengthPrefixed(associated, rootKeyId);
  AppendLengthPrefixed(associated, project);
  return associated;
}

// There is no purpose or root id here; values are sealed under the project key, and the project
// and name tie each value to its row.
std::string ValueBound(std::string_view project, std::string_view name) {
  std::string associated(1, kLayout);
  AppendLengthPrefixed(associated, project);
  AppendLengthPrefixed(associated, name);
  return associated;
}

}  // namespace

Result<storage::KeyRecord> MakeKeyRecord(const SecretKey& root, const SecretKey& macKey) {
  storage::KeyRecord record;
  record.rootKeyId = RootKeyId(root);
  // The key check is a known text sealed under root. Opening it later and finding that text proves
  // this root key made the record.
  TRY_ASSIGN(record.keyCheck, Seal(root, kKeyCheckText, RootBound("key check", record.rootKeyId)));
  TRY_ASSIGN(record.wrappedMacKey,
             Seal(root, macKey.view(), RootBound("mac key", record.rootKeyId)));
  return record;
}

Result<SecretKey> OpenKeyRecord(const SecretKey& root, const storage::KeyRecord& record) {
  std::string given = RootKeyId(root);
  // The id comparison comes first, so a wrong key is reported as such rather than as a damaged
  // record.
  if (record.rootKeyId != given) {
    return Fail(fmt::format(
        "wrong root key: the data is sealed under root key {}, but the key given is {}",
        record.rootKeyId, given));
  }
  auto check = Open(root, record.keyCheck, RootBound("key check", given));
  // A failed open and an opened text other than kKeyCheckText both count as damage.
  if (!check || *check != kKeyCheckText) {
    return Fail(fmt::format(
        "the stored key check does not open under root key {}: the key record is damaged", given));
  }
  auto macKey = Open(root, record.wrappedMacKey, RootBound("mac key", given));
  if (!macKey) {
    return Fail(fmt::format(
        "the stored credential key does not open under root key {}: the key record is damaged",
        given));
  }
  auto key = SecretKey::FromBytes(*macKey);
  // The opened bytes are wiped once copied into a key slot; FromBytes also fails if they are not
  // kKeyBytes long.
  Wipe(macKey->data(), macKey->size());
  return key;
}

Result<std::string> WrapProjectKey(const SecretKey& root, std::string_view project,
                                   const SecretKey& projectKey) {
  return Seal(root, projectKey.view(), RootBound("project key", RootKeyId(root), project));
}

Result<SecretKey> UnwrapProjectKey(const SecretKey& root, const storage::ProjectRow& row) {
  std::string id = RootKeyId(root);
  if (row.rootKeyId != id) {
    return Fail(fmt::format("the key of a project is wrapped by root key {}, not by {}",
                            row.rootKeyId, id));
  }
  auto bytes = Open(root, row.wrappedKey, RootBound("project key", id, row.name));
  if (!bytes) return Fail("the stored key of a project does not open: its row is damaged");
  auto key = SecretKey::FromBytes(*bytes);
  Wipe(bytes->data(), bytes->size());
  return key;
}

Result<std::string> SealValue(const SecretKey& projectKey, std::string_view project,
                              std::string_view name, std::string_view value) {
  return Seal(projectKey, value, ValueBound(project, name));
}

Result<std::string> OpenValue(const SecretKey& projectKey, std::string_view project,
                              std::string_view name, std::string_view sealed) {
  auto value = Open(projectKey, sealed, ValueBound(project, name));
  // A value sealed for another project or name fails here, since its associated data no longer
  // match.
  if (!value) return Fail("a stored value does not open: its row is damaged or was moved");
  return value;
}

}  // namespace tessra::server::service
