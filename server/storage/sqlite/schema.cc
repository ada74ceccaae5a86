#include "server/storage/sqlite/schema.h"

#include <array>

namespace tessra::server::storage::sqlite {
namespace {

// Names, ids and keys are BLOBs: they compare and sort byte by byte and may hold any byte.
constexpr std::string_view kFirstSchema = R"sql(
CREATE TABLE key_record (
  only_row INTEGER PRIMARY KEY CHECK (only_row = 1),
  root_key_id BLOB NOT NULL,
  key_check BLOB NOT NULL,
  wrapped_mac_key BLOB NOT NULL
) STRICT;

CREATE TABLE projects (
  name BLOB PRIMARY KEY,
  wrapped_key BLOB NOT NULL,
  root_key_id BLOB NOT NULL,
  created INTEGER NOT NULL
) STRICT, WITHOUT ROWID;

CREATE TABLE setup_keys (
  id BLOB PRIMARY KEY,
  project BLOB NOT NULL REFERENCES projects (name),
  role BLOB NOT NULL,
  hash BLOB NOT NULL,
  created INTEGER NOT NULL,
  last_used INTEGER NOT NULL
) STRICT, WITHOUT ROWID;
CREATE INDEX setup_keys_by_project ON setup_keys (project, role);

CREATE TABLE devices (
  id BLOB PRIMARY KEY,
  project BLOB NOT NULL REFERENCES projects (name),
  role BLOB NOT NULL,
  name BLOB NOT NULL,
  refresh_hash BLOB NOT NULL,
  created INTEGER NOT NULL,
  last_used INTEGER NOT NULL
) STRICT, WITHOUT ROWID;
CREATE INDEX devices_by_project ON devices (project);

CREATE TABLE secrets (
  project BLOB NOT NULL REFERENCES projects (name),
  name BLOB NOT NULL,
  sealed BLOB NOT NULL,
  updated INTEGER NOT NULL,
  PRIMARY KEY (project, name)
) STRICT, WITHOUT ROWID;
)sql";

// Which setup key enrolled each device, so that revoking a key can take its devices with it.
// Devices enrolled before are known to no key.
constexpr std::string_view kDeviceSetupKeys = R"sql(
ALTER TABLE devices ADD COLUMN setup_key_id BLOB NOT NULL DEFAULT x'';
CREATE INDEX devices_by_setup_key ON devices (setup_key_id);
)sql";

constexpr std::array<Migration, 2> kSteps{{
    {1, kFirstSchema},
    {2, kDeviceSetupKeys},
}};

}  // namespace

std::span<const Migration> SchemaSteps() { return kSteps; }

}  // namespace tessra::server::storage::sqlite
