// The narrow interface between the service and whatever keeps its data.
//
// A backend holds only what the service hands it: names in clear, values and project keys
// already sealed, credentials only as keyed hashes. It knows no keys, roles or rules, so a new
// backend is a small room of its own. Every backend is safe to call from several threads.
//
// Failures: a `Result` failure always means "the storage could not answer" (busy past its
// bounded wait, disk full, database away, corrupt file); the service answers 503 for it and
// nothing was changed. Ordinary outcomes (absent rows, a name already taken) are values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/error.h"

namespace tessra::server::storage {

// Milliseconds since the Unix epoch, UTC.
using Millis = std::int64_t;

// The keys that protect everything else, as stored: each wrapped (sealed) by the root key.
struct KeyRecord {
  std::string rootKeyId;      // names the root key that wrapped the fields below
  std::string keyCheck;       // a known text sealed under the root key: a wrong key fails here
  std::string wrappedMacKey;  // the key of the credential hashes, sealed under the root key
};

struct ProjectRow {
  std::string name;        // bytes, compared byte by byte
  std::string wrappedKey;  // the project's data key sealed under the root key
  std::string rootKeyId;   // which root key wrapped it
  Millis created = 0;
};

// A project's wrapped key after a root key rotation.
struct RewrappedProject {
  std::string name;
  std::string wrappedKey;
};

// A credential that enrolls devices. `id` is public (part of the key the user holds); `hash` is
// the keyed hash of the whole key bound to project and role.
struct SetupKeyRow {
  std::string id;
  std::string project;
  std::string role;  // "admin", "readonly", "writeonly"
  std::string hash;
  Millis created = 0;
  Millis lastUsed = 0;  // 0: never used
};

// An enrolled device. `refreshHash` is the keyed hash of its refresh token bound to project,
// role and device id.
struct DeviceRow {
  std::string id;
  std::string project;
  std::string role;
  std::string name;
  std::string refreshHash;
  Millis created = 0;
  Millis lastUsed = 0;      // 0: its refresh token was never used
  std::string setupKeyId;  // the setup key that enrolled it; "" when enrolled before this was kept
};

// When a device last showed it is in use: the last use of its refresh token, or its enrollment
// when it never used it. A device whose last activity is too old is idle and gets removed.
inline Millis LastActivity(const DeviceRow& device) {
  return device.lastUsed != 0 ? device.lastUsed : device.created;
}

struct SecretRow {
  std::string project;
  std::string name;
  std::string sealed;  // nonce, ciphertext and tag, as the service made them
  Millis updated = 0;
};

struct SecretListing {
  std::string name;
  Millis updated = 0;
};

// What became of an AddDevice.
enum class Admission {
  kAdded,
  kProjectFull,  // the project holds its limit of devices already
  kKeyRevoked,   // the setup key that enrolled the device is gone (revoked, replaced, deleted)
};

// A project and how many rows of each kind it holds, for the operator.
struct ProjectSummary {
  std::string name;
  Millis created = 0;
  std::int64_t secrets = 0;
  std::int64_t devices = 0;
  std::int64_t setupKeys = 0;
};

// How many rows of each kind the whole storage holds.
struct StorageCounts {
  std::int64_t projects = 0, secrets = 0, devices = 0, setupKeys = 0;
};

// What one read of a secret by a device needs, fetched together: the device as it is now (so a
// revoked device fails on its next request), the project's wrapped key and the secret itself.
struct DeviceSecretRead {
  std::optional<DeviceRow> device;
  std::optional<ProjectRow> project;
  std::optional<SecretRow> secret;
};

class Storage {
 public:
  virtual ~Storage() = default;

  // Whether the storage can answer now (readiness).
  virtual Result<void> Ping() = 0;
  // Which backend this is: "memory", "sqlite" or "postgresql".
  virtual std::string_view Kind() const = 0;
  // How many rows of each kind there are, all counted in one snapshot.
  virtual Result<StorageCounts> Count() = 0;

  // The key record, absent in a storage that was never initialised.
  virtual Result<std::optional<KeyRecord>> LoadKeys() = 0;
  // Stores the first key record; false when one exists already (nothing is changed then).
  virtual Result<bool> InitialiseKeys(const KeyRecord& keys) = 0;
  // Root key rotation, in one transaction that holds off every other writer: `rewrap` gets the
  // current record and every project, and returns the new record and every project rewrapped;
  // its failure aborts the whole transaction and is returned as is.
  using Rewrap = std::function<Result<std::pair<KeyRecord, std::vector<RewrappedProject>>>(
      const KeyRecord& current, const std::vector<ProjectRow>& projects)>;
  virtual Result<void> RotateKeys(const Rewrap& rewrap) = 0;

