// The primitives everything at rest and every credential is built from: AES-256-GCM with
// associated data, HMAC-SHA-256, constant-time comparison and base64url text.
// They come from Nettle, the library under GnuTLS, which libmicrohttpd loads for TLS anyway:
// the server carries no second crypto library.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "server/service/secret_key.h"
#include "shared/error.h"

namespace tessra::server::service {

// Sealed form: format byte, 96-bit random nonce, ciphertext, 128-bit tag.
inline constexpr std::size_t kSealOverhead = 1 + 12 + 16;

// Encrypts and authenticates `plain` under `key`, binding `associated` (not stored: whoever opens
// must present the same bytes). A fresh random nonce each time.
Result<std::string> Seal(const SecretKey& key, std::string_view plain, std::string_view associated);

// The plain text of `sealed`, or a failure when the key or the associated data differ or a byte
// was changed. The failure says no more than that.
Result<std::string> Open(const SecretKey& key, std::string_view sealed,
                         std::string_view associated);

// HMAC-SHA-256 of `message` under `key`: 32 bytes.
std::string Hmac(std::string_view key, std::string_view message);


// Equal length and bytes, in a time that depends on the length only.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// base64url without padding: letters, digits, '-' and '_', safe in a URL path and a header.
std::string EncodeBase64Url(std::string_view bytes);
// nullopt for any character outside the alphabet or an impossible length.
std::optional<std::string> DecodeBase64Url(std::string_view text);

// `part` preceded by its length as 4 bytes, big-endian: concatenations of such parts cannot be
// read two ways.
void AppendLengthPrefixed(std::string& out, std::string_view part);

}  // namespace tessra::server::service
