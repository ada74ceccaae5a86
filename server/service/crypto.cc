#include "server/service/crypto.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace tessra::server::service {
namespace {

constexpr unsigned char kSealFormat = 1;
constexpr int kNonceBytes = 12;
constexpr int kTagBytes = 16;

// Fetched once: a fetch looks the algorithm up in the provider tables, which is slow.
EVP_CIPHER* Aes256Gcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

EVP_MAC* HmacAlgorithm() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MacContextFree {
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// One context per thread, reused: a context is set up afresh by each init call.
EVP_CIPHER_CTX* CipherContext() {
  thread_local std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree> ctx(EVP_CIPHER_CTX_new());
  return ctx.get();
}

// A MAC context per thread, with the key it was last set up with: set up again only for another
// key, since setting up (the key's inner and outer pads) costs more than the MAC of a token.
struct MacContextState {
  std::unique_ptr<EVP_MAC_CTX, MacContextFree> ctx{EVP_MAC_CTX_new(HmacAlgorithm())};
  std::optional<SecretKey> key;  // a key of kKeyBytes that ctx holds; none for any other
};

MacContextState& MacContext() {
  thread_local MacContextState state;
  return state;
}

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

Result<std::string> Seal(const SecretKey& key, std::string_view plain,
                         std::string_view associated) {
  EVP_CIPHER_CTX* ctx = CipherContext();
  if (Aes256Gcm() == nullptr || ctx == nullptr) return Fail("AES-256-GCM is not available");
  std::string sealed(kSealOverhead + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  out[0] = kSealFormat;
  unsigned char* nonce = out + 1;
  unsigned char* body = nonce + kNonceBytes;
  if (RAND_bytes(nonce, kNonceBytes) != 1) return Fail("the system's random source failed");
  int length = 0;
  int tail = 0;
  if (EVP_EncryptInit_ex2(ctx, Aes256Gcm(), key.bytes().data(), nonce, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, nullptr, &length, Bytes(associated),
                        static_cast<int>(associated.size())) != 1 ||
      EVP_EncryptUpdate(ctx, body, &length, Bytes(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, body + length, &tail) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes, body + plain.size()) != 1) {
    return Fail("encryption failed");
  }
  return sealed;
}

Result<std::string> Open(const SecretKey& key, std::string_view sealed,
                         std::string_view associated) {
  if (sealed.size() < kSealOverhead || static_cast<unsigned char>(sealed[0]) != kSealFormat) {
    return Fail("sealed data is malformed");
  }
  EVP_CIPHER_CTX* ctx = CipherContext();
  if (Aes256Gcm() == nullptr || ctx == nullptr) return Fail("AES-256-GCM is not available");
  const unsigned char* nonce = Bytes(sealed) + 1;
  const unsigned char* body = nonce + kNonceBytes;
  std::size_t bodySize = sealed.size() - kSealOverhead;
  std::array<unsigned char, kTagBytes> tag;
  std::copy_n(body + bodySize, kTagBytes, tag.begin());
  std::string plain(bodySize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int length = 0;
  int tail = 0;
  bool opened =
      EVP_DecryptInit_ex2(ctx, Aes256Gcm(), key.bytes().data(), nonce, nullptr) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &length, Bytes(associated),
                        static_cast<int>(associated.size())) == 1 &&
      EVP_DecryptUpdate(ctx, out, &length, body, static_cast<int>(bodySize)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx, out + length, &tail) == 1;
  if (!opened) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return Fail("sealed data does not open under this key and place");
  }
  return plain;
}

std::string Hmac(std::string_view key, std::string_view message) {
  std::string mac(32, '\0');
  MacContextState& state = MacContext();
  EVP_MAC_CTX* ctx = state.ctx.get();
  const bool sameKey = state.key && key.size() == kKeyBytes &&
                       CRYPTO_memcmp(state.key->view().data(), key.data(), kKeyBytes) == 0;
  bool ready = false;
  if (ctx != nullptr && sameKey) {
    ready = EVP_MAC_init(ctx, nullptr, 0, nullptr) == 1;  // the same key again
  } else if (ctx != nullptr) {
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("digest", digest, 0),
        OSSL_PARAM_construct_end(),
    };
    ready = EVP_MAC_init(ctx, Bytes(key), key.size(), params) == 1;
    state.key.reset();
    if (ready && key.size() == kKeyBytes) {
      if (auto copy = SecretKey::FromBytes(key)) state.key = std::move(*copy);
    }
  }
  std::size_t written = 0;
  bool done = ready && EVP_MAC_update(ctx, Bytes(message), message.size()) == 1 &&
              EVP_MAC_final(ctx, reinterpret_cast<unsigned char*>(mac.data()), &written,
                            mac.size()) == 1 &&
              written == mac.size();
  // A MAC that cannot be computed must not come out as a predictable value that might match.
  if (!done) OPENSSL_die("HMAC-SHA-256 failed", __FILE__, __LINE__);
  return mac;
}

Result<std::string> RandomBytes(std::size_t count) {
  std::string bytes(count, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
    return Fail("the system's random source failed");
  }
  return bytes;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string EncodeBase64Url(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string text;
  text.reserve((bytes.size() * 4 + 2) / 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char byte : bytes) {
    bits = (bits << 8) | byte;
    count += 8;
    while (count >= 6) {
      count -= 6;
      text += kAlphabet[(bits >> count) & 0x3F];
    }
  }
  if (count > 0) text += kAlphabet[(bits << (6 - count)) & 0x3F];
  return text;
}

std::optional<std::string> DecodeBase64Url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string bytes;
  bytes.reserve(text.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int value = -1;
    if (c >= 'A' && c <= 'Z') value = c - 'A';
    if (c >= 'a' && c <= 'z') value = c - 'a' + 26;
    if (c >= '0' && c <= '9') value = c - '0' + 52;
    if (c == '-') value = 62;
    if (c == '_') value = 63;
    if (value < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  // Leftover bits must be zero, so that each byte string has one text only.
  if ((bits & ((1u << count) - 1)) != 0) return std::nullopt;
  return bytes;
}

void AppendLengthPrefixed(std::string& out, std::string_view part) {
  auto size = static_cast<std::uint32_t>(part.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((size >> shift) & 0xFF);
  out += part;
}

}  // namespace tessra::server::service
