/*
 * Mints and reads the server's credentials. Ids and secrets are random bytes in base64url behind a
 * fixed prefix. Stored hashes are HMACs over length-prefixed parts that bind the token to its
 * kind, project, role and device. An access token carries an 8-byte big-endian expiry and an HMAC
 * over the device id and that expiry, and is checked in constant time. A setup key or refresh
 * token is recognised by its exact length and prefix.
 */
#include "server/service/credentials.h"

#include <fmt/core.h>

#include "server/service/crypto.h"
#include "server/service/secure_bytes.h"

namespace tessra::server::service {
namespace {

constexpr std::string_view kSetupKeyPrefix = "sk_";
constexpr std::string_view kRefreshPrefix = "rt_";
constexpr std::string_view kAccessPrefix = "at_";
constexpr std::string_view kDevicePrefix = "dev_";
// Base64url without padding turns 12 bytes into exactly 16 characters. 32 bytes, or 256 bits, need
// 43 characters of 6 bits.
constexpr std::size_t kIdBytes = 12;      // 16 characters
constexpr std::size_t kSecretBytes = 32;  // 43 characters
constexpr std::size_t kIdChars = 16;
constexpr std::size_t kSecretChars = 43;
constexpr std::size_t kMacBytes = 32;

Result<std::string> RandomText(std::size_t bytes) {
  TRY_ASSIGN(std::string raw, RandomBytes(bytes));
  return EncodeBase64Url(raw);
}

// The id part of "<prefix><id><secret>", when the text has exactly that shape.
std::optional<std::string_view> IdPart(std::string_view text, std::string_view prefix) {
  // For example, a refresh token must be exactly 3 + 16 + 43 = 62 characters.
  if (text.size() != prefix.size() + kIdChars + kSecretChars || !text.starts_with(prefix)) {
    return std::nullopt;
  }
  // Decoding the id and secret together rejects characters outside base64url and nonzero leftover
  // bits. The 16-character id decodes to whole bytes, so the join shifts nothing.
  if (!DecodeBase64Url(text.substr(prefix.size()))) return std::nullopt;
  return text.substr(prefix.size(), kIdChars);
}

// The length prefixes keep parts from running into each other: ("ab", "c") and ("a", "bc") give
// different messages. The kind keeps a setup key's hash from matching a refresh token's.
std::string CredentialHash(const SecretKey& macKey, std::string_view kind, std::string_view text,
                           std::string_view project, std::string_view role,
                           std::string_view device) {
  std::string message;
  for (std::string_view part : {kind, text, project, role, device}) {
    AppendLengthPrefixed(message, part);
  }
  return Hmac(macKey.view(), message);
}

std::string BigEndian(std::int64_t value) {
  // Most significant byte first; for example, 1 becomes seven zero bytes followed by 0x01.
  // Negative values keep their two's-complement bits.
  std::string bytes(8, '\0');
  auto bits = static_cast<std::uint64_t>(value);
  for (int i = 7; i >= 0; --i, bits >>= 8) bytes[static_cast<std::size_t>(i)] = static_cast<char>(bits & 0xFF);
  return bytes;
}

std::string AccessMac(const SecretKey& macKey, std::string_view deviceId,
                      std::string_view expiry) {
  std::string message;
  for (std::string_view part : {std::string_view("access"), deviceId, expiry}) {
    AppendLengthPrefixed(message, part);
  }
  return Hmac(macKey.view(), message);
}

}  // namespace

// A base64url id begins with '-' one time in 64, so this loop rarely runs more than once.
Result<MintedSetupKey> MintSetupKey() {
  // The id is what an operator types to revoke the key: one that began with "-" would read as a
  // flag. (Device ids begin with their prefix.)
  std::string id = "-";
  while (id.starts_with('-')) {
    TRY_ASSIGN(id, RandomText(kIdBytes));
  }
  TRY_ASSIGN(std::string secret, RandomText(kSecretBytes));
  return MintedSetupKey{id, fmt::format("{}{}{}", kSetupKeyPrefix, id, secret)};
}

Result<MintedDevice> MintDevice() {
  TRY_ASSIGN(std::string id, RandomText(kIdBytes));
  TRY_ASSIGN(std::string secret, RandomText(kSecretBytes));
  // The device id and the refresh token share one random id, which is how DeviceIdOfRefreshToken
  // recovers the device from the token alone.
  return MintedDevice{fmt::format("{}{}", kDevicePrefix, id),
                      fmt::format("{}{}{}", kRefreshPrefix, id, secret)};
}

std::optional<std::string> SetupKeyIdOf(std::string_view text) {
  auto id = IdPart(text, kSetupKeyPrefix);
  if (!id) return std::nullopt;
  return std::string(*id);
}

std::optional<std::string> DeviceIdOfRefreshToken(std::string_view text) {
  auto id = IdPart(text, kRefreshPrefix);
  if (!id) return std::nullopt;
  return fmt::format("{}{}", kDevicePrefix, *id);
}

std::string SetupKeyHash(const SecretKey& macKey, std::string_view text, std::string_view project,
                         std::string_view role) {
  return CredentialHash(macKey, "setup key", text, project, role, "");
}

std::string RefreshTokenHash(const SecretKey& macKey, std::string_view text,
                             std::string_view project, std::string_view role,
                             std::string_view deviceId) {
  return CredentialHash(macKey, "refresh token", text, project, role, deviceId);
}

std::string MintAccessToken(const SecretKey& macKey, std::string_view deviceId,
                            std::int64_t expiresAt) {
  // This expects deviceId to begin with "dev_". The 8 expiry bytes plus a 32-byte MAC encode to 54
  // characters, so a token is 3 + 16 + 54 = 73 characters.
  std::string expiry = BigEndian(expiresAt);
  std::string text(kAccessPrefix);
  text += deviceId.substr(kDevicePrefix.size());
  text += EncodeBase64Url(expiry + AccessMac(macKey, deviceId, expiry));
  return text;
}

std::optional<AccessClaim> ReadAccessToken(const SecretKey& macKey, std::string_view text) {
  // The length check comes first so that the substr calls below stay inside the text.
  if (!text.starts_with(kAccessPrefix) || text.size() < kAccessPrefix.size() + kIdChars) {
    return std::nullopt;
  }
  std::string_view id = text.substr(kAccessPrefix.size(), kIdChars);
  auto tail = DecodeBase64Url(text.substr(kAccessPrefix.size() + kIdChars));
  if (!DecodeBase64Url(id) || !tail || tail->size() != 8 + kMacBytes) return std::nullopt;
  std::string deviceId = fmt::format("{}{}", kDevicePrefix, id);
  std::string_view expiry = std::string_view(*tail).substr(0, 8);
  // The MAC is recomputed over the device id and the expiry bytes taken from the token, then
  // compared in constant time.
  if (!ConstantTimeEqual(std::string_view(*tail).substr(8), AccessMac(macKey, deviceId, expiry))) {
    return std::nullopt;
  }
  std::uint64_t bits = 0;
  // Reads the expiry back most significant byte first, the reverse of BigEndian. Whether it has
  // passed is left to the caller.
  for (char c : expiry) bits = (bits << 8) | static_cast<unsigned char>(c);
  return AccessClaim{std::move(deviceId), static_cast<std::int64_t>(bits)};
}

}  // namespace tessra::server::service
