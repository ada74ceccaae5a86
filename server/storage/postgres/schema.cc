/*
 * Holds the PostgreSQL schema as two numbered migration steps and hands them out as a span over a
 * constant array. Step 1 creates the key record, projects, setup keys, devices and secrets tables.
 * Step 2 adds to each device the id of the setup key that enrolled it. The steps sit in the array
 * in the order of their numbers, and a later step takes the next number at the end.
 */
#include "server/storage/postgres/schema.h"

#include <array>

namespace tessra::server::storage::postgres {
namespace {

// With CHECK (only_row = 1) on the primary key, key_record can hold at most one row. Setup keys,
// devices and secrets refer to projects by name, so a project cannot be deleted while any of them
// points at it.
constexpr std::string_view kTables = R"sql(
CREATE TABLE key_record (
  only_row integer PRIMARY KEY CHECK (only_row = 1),
  root_key_id bytea NOT NULL,
  key_check bytea NOT NULL,
  wrapped_mac_key bytea NOT NULL
);

CREATE TABLE projects (
  name bytea PRIMARY KEY,
  wrapped_key bytea NOT NULL,
  root_key_id bytea NOT NULL,
  created bigint NOT NULL
);

CREATE TABLE setup_keys (
  id bytea PRIMARY KEY,
  project bytea NOT NULL REFERENCES projects (name),
  role bytea NOT NULL,
  hash bytea NOT NULL,
  created bigint NOT NULL,
  last_used bigint NOT NULL
);
CREATE INDEX setup_keys_by_project ON setup_keys (project, role);

CREATE TABLE devices (
  id bytea PRIMARY KEY,
  project bytea NOT NULL REFERENCES projects (name),
  role bytea NOT NULL,
  name bytea NOT NULL,
  refresh_hash bytea NOT NULL,
  created bigint NOT NULL,
  last_used bigint NOT NULL
);
CREATE INDEX devices_by_project ON devices (project);

CREATE TABLE secrets (
  project bytea NOT NULL REFERENCES projects (name),
  name bytea NOT NULL,
  sealed bytea NOT NULL,
  updated bigint NOT NULL,
  PRIMARY KEY (project, name)
);
)sql";

// Which setup key enrolled each device, so that revoking a key can take its devices with it.
// Devices enrolled before are known to no key.
constexpr std::string_view kDeviceSetupKeys = R"sql(
ALTER TABLE devices ADD COLUMN setup_key_id bytea NOT NULL DEFAULT ''::bytea;
CREATE INDEX devices_by_setup_key ON devices (setup_key_id);
)sql";

// Step 2 alters the devices table, so it can only run after step 1 has created it.
constexpr std::array<Migration, 2> kPostgresSteps{{
    {1, kTables},
    {2, kDeviceSetupKeys},
}};

}  // namespace

// The span views constant static storage, so it stays valid for the whole program.
std::span<const Migration> SchemaSteps() { return kPostgresSteps; }

}  // namespace tessra::server::storage::postgres
