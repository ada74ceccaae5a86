/*
 * Finds the admin token and the root key file from flags, systemd's credentials folder and the
 * process environment. CredentialFile builds a path inside $CREDENTIALS_DIRECTORY. ReadAdminToken
 * picks one source in a fixed order and checks the token's length. RootKeyPath only returns a path
 * and reads nothing.
 */
#include "server/cmd/credentials.h"

#include <fmt/core.h>

#include <optional>

#include "shared/file_io.h"

namespace tessra::server::cmd {
namespace {

// Returns an empty path when the variable is missing or empty; otherwise it returns "DIR/name".
std::string CredentialFile(const Environment& environment, std::string_view name) {
  auto folder = environment.find("CREDENTIALS_DIRECTORY");
  if (folder == environment.end() || folder->second.empty()) return "";
  return fmt::format("{}/{}", folder->second, name);
}

}  // namespace

Result<std::string> ReadAdminToken(const ParsedFlags& flags, const Environment& environment,
                                   size_t minimum, const std::string& fallbackFile) {
  // A token is short; a large file is a mistake, not a token.
  constexpr size_t kMaxMiB = 1;
  const auto fromEnvironment = environment.find("TESSRA_SERVER_ADMIN_TOKEN");
  std::optional<std::string> fromFile;
  std::string source = flags.Get("admin-token-file");
  if (!source.empty()) {
    // A file named by the flag must exist (ReadFile). The credential and fallback files may be
    // absent (ReadFileIfExists). Each read is capped at 1 MiB.
    TRY_ASSIGN(fromFile, shared::ReadFile(source, kMaxMiB));
  } else if (std::string systemd = CredentialFile(environment, "admin-token"); !systemd.empty()) {
    TRY_ASSIGN(fromFile, shared::ReadFileIfExists(systemd, kMaxMiB));
    // The source is set even if the file was absent; it is replaced at the environment branch when
    // that is used.
    source = systemd;
  }
  // The fallback is consulted only when no file was read and the variable is unset. A set but
  // empty variable skips the fallback and ends in the "required" failure.
  if (!fromFile && fromEnvironment == environment.end() && !fallbackFile.empty()) {
    TRY_ASSIGN(fromFile, shared::ReadFileIfExists(fallbackFile, kMaxMiB));
    source = fallbackFile;
  }
  std::string token;
  if (fromFile) {
    token = std::move(*fromFile);
    // Drops one "\n" and then one "\r", so "abc\r\n" becomes "abc".
    if (token.ends_with('\n')) token.pop_back();
    if (token.ends_with('\r')) token.pop_back();
  } else if (fromEnvironment != environment.end()) {
    token = fromEnvironment->second;
    source = "TESSRA_SERVER_ADMIN_TOKEN";
  }
  if (token.empty()) {
    return Fail(fmt::format(
        "an admin token is required: --admin-token-file FILE, $CREDENTIALS_DIRECTORY/admin-token "
        "or TESSRA_SERVER_ADMIN_TOKEN{} (there is no built-in one)",
        fallbackFile.empty() ? "" : fmt::format(", else {}", fallbackFile)));
  }
  // The message names the source and length, never the token; a 20-byte token with a minimum of 32
  // fails here.
  if (token.size() < minimum) {
    return Fail(fmt::format("the admin token from {} is {} bytes long; it must have at least {}",
                            source, token.size(), minimum));
  }
  return token;
}

std::string RootKeyPath(const ParsedFlags& flags, const Environment& environment) {
  std::string path = flags.Get("root-key-file");
  if (!path.empty()) return path;
  return CredentialFile(environment, "root-key");
}

}  // namespace tessra::server::cmd