  // False when a project of that name exists (nothing is changed then). The project's first
  // admin setup key is stored in the same transaction.
  virtual Result<bool> CreateProject(const ProjectRow& project, const SetupKeyRow& adminKey) = 0;
  virtual Result<std::optional<ProjectRow>> FindProject(std::string_view name) = 0;
  // Every project with its counts, ordered by name byte by byte, in one read.
  virtual Result<std::vector<ProjectSummary>> ListProjects() = 0;
  // Removes the project and every secret, device and setup key of it, in one transaction, and
  // returns what it held just before; none when there is no such project (nothing is changed
  // then). Its wrapped key goes with its row, so nothing sealed under it can be opened again.
  // Afterwards the name is free: rows for it are refused, reads find nothing, and CreateProject
  // makes it afresh. An AddDevice or PutSecret of the project on another process sharing the
  // storage either comes before and is removed with it, or comes after and finds no project
  // (and an AddDevice no setup key).
  virtual Result<std::optional<ProjectSummary>> DeleteProject(std::string_view name) = 0;

  virtual Result<void> AddSetupKey(const SetupKeyRow& key) = 0;
  virtual Result<std::optional<SetupKeyRow>> FindSetupKey(std::string_view id) = 0;
  // Removes every admin setup key of the project and adds `next`, in one transaction.
  virtual Result<void> ReplaceAdminKeys(std::string_view project, const SetupKeyRow& next) = 0;
  virtual Result<void> TouchSetupKey(std::string_view id, Millis when) = 0;
  // Every setup key of the project, whatever its role, oldest first (by `created`, then by id
  // byte by byte). Empty when the project has none or does not exist.
  virtual Result<std::vector<SetupKeyRow>> ListSetupKeys(std::string_view project) = 0;
  // Removes the setup key and, with `withDevices`, every device it enrolled (whose `setupKeyId`
  // is `id`), in one transaction. None when there was no such key (nothing is changed then);
  // otherwise the ids of the devices removed, byte by byte in order, empty without
  // `withDevices`. An AddDevice by the key on any process sharing the storage either comes
  // before and its device is among those removed, or comes after and answers kKeyRevoked.
  virtual Result<std::optional<std::vector<std::string>>> RemoveSetupKey(std::string_view id,
                                                                         bool withDevices) = 0;

  // Adds the device unless the setup key that enrolled it (`setupKeyId`, when not empty) no
  // longer exists (kKeyRevoked) or its project holds `maxDevices` devices already
  // (kProjectFull); nothing is changed then. Checking the key, counting and inserting are one
  // step that no other AddDevice for the same project and no RemoveSetupKey of that key can
  // come between, in this process or any other sharing the storage (SQLite: one write
  // transaction; PostgreSQL: lock the project's row, then share the key's row against its
  // deletion), so concurrent enrollments never take a project past its limit, and none by a
  // key being revoked outlives the revocation. A revoked key answers kKeyRevoked whatever else
  // is wrong, so that whoever holds it learns nothing of the project; next, a full project
  // answers kProjectFull whatever else is wrong with the row; with room, a project that does
  // not exist or an id already taken is a failure.
  virtual Result<Admission> AddDevice(const DeviceRow& device, std::int64_t maxDevices) = 0;
  virtual Result<std::optional<DeviceRow>> FindDevice(std::string_view id) = 0;
  // Every device of the project, oldest first (by `created`, then by id byte by byte). Empty
  // when the project has none or does not exist.
  virtual Result<std::vector<DeviceRow>> ListDevices(std::string_view project) = 0;
  // False when there was no such device.
  virtual Result<bool> RemoveDevice(std::string_view id) = 0;
  virtual Result<void> TouchDevice(std::string_view id, Millis when) = 0;
  // Removes every device, of every project, whose LastActivity is before `cutoff` (strictly:
  // one active exactly at the cutoff stays), in one step, and returns the rows removed in no
  // particular order. A device touched concurrently is either removed with the activity it had
  // before or kept with its new one, never removed after the touch.
  virtual Result<std::vector<DeviceRow>> RemoveDevicesIdleSince(Millis cutoff) = 0;

  virtual Result<DeviceSecretRead> ReadSecret(std::string_view deviceId, std::string_view project,
                                              std::string_view name) = 0;
  // Several reads at once, answered in their order. A backend across a network sends them
  // together, one round trip for all; here, one after the other. A failure fails them all.
  struct SecretLookup {
    std::string_view deviceId;
    std::string_view project;
    std::string_view name;
  };
  virtual Result<std::vector<DeviceSecretRead>> ReadSecrets(std::span<const SecretLookup> reads) {
    std::vector<DeviceSecretRead> found;
    found.reserve(reads.size());
    for (const SecretLookup& read : reads) {
      TRY_ASSIGN(DeviceSecretRead one, ReadSecret(read.deviceId, read.project, read.name));
      found.push_back(std::move(one));
    }
    return found;
  }
  // Replaces the secret of that project and name, or inserts it when the project holds fewer
  // than `maxSecrets` secrets: false when a new name would take the project past that, and
  // nothing is changed. A replacement is never refused. As with AddDevice, the count and the
  // insert are one step that no other PutSecret of the same project comes between, on any
  // process sharing the storage. With room, a project that does not exist is a failure.
  virtual Result<bool> PutSecret(const SecretRow& secret, std::int64_t maxSecrets) = 0;
  // False when there was no such secret.
  virtual Result<bool> DeleteSecret(std::string_view project, std::string_view name) = 0;
  // Ordered by name, byte by byte.
  virtual Result<std::vector<SecretListing>> ListSecrets(std::string_view project) = 0;
};

}  // namespace tessra::server::storage
