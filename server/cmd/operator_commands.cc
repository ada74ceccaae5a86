// projects, delete-project, devices, keys, revoke-device, revoke-key and status: clients of the
// running server's admin API. The server does the work and audits it like any request, so the
// serving process stays the only writer of its data, on SQLite and on PostgreSQL alike.
#include <span>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "server/cmd/admin_client.h"
#include "server/cmd/credentials.h"
#include "server/cmd/handlers.h"
#include "server/cmd/operator_output.h"
#include "server/cmd/process_hygiene.h"
#include "server/wire/admin_json.h"
#include "shared/http/curl_url.h"
#include "shared/http/path_segment.h"

namespace tessra::server::cmd {
namespace {

using shared::http::EscapePathSegment;

// The positional arguments, exactly as many as `names` (as the usage line names them).
std::optional<CommandFailure> ExpectArguments(const ParsedFlags& flags,
                                              std::span<const std::string_view> names) {
  const size_t given = flags.Positional().size();
  if (given == names.size()) return std::nullopt;
  if (names.empty()) return UsageFailure(fmt::format("takes no arguments, got {}", given)).error();
  return UsageFailure(fmt::format("wants exactly one {}, got {} arguments", names.front(), given))
      .error();
}

// The client of the server that --url names, with the admin token. The token is in this
// process's memory from here on: no other process of the user may read it.
std::expected<AdminClient, CommandFailure> ConnectAdmin(const ParsedFlags& flags,
                                                        const Environment& environment) {
  if (auto loaded = shared::http::LoadUrlReader(); !loaded) return RunFailure(loaded.error());
  const std::string url = flags.Get("url", kDefaultServerUrl);
  if (auto checked = CheckServerUrl(url); !checked) {
    return UsageFailure(fmt::format("--url: {}", checked.error().message()));
  }
  if (auto hardened = HardenProcess(); !hardened) return RunFailure(hardened.error());
  // A development server takes any token; the server judges it.
  auto token = ReadAdminToken(flags, environment, 1, std::string(kDefaultAdminTokenFile));
  if (!token) return RunFailure(token.error());
  return AdminClient(url, std::move(*token), flags.Get("ca-file"));
}

// One call of the admin API, and what the command prints of its answer: the record as JSON with
// --json, else `text` of it.
template <typename Record, typename Text>
CommandResult Call(const ParsedFlags& flags, const Environment& environment,
                   std::span<const std::string_view> arguments, std::string_view method,
                   const std::string& path, std::optional<std::string> body,
                   Result<Record> (*decode)(std::string_view), Text text) {
  if (auto wrong = ExpectArguments(flags, arguments)) return std::unexpected(std::move(*wrong));
  auto admin = ConnectAdmin(flags, environment);
  if (!admin) return std::unexpected(std::move(admin).error());
  auto answer = admin->Call(method, path, std::move(body));
  if (!answer) return RunFailure(std::move(answer).error());
  auto record = decode(*answer);
  if (!record) {
    return RunFailure(Error::Wrap("the server's answer is not one this version reads",
                                  std::move(record).error()));
  }
  fmt::print("{}", flags.Switch("json") ? wire::Encode(*record) + "\n" : text(*record));
  return 0;
}

constexpr std::span<const std::string_view> kNone;
constexpr std::string_view kProject[] = {"PROJECT"};
constexpr std::string_view kId[] = {"ID"};
constexpr std::string_view kIdOrKey[] = {"ID or KEY"};

// The argument the command names, once ExpectArguments has let it through; "" before.
std::string Argument(const ParsedFlags& flags) {
  return flags.Positional().size() == 1 ? flags.Positional().front() : "";
}

std::string ProjectPath(const ParsedFlags& flags) {
  return "/v1/admin/projects/" + EscapePathSegment(Argument(flags));
}

}  // namespace

CommandResult RunProjects(const ParsedFlags& flags, const Environment& environment) {
  return Call(flags, environment, kNone, "GET", "/v1/admin/projects", std::nullopt,
              wire::DecodeProjectList, ProjectsTable);
}

CommandResult RunDeleteProject(const ParsedFlags& flags, const Environment& environment) {
  return Call(flags, environment, kProject, "DELETE", ProjectPath(flags), std::nullopt,
              wire::DecodeDeletedProject, DeletedProjectSentence);
}

CommandResult RunDevices(const ParsedFlags& flags, const Environment& environment) {
  return Call(flags, environment, kProject, "GET", ProjectPath(flags) + "/devices", std::nullopt,
              wire::DecodeDeviceList, DevicesTable);
}

CommandResult RunKeys(const ParsedFlags& flags, const Environment& environment) {
  return Call(flags, environment, kProject, "GET", ProjectPath(flags) + "/setup-keys",
              std::nullopt, wire::DecodeSetupKeyList, SetupKeysTable);
}

CommandResult RunRevokeDevice(const ParsedFlags& flags, const Environment& environment) {
  return Call(flags, environment, kId, "DELETE",
              "/v1/admin/devices/" + EscapePathSegment(Argument(flags)), std::nullopt,
              wire::DecodeRevokedDevice, RevokedDeviceSentence);
}

// A whole key goes in the body, never in the URL (which proxies log), and is never printed.
CommandResult RunRevokeKey(const ParsedFlags& flags, const Environment& environment) {
  const bool withDevices = flags.Switch("with-devices");
  return Call(flags, environment, kIdOrKey, "POST", "/v1/admin/setup-keys/revoke",
              wire::Encode(RevokeKeyRequestFor(Argument(flags), withDevices)),
              wire::DecodeRevokedKey, [withDevices](const wire::RevokedKey& revoked) {
                return RevokedKeySentence(revoked, withDevices);
              });
}

CommandResult RunStatus(const ParsedFlags& flags, const Environment& environment) {
  return Call(flags, environment, kNone, "GET", "/v1/admin/status", std::nullopt,
              wire::DecodeServiceStatus, StatusTable);
}

}  // namespace tessra::server::cmd
