// The command table: every subcommand with its flag records, from which the help texts and the
// manual page are made.
#include <fmt/core.h>

#include "server/cmd/command.h"

namespace tessra::server::cmd {
namespace {

// Shared by init, serve, backup, restore and rotate-root-key. Its environment name, as
// EnvironmentName builds it, is TESSRA_SERVER_DATA.
constexpr FlagSpec kData{"data", "DIR", "the data folder (default /var/lib/tessra-server)"};
// Offered only by serve and rotate-root-key; its help presents it as the alternative to --data.
constexpr FlagSpec kDatabase{
    "database", "URL",
    "a PostgreSQL database that several servers share, instead of --data: a postgresql:// URL "
    "or libpq's key=value words (several hosts allowed)"};
// The fallback named in the help is RootKeyPath's second choice in credentials.cc.
constexpr FlagSpec kRootKeyFile{
    "root-key-file", "FILE",
    "the root key, apart from the data (or $CREDENTIALS_DIRECTORY/root-key)"};
// Names a file and never the token itself; ReadAdminToken reads the file.
constexpr FlagSpec kAdminTokenFile{
    "admin-token-file", "FILE",
    "the admin token's file (or $CREDENTIALS_DIRECTORY/admin-token)"};
// An empty argument makes this a switch. With fromEnvironment false, ParseFlags ignores
// TESSRA_SERVER_ALLOW_REMOTE, so only the command line can permit a non-loopback listener.
constexpr FlagSpec kAllowRemote{"allow-remote", "",
                                "allow a listen address that is not loopback without TLS",
                                false, /*fromEnvironment=*/false};
// Shared by serve and dev, so both show the same help text for it.
constexpr FlagSpec kTokenTTL{"token-ttl", "DURATION",
                             "lifetime of access tokens: 90s, 15m or 1h (default 15m)"};
// Like the two flags after it, shared by serve and dev.
constexpr FlagSpec kMaxDevices{"max-devices", "N",
                               "devices per project; further enrollments are refused "
                               "(default 10000)"};
constexpr FlagSpec kMaxSecrets{"max-secrets", "N",
                               "secrets per project; further new ones are refused (default 10000)"};
constexpr FlagSpec kDeviceIdleExpiry{
    "device-idle-expiry", "DURATION",
    "remove devices whose refresh token went unused this long: 30d, 12h (default 90d)"};

// FlagsHelp prints flags in array order, so this order is the help's order. --trusted-proxy is
// repeatable: ParseFlags keeps every value, and from the environment it splits on commas.
constexpr FlagSpec kServeFlags[] = {
    kData,
    kDatabase,
    kRootKeyFile,
    kAdminTokenFile,
    {"listen", "ADDR:PORT", "where to listen (default 127.0.0.1:8420; port 0: any free one)"},
    kAllowRemote,
    {"tls-cert", "FILE", "serve https with this certificate chain (PEM)"},
    {"tls-key", "FILE", "the private key of --tls-cert (PEM)"},
    {"audit-log", "FILE",
     "the audit log (default DIR/audit.log; - for standard error; required with --database)"},
    kTokenTTL,
    {"trusted-proxy", "CIDR",
     "a proxy whose X-Forwarded-For names the client (repeatable)", /*repeatable=*/true},
    {"failure-limit", "N",
     "failed credentials that lock an address for the window (default 20)"},
    {"failure-window", "DURATION", "the window of --failure-limit (default 60s)"},
    kMaxDevices,
    kMaxSecrets,
    kDeviceIdleExpiry,
};

// dev has no --data, --database or --root-key-file, because it keeps nothing on disk. Its --listen
// help differs from serve's default port.
constexpr FlagSpec kDevFlags[] = {
    {"listen", "ADDR:PORT", "where to listen (default 127.0.0.1:0, any free port)"},
    kAllowRemote,
    kAdminTokenFile,
    kTokenTTL,
    {"latency", "DURATION",
     "hold answers back this long (20ms, 1s); a connection's first, twice"},
    {"verbose", "", "log each request's method and path to standard error"},
    kMaxDevices,
    kMaxSecrets,
    kDeviceIdleExpiry,
};

// Has the same name as serve's --audit-log, and so the same environment variable, but its help
// drops the database requirement.
constexpr FlagSpec kMaintenanceAuditLog{"audit-log", "FILE",
                                        "where this command's audit lines go (default "
                                        "DIR/audit.log; - for standard error)"};
// Only init of these maintenance commands reads a root key; backup and restore copy ciphertext.
constexpr FlagSpec kInitFlags[] = {kData, kRootKeyFile, kMaintenanceAuditLog};
constexpr FlagSpec kBackupFlags[] = {kData, kMaintenanceAuditLog};
constexpr FlagSpec kRestoreFlags[] = {kData, kMaintenanceAuditLog};
// --new-root-key-file is spelled inline because only rotate-root-key has it.
constexpr FlagSpec kRotateFlags[] = {
    kData, kDatabase, kRootKeyFile,
    {"new-root-key-file", "FILE", "where the new root key is made (it must not exist)"},
    kMaintenanceAuditLog};

// The operator's commands are clients of a running server's admin API.
constexpr FlagSpec kUrl{"url", "URL", "the running server (default http://127.0.0.1:8420)"};
// Same flag name as kAdminTokenFile, with help that names the package's token file, the fallback
// that the operator's commands pass to ReadAdminToken.
constexpr FlagSpec kOperatorTokenFile{
    "admin-token-file", "FILE",
    "the admin token's file (default: TESSRA_SERVER_ADMIN_TOKEN, else "
    "/etc/tessra-server/admin-token)"};
constexpr FlagSpec kCaFile{"ca-file", "FILE",
                           "for an https URL, trust this CA certificate (PEM) and no other"};
// An empty argument makes this a switch.
constexpr FlagSpec kJson{"json", "", "print the server's answer as JSON"};
// Every operator command uses this list except revoke-key.
constexpr FlagSpec kOperatorFlags[] = {kUrl, kOperatorTokenFile, kCaFile, kJson};
// Repeats the operator flags and adds --with-devices. With fromEnvironment false, no environment
// variable can widen a revocation to devices.
constexpr FlagSpec kRevokeKeyFlags[] = {
    kUrl, kOperatorTokenFile, kCaFile, kJson,
    {"with-devices", "", "also revoke every device that the key enrolled", false,
     /*fromEnvironment=*/false}};

// The order here is the order of Commands() and of the help. The descriptions carry their own line
// breaks, which CommandHelp prints unchanged. An empty arguments field means the command takes no
// positional.
constexpr Command kCommands[] = {
    {"init", "", "create the root key and an empty data folder",
     "Creates the root key file (32 random bytes, mode 0600) and the database in the data\n"
     "folder, under that key. Refuses when either exists. Keep the key apart from the data:\n"
     "whoever holds both holds every secret.",
     kInitFlags},
    {"serve", "", "serve the API from the data folder or a shared database",
     "Serves the API under /v1/ from the data folder (SQLite), or from a PostgreSQL database\n"
     "that several servers share (--database), with /healthz, /readyz and /metrics (for\n"
     "monitoring; it names no project, secret or device). A database that does not answer\n"
     "yet is waited for: requests get 503 until it does.\n"
     "The first line on standard output is \"listening on URL\". SIGINT or SIGTERM stops it\n"
     "after the requests under way; SIGHUP reopens the audit log. The admin token (at least\n"
     "32 bytes) comes from --admin-token-file, $CREDENTIALS_DIRECTORY/admin-token or\n"
     "TESSRA_SERVER_ADMIN_TOKEN, never from a flag's value.",
     kServeFlags},
    {"dev", "", "serve the API from memory, for development and tests only",
     "Serves the API from memory on loopback: when it stops, every project, key, token and\n"
     "secret is gone. Do not use it for real secrets. The admin token comes from\n"
     "--admin-token-file or TESSRA_SERVER_ADMIN_TOKEN; there is no built-in one.",
     kDevFlags},
    {"backup", "FILE", "copy the database of a data folder, also while it is served",
     "Writes a consistent copy of the database to FILE (ciphertext only; never the root key).\n"
     "Restoring it needs the root key that was current when it was taken.",
     kBackupFlags},
    {"restore", "FILE", "fill an empty data folder from a backup",
     "Copies a backup into an empty or absent data folder. Devices and keys revoked after the\n"
     "backup was taken are valid again: revoke them anew.",
     kRestoreFlags},
    {"rotate-root-key", "", "re-wrap every key under a new root key",
     "Makes a new root key file and re-wraps every project key under it in one transaction,\n"
     "then prints the old key's id: keep the old key as long as backups made under it.\n"
     "With --data the server must be stopped. With --database the servers may run on: none\n"
     "wraps a new project key meanwhile, and each refuses to until it is restarted with the\n"
     "new key file.",
     kRotateFlags},
    {"projects", "", "list the server's projects",
     "Lists every project of the running server: its name, when it was made, and how many\n"
     "secrets, devices and setup keys it holds.",
     kOperatorFlags},
    {"delete-project", "PROJECT", "delete a project and everything in it",
     "Deletes PROJECT with its secrets, devices, setup keys and project key, in one\n"
     "transaction: nothing of it can be read again, and its name is free. Backups taken\n"
     "before still hold it.",
     kOperatorFlags},
    {"devices", "PROJECT", "list a project's devices",
     "Lists the devices enrolled in PROJECT: id, role, name, when each was enrolled, when its\n"
     "refresh token was last used, and the setup key that enrolled it.",
     kOperatorFlags},
    {"keys", "PROJECT", "list a project's setup keys",
     "Lists the setup keys of PROJECT: id (the 16 characters that follow sk_ in the key\n"
     "itself), role, when each was made and last used, and the devices it enrolled.",
     kOperatorFlags},
    {"revoke-device", "ID", "revoke a device, such as a lost laptop's",
     "Revokes the device ID (see devices): its refresh token and access tokens fail from its\n"
     "next request on, on every server of the data.",
     kOperatorFlags},
    {"revoke-key", "ID|KEY", "revoke a setup key, such as a leaked one",
     "Revokes a setup key, named by its id (see keys) or by the whole key (sk_...), which\n"
     "goes to the server in the request's body and is never printed: it enrolls no more\n"
     "devices. The devices it enrolled stay, unless --with-devices revokes them too.",
     kRevokeKeyFlags},
    {"status", "", "show the server's version, storage and counts",
     "Shows the running server's version, its storage and whether that answers, how long it\n"
     "has run, and how many projects, secrets, devices and setup keys it holds.",
     kOperatorFlags},
};

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run.
std::span<const Command> Commands() { return kCommands; }

std::string CommandHelp(const Command& command) {
  std::string usage = fmt::format("Usage: tessra-server {} [flags]", command.name);
  // For backup this gives "Usage: tessra-server backup [flags] FILE".
  if (!command.arguments.empty()) usage += fmt::format(" {}", command.arguments);
  // Usage, description and flag table are separated by blank lines.
  std::string text = fmt::format("{}\n\n{}\n\n{}", usage, command.description,
                                 FlagsHelp(command.flags));
  // FlagsHelp ends with a newline, so the leading "\n" here leaves one blank line before the
  // environment note that every command's help ends with.
  text +=
      "\nA flag with a value may also be set as TESSRA_SERVER_<FLAG>, such as\n"
      "TESSRA_SERVER_DATA for --data; the command line wins.\n";
  return text;
}

}  // namespace tessra::server::cmd
