// What the operator's commands print of the admin API's answers: a table per listing, one
// sentence per action. Everything in them came from the server: names are quoted, and every other
// text has its controls escaped, so that no answer can garble or forge a line of the terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/wire/admin_records.h"

namespace tessra::server::cmd {

std::string ProjectsTable(const wire::ProjectList& list);
// With the id of the setup key that enrolled each device.
std::string DevicesTable(const wire::DeviceList& list);
// With the devices each key enrolled (those still there), last, since the list may be long.
std::string SetupKeysTable(const wire::SetupKeyList& list);
std::string StatusTable(const wire::ServiceStatus& status);

std::string DeletedProjectSentence(const wire::DeletedProject& deleted);
std::string RevokedDeviceSentence(const wire::RevokedDevice& revoked);
// `withDevices`: whether the devices the key enrolled were asked to go with it.
std::string RevokedKeySentence(const wire::RevokedKey& revoked, bool withDevices);

// "45s", "12m3s", "5h2m", "3d4h": the two largest units that are not zero.
std::string FormatUptime(std::int64_t seconds);

// revoke-key's argument: a whole key ("sk_..."), which goes to the server as "key" and is never
// shown, or else a key's id.
wire::RevokeKeyRequest RevokeKeyRequestFor(std::string_view argument, bool withDevices);

}  // namespace tessra::server::cmd
