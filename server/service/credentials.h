// The credentials the server mints, as texts and as what storage keeps of them.
//
// A setup key ("sk_" + id + secret) and a refresh token ("rt_" + device id + secret) carry a
// public id, by which their row is found, and 256 random bits. Storage keeps only a keyed hash
// over the whole token bound to its project, role and device, so a row written by someone
// without the MAC key grants nothing, and a leaked database reveals no usable token.
// An access token ("at_" + device id + expiry + MAC) is stateless: its MAC proves that this
// server minted it; the live device row decides whether it still counts.
// Every text is made of base64url characters after its prefix: safe in a URL path and a header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/service/secret_key.h"
#include "shared/error.h"

namespace tessra::server::service {

struct MintedSetupKey {
  std::string id;    // public: the row's id
  std::string text;  // what the user holds
};

struct MintedDevice {
  std::string deviceId;      // public: "dev_" + id
  std::string refreshToken;  // what the device holds
};

Result<MintedSetupKey> MintSetupKey();
Result<MintedDevice> MintDevice();

// The id inside a text shaped like a setup key, or nullopt for any other text.
std::optional<std::string> SetupKeyIdOf(std::string_view text);
// The device id inside a text shaped like a refresh token, or nullopt.
std::optional<std::string> DeviceIdOfRefreshToken(std::string_view text);

std::string SetupKeyHash(const SecretKey& macKey, std::string_view text, std::string_view project,
                         std::string_view role);
std::string RefreshTokenHash(const SecretKey& macKey, std::string_view text,
                             std::string_view project, std::string_view role,
                             std::string_view deviceId);

// Seconds since the Unix epoch.
std::string MintAccessToken(const SecretKey& macKey, std::string_view deviceId,
                            std::int64_t expiresAt);

struct AccessClaim {
  std::string deviceId;
  std::int64_t expiresAt = 0;
};
// The claim of an access token this server minted (its MAC checked, its expiry not), or nullopt
// for any other text.
std::optional<AccessClaim> ReadAccessToken(const SecretKey& macKey, std::string_view text);

}  // namespace tessra::server::service
