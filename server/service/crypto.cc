#include "server/service/crypto.h"

#include <array>
#include <cstdint>
#include <optional>

#include <nettle/aes.h>
#include <nettle/gcm.h>
#include <nettle/hmac.h>
#include <nettle/memops.h>

#include "server/service/secure_bytes.h"

namespace tessra::server::service {
namespace {

constexpr unsigned char kSealFormat = 1;
constexpr std::size_t kNonceBytes = GCM_IV_SIZE;
constexpr std::size_t kTagBytes = GCM_DIGEST_SIZE;
static_assert(kSealOverhead == 1 + kNonceBytes + kTagBytes);

const std::uint8_t* Bytes(std::string_view text) {
  return reinterpret_cast<const std::uint8_t*>(text.data());
}

// The key schedule and GCM's hash key per thread, with the key they were made from: made again
// only for another key, since making them (and wiping them after) costs more than opening a
// small value. Like the MAC context below, they stay in the thread's memory: the process is
// not dumpable and makes no core files.
struct GcmKeyState {
  aes256_ctx cipher;
  gcm_key hashKey;
  std::optional<SecretKey> key;  // the key the two above were made from
  ~GcmKeyState() {
    Wipe(&cipher, sizeof cipher);
    Wipe(&hashKey, sizeof hashKey);
  }
};

GcmKeyState& GcmKeyFor(const SecretKey& key) {
  thread_local GcmKeyState state;
  if (state.key && memeql_sec(state.key->view().data(), key.view().data(), kKeyBytes) != 0) {
    return state;
  }
  aes256_set_encrypt_key(&state.cipher, key.bytes().data());
  gcm_set_key(&state.hashKey, &state.cipher, reinterpret_cast<nettle_cipher_func*>(aes256_encrypt));
  auto copy = key.Copy();
  // Without a copy the state still serves this call; the next one makes it again.
  if (copy) {
    state.key = std::move(*copy);
  } else {
    state.key.reset();
  }
  return state;
}

// One message's GCM state (counter and running hash), for one call, wiped on the way out.
class GcmMessage {
 public:
  GcmMessage(const SecretKey& key, const std::uint8_t* nonce) : key_(GcmKeyFor(key)) {
    gcm_set_iv(&ctx_, &key_.hashKey, kNonceBytes, nonce);
  }
  ~GcmMessage() { Wipe(&ctx_, sizeof ctx_); }
  GcmMessage(const GcmMessage&) = delete;
  GcmMessage& operator=(const GcmMessage&) = delete;

  void Associate(std::string_view data) {
    gcm_update(&ctx_, &key_.hashKey, data.size(), Bytes(data));
  }
  void Encrypt(std::size_t size, std::uint8_t* out, const std::uint8_t* in) {
    gcm_encrypt(&ctx_, &key_.hashKey, &key_.cipher, Cipher(), size, out, in);
  }
  void Decrypt(std::size_t size, std::uint8_t* out, const std::uint8_t* in) {
    gcm_decrypt(&ctx_, &key_.hashKey, &key_.cipher, Cipher(), size, out, in);
  }
  void Tag(std::uint8_t* out) { gcm_digest(&ctx_, &key_.hashKey, &key_.cipher, Cipher(), kTagBytes, out); }

 private:
  static nettle_cipher_func* Cipher() {
    return reinterpret_cast<nettle_cipher_func*>(aes256_encrypt);
  }
  GcmKeyState& key_;
  gcm_ctx ctx_;
};

// A MAC context per thread, with the key it was last set up with: set up again only for another
// key, since setting up (the key's inner and outer pads) costs more than the MAC of a token.
struct MacContextState {
  hmac_sha256_ctx ctx;
  std::optional<SecretKey> key;  // a key of kKeyBytes that ctx holds; none for any other
  ~MacContextState() { Wipe(&ctx, sizeof ctx); }
};

MacContextState& MacContext() {
  thread_local MacContextState state;
  return state;
}

}  // namespace

Result<std::string> Seal(const SecretKey& key, std::string_view plain,
                         std::string_view associated) {
  std::string sealed(kSealOverhead + plain.size(), '\0');
  auto* out = reinterpret_cast<std::uint8_t*>(sealed.data());
  out[0] = kSealFormat;
  std::uint8_t* nonce = out + 1;
  std::uint8_t* body = nonce + kNonceBytes;
  TRY(FillRandom(std::span(nonce, kNonceBytes)));
  GcmMessage message(key, nonce);
  message.Associate(associated);
  message.Encrypt(plain.size(), body, Bytes(plain));
  message.Tag(body + plain.size());
  return sealed;
}

Result<std::string> Open(const SecretKey& key, std::string_view sealed,
                         std::string_view associated) {
  if (sealed.size() < kSealOverhead || static_cast<unsigned char>(sealed[0]) != kSealFormat) {
    return Fail("sealed data is malformed");
  }
  const std::uint8_t* nonce = Bytes(sealed) + 1;
  const std::uint8_t* body = nonce + kNonceBytes;
  std::size_t bodySize = sealed.size() - kSealOverhead;
  std::string plain(bodySize, '\0');
  std::array<std::uint8_t, kTagBytes> tag;
  {
    GcmMessage message(key, nonce);
    message.Associate(associated);
    message.Decrypt(bodySize, reinterpret_cast<std::uint8_t*>(plain.data()), body);
    message.Tag(tag.data());
  }
  if (memeql_sec(tag.data(), body + bodySize, kTagBytes) == 0) {
    Wipe(plain.data(), plain.size());
    return Fail("sealed data does not open under this key and place");
  }
  return plain;
}

std::string Hmac(std::string_view key, std::string_view message) {
  std::string mac(SHA256_DIGEST_SIZE, '\0');
  MacContextState& state = MacContext();
  const bool sameKey = state.key && key.size() == kKeyBytes &&
                       memeql_sec(state.key->view().data(), key.data(), kKeyBytes) != 0;
  if (!sameKey) {
    // A digest leaves the context as it was just after its key was set, so it is reused as is.
    hmac_sha256_set_key(&state.ctx, key.size(), Bytes(key));
    state.key.reset();
    if (key.size() == kKeyBytes) {
      if (auto copy = SecretKey::FromBytes(key)) state.key = std::move(*copy);
    }
  }
  hmac_sha256_update(&state.ctx, message.size(), Bytes(message));
  hmac_sha256_digest(&state.ctx, mac.size(), reinterpret_cast<std::uint8_t*>(mac.data()));
  return mac;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && memeql_sec(a.data(), b.data(), a.size()) != 0;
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
