// The records of the admin API under /v1/admin/: what the service answers to the operator, and
// what the operator commands read back. Names are the stored bytes; times are RFC 3339 UTC, empty
// for "never". No record has room for a secret value or a credential.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tessra::server::wire {

struct ProjectInfo {
  std::string name;
  std::string created;
  std::int64_t secrets = 0;
  std::int64_t devices = 0;
  std::int64_t setupKeys = 0;
};

struct ProjectList {
  std::vector<ProjectInfo> projects;  // by name, byte by byte
};

// What a project's deletion removed.
struct DeletedProject {
  std::string project;
  std::int64_t secrets = 0;
  std::int64_t devices = 0;
  std::int64_t setupKeys = 0;
};

struct DeviceInfo {
  std::string id;
  std::string name;
  std::string role;
  std::string created;
  std::string lastUsed;  // empty: its refresh token was never used
  std::string setupKey;  // the id of the setup key that enrolled it; empty when not recorded
};

struct DeviceList {
  std::vector<DeviceInfo> devices;  // oldest first
};

struct SetupKeyInfo {
  std::string id;
  std::string role;
  std::string created;
  std::string lastUsed;              // empty: never used
  std::vector<std::string> devices;  // the devices it enrolled that still exist
};

struct SetupKeyList {
  std::vector<SetupKeyInfo> setupKeys;  // oldest first
};

// Exactly one of `id` and `key` (the whole key as handed out, which the server hashes and never
// repeats).
struct RevokeKeyRequest {
  std::string id;
  std::string key;
  bool withDevices = false;  // also revoke every device the key enrolled
};

struct RevokedKey {
  std::string setupKey;  // its id
  std::string project;
  std::vector<std::string> devices;  // revoked with it
};

struct RevokedDevice {
  std::string device;
  std::string project;
};

struct ServiceStatus {
  std::string version;
  std::string storage;  // "sqlite", "postgresql" or "memory"
  bool ready = false;
  std::int64_t uptimeSeconds = 0;
  std::int64_t projects = 0;
  std::int64_t secrets = 0;
  std::int64_t devices = 0;
  std::int64_t setupKeys = 0;
};

}  // namespace tessra::server::wire
