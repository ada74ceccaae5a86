// The JSON forms of the admin records: compact objects with the keys in field order, written by
// the server and read back by the operator commands. Reading is strict: every key must be there
// with its type, so a mismatched server fails with a plain error rather than a blank table.
#pragma once

#include <string>
#include <string_view>

#include "server/wire/admin_records.h"
#include "shared/error.h"

namespace tessra::server::wire {

std::string Encode(const ProjectList& record);
std::string Encode(const DeletedProject& record);
std::string Encode(const DeviceList& record);
std::string Encode(const SetupKeyList& record);
std::string Encode(const RevokeKeyRequest& record);
std::string Encode(const RevokedKey& record);
std::string Encode(const RevokedDevice& record);
std::string Encode(const ServiceStatus& record);

Result<ProjectList> DecodeProjectList(std::string_view json);
Result<DeletedProject> DecodeDeletedProject(std::string_view json);
Result<DeviceList> DecodeDeviceList(std::string_view json);
Result<SetupKeyList> DecodeSetupKeyList(std::string_view json);
// `withDevices` may be left out (false).
Result<RevokeKeyRequest> DecodeRevokeKeyRequest(std::string_view json);
Result<RevokedKey> DecodeRevokedKey(std::string_view json);
Result<RevokedDevice> DecodeRevokedDevice(std::string_view json);
Result<ServiceStatus> DecodeServiceStatus(std::string_view json);

}  // namespace tessra::server::wire
