/*
 * Tests the crypto primitives and the layers built on them: sealing values and project keys to
 * their rows, key records under a root key, credential texts and hashes, and the secret key type.
 * Most cases seal or mint something once, then show that it opens only when every bound input is
 * unchanged, and that each changed input is refused.
 */
#include "server/service/crypto.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <thread>

#include "server/service/credentials.h"
#include "server/service/root_key_file.h"
#include "server/service/sealing.h"

namespace tessra::server::service {
namespace {

// A fresh random key on each call, so a second call stands for "some other key" in the refusal
// checks.
SecretKey NewKey() { return SecretKey::Random().value(); }

// Reads two hex digits per byte, for example "0a1b" gives the bytes 0x0a and 0x1b; a trailing odd
// digit is dropped by the loop bound.
std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16));
  }
  return bytes;
}

// Lower-case, two digits per byte, so results compare directly with vectors written in lower case.
std::string Hex(std::string_view bytes) {
  std::string hex;
  for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
  return hex;
}

TEST(Seal, OpensOnlyWithTheSameKeyAndAssociatedData) {
  SecretKey key = NewKey();
  std::string sealed = Seal(key, "hunter2", "place").value();
  // The overhead of 29 bytes plus the 7 plain bytes gives 36: the ciphertext is exactly as long as
  // the plain text.
  EXPECT_EQ(sealed.size(), kSealOverhead + 7);
  EXPECT_EQ(Open(key, sealed, "place").value(), "hunter2");
  // The same key, plain text and associated data seal differently because the nonce is random.
  EXPECT_NE(Seal(key, "hunter2", "place").value(), sealed) << "a fresh nonce each time";
  EXPECT_FALSE(Open(key, sealed, "another place"));
  EXPECT_FALSE(Open(NewKey(), sealed, "place"));
  // Empty plain text and empty associated data still seal and open, to an empty result.
  EXPECT_EQ(Open(key, Seal(key, "", "").value(), "").value(), "");
}

// Each thread keeps the last key's schedule: switching keys back and forth, and using one key on
// several threads, must open each value under its own key only.
TEST(Seal, KeysTakenInTurnOnSeveralThreadsEachOpenTheirOwn) {
  SecretKey a = NewKey();
  SecretKey b = NewKey();
  // Both values are sealed once on the main thread; the checks below only open them, except the
  // fresh "again" value.
  const std::string byA = Seal(a, "from a", "p").value();
  const std::string byB = Seal(b, "from b", "p").value();
  auto check = [&] {
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Open(a, byA, "p").value(), "from a");
      EXPECT_FALSE(Open(a, byB, "p"));
      EXPECT_EQ(Open(b, byB, "p").value(), "from b");
      EXPECT_FALSE(Open(b, byA, "p"));
      EXPECT_EQ(Open(b, Seal(b, "again", "q").value(), "q").value(), "again");
    }
  };
  // The same checks run first here and then on a new thread, which begins without any key used on
  // it yet.
  check();
  std::thread other(check);
  other.join();
  // A key whose bytes change in place (a slot reused) is a new key.
  SecretKey c = NewKey();
  const std::string byC = Seal(c, "from c", "p").value();
  // Assigning a new key into the same object replaces its bytes in place, which must not open what
  // the old bytes sealed.
  c = NewKey();
  EXPECT_FALSE(Open(c, byC, "p"));
}

TEST(Seal, OpensTheStandardVector) {
  // The mode's published test case 16 (AES-256, 96-bit nonce, associated data): values sealed
  // before must open whatever library the cipher comes from.
  SecretKey key = SecretKey::FromBytes(
      FromHex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308")).value();
  // The sealed form is assembled by hand in the layout the header gives: format byte 1, the
  // 12-byte nonce, the ciphertext, then the 16-byte tag.
  std::string sealed = std::string(1, '\x01') + FromHex("cafebabefacedbaddecaf888") +
                       FromHex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                               "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662") +
                       FromHex("76fc6ece0f4e1768cddf8853bb2d551b");
  std::string associated = FromHex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  EXPECT_EQ(Hex(Open(key, sealed, associated).value()),
            "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
            "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
}

TEST(Seal, EveryChangedByteIsRefused) {
  SecretKey key = NewKey();
  std::string sealed = Seal(key, "value", "ad").value();
  // Flips the lowest bit of each byte in turn, so the format byte, the nonce, the ciphertext and
  // the tag are each shown to be covered.
  for (std::size_t at = 0; at < sealed.size(); ++at) {
    std::string changed = sealed;
    changed[at] = static_cast<char>(changed[at] ^ 0x01);
    EXPECT_FALSE(Open(key, changed, "ad")) << "byte " << at;
  }
  // A value one byte short, and an empty one shorter than the overhead, are refused rather than
  // read past their end.
  EXPECT_FALSE(Open(key, sealed.substr(0, sealed.size() - 1), "ad"));
  EXPECT_FALSE(Open(key, "", "ad"));
}

TEST(Hmac, MatchesTheStandardVector) {
  // RFC 4231, test case 2.
  EXPECT_EQ(Hex(Hmac("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(Base64Url, RoundTripsAndRefusesOtherText) {
  // Covers empty input, bytes that encode to '-' and '_', an embedded NUL (kept by the length-3
  // constructor), a length divisible by three, and 32 bytes, which leave a remainder of two.
  for (std::string bytes : {std::string(""), std::string("\xfb\xff"), std::string("a\0b", 3),
                            std::string("hello world!"), std::string(32, '\xff')}) {
    std::string text = EncodeBase64Url(bytes);
    EXPECT_EQ(text.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(DecodeBase64Url(text), bytes);
  }
  // 0xfb 0xff is the bits 111110 111111 1111, padded with two zero bits to 111100: indexes 62, 63
  // and 60, that is '-', '_' and '8'.
  EXPECT_EQ(EncodeBase64Url("\xfb\xff"), "-_8");
  // "a" is a length no byte count encodes to; "ab=" has padding and "a+b/" the standard alphabet's
  // characters; "-_9" differs from "-_8" only in its two unused low bits, which must be zero.
  for (std::string_view bad : {"a", "ab=", "a+b/", "-_9", "ab cd"}) {
    EXPECT_FALSE(DecodeBase64Url(bad)) << bad;
  }
}

TEST(ConstantTimeEqual, ComparesLengthAndBytes) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
}

// SealValue binds the project and the name as associated data, so the same bytes fail under any
// other pair.
TEST(Sealing, AValueMovedToAnotherRowDoesNotOpen) {
  SecretKey projectKey = NewKey();
  std::string sealed = SealValue(projectKey, "p", "name", "value").value();
  EXPECT_EQ(OpenValue(projectKey, "p", "name", sealed).value(), "value");
  EXPECT_FALSE(OpenValue(projectKey, "p", "other", sealed));
  EXPECT_FALSE(OpenValue(projectKey, "other", "name", sealed));
  // Length prefixes keep the boundary between project and name.
  EXPECT_FALSE(OpenValue(projectKey, "pn", "ame", sealed));
  EXPECT_FALSE(OpenValue(NewKey(), "p", "name", sealed));
}

TEST(Sealing, AProjectKeyOpensOnlyInItsOwnRowUnderItsRootKey) {
  SecretKey root = NewKey();
  SecretKey projectKey = NewKey();
  // The wrapped key is bound to the name "p" and the row records which root key wrapped it.
  storage::ProjectRow row{.name = "p",
                          .wrappedKey = WrapProjectKey(root, "p", projectKey).value(),
                          .rootKeyId = RootKeyId(root)};
  EXPECT_EQ(UnwrapProjectKey(root, row).value().view(), projectKey.view());

  storage::ProjectRow moved = row;
  moved.name = "q";
  EXPECT_FALSE(UnwrapProjectKey(root, moved));
  SecretKey other = NewKey();
  // With the wrong root the failure message names the id of the root the row was sealed under.
  auto wrongRoot = UnwrapProjectKey(other, row);
  ASSERT_FALSE(wrongRoot);
  EXPECT_NE(wrongRoot.error().message().find(RootKeyId(root)), std::string::npos);
}

TEST(Sealing, AKeyRecordNamesBothKeysWhenTheRootKeyIsWrong) {
  SecretKey root = NewKey();
  SecretKey macKey = NewKey();
  storage::KeyRecord record = MakeKeyRecord(root, macKey).value();
  EXPECT_EQ(record.rootKeyId, RootKeyId(root));
  EXPECT_EQ(OpenKeyRecord(root, record).value().view(), macKey.view());

  SecretKey wrong = NewKey();
  auto refused = OpenKeyRecord(wrong, record);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("wrong root key: the data is sealed under root key {}, but the key given "
                        "is {}",
                        RootKeyId(root), RootKeyId(wrong)));

  storage::KeyRecord damaged = record;
  // Flipping one bit of the stored key check is refused even under the right root key.
  damaged.keyCheck[5] ^= 1;
  EXPECT_FALSE(OpenKeyRecord(root, damaged));
}

TEST(Credentials, TextsAreUrlSafeAndCarryTheirIds) {
  // Each minted text carries its own id, which the matching reader recovers without any key.
  MintedSetupKey key = MintSetupKey().value();
  EXPECT_EQ(SetupKeyIdOf(key.text), key.id);
  MintedDevice device = MintDevice().value();
  EXPECT_EQ(DeviceIdOfRefreshToken(device.refreshToken), device.deviceId);
  SecretKey macKey = NewKey();
  std::string access = MintAccessToken(macKey, device.deviceId, 1'900'000'000);
  for (const std::string& text : {key.text, device.refreshToken, device.deviceId, access}) {
    EXPECT_EQ(text.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << text;
  }
  // Each kind is recognised by its own reader only.
  EXPECT_FALSE(SetupKeyIdOf(device.refreshToken));
  EXPECT_FALSE(DeviceIdOfRefreshToken(key.text));
  // One extra character makes a setup key text unreadable, so its length is checked.
  EXPECT_FALSE(SetupKeyIdOf(key.text + "A"));
  EXPECT_FALSE(SetupKeyIdOf(""));
  // Ids are random, so a leading '-' would appear only now and then; a thousand mints make it
  // likely to show if the alphabet allows it.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_FALSE(MintSetupKey().value().id.starts_with('-')) << "an id must not read as a flag";
  }
}

TEST(Credentials, HashesBindProjectRoleAndDevice) {
  SecretKey macKey = NewKey();
  // The same inputs give the same hash, while any change of project, role, device or MAC key gives
  // another.
  std::string hash = RefreshTokenHash(macKey, "rt_x", "p", "admin", "dev_1");
  EXPECT_EQ(hash, RefreshTokenHash(macKey, "rt_x", "p", "admin", "dev_1"));
  EXPECT_NE(hash, RefreshTokenHash(macKey, "rt_x", "q", "admin", "dev_1"));
  EXPECT_NE(hash, RefreshTokenHash(macKey, "rt_x", "p", "readonly", "dev_1"));
  EXPECT_NE(hash, RefreshTokenHash(macKey, "rt_x", "p", "admin", "dev_2"));
  EXPECT_NE(hash, RefreshTokenHash(NewKey(), "rt_x", "p", "admin", "dev_1"));
  EXPECT_NE(SetupKeyHash(macKey, "sk_x", "p", "admin"), SetupKeyHash(macKey, "sk_x", "p", "readonly"));
}

TEST(Credentials, AccessTokensOpenOnlyUnchangedUnderTheirMacKey) {
  SecretKey macKey = NewKey();
  MintedDevice device = MintDevice().value();
  std::string token = MintAccessToken(macKey, device.deviceId, 1'900'000'000);
  auto claim = ReadAccessToken(macKey, token);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->deviceId, device.deviceId);
  EXPECT_EQ(claim->expiresAt, 1'900'000'000);

  EXPECT_FALSE(ReadAccessToken(NewKey(), token));
  // Starts after the three-character "at_" prefix; swapping between 'A' and 'B' keeps the text
  // within the alphabet, so only the MAC check can refuse it.
  for (std::size_t at = 3; at < token.size(); ++at) {
    std::string changed = token;
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(ReadAccessToken(macKey, changed)) << "character " << at;
  }
  EXPECT_FALSE(ReadAccessToken(macKey, token.substr(0, token.size() - 1)));
  EXPECT_FALSE(ReadAccessToken(macKey, "at_"));
  // A refresh token does not read as an access token.
  EXPECT_FALSE(ReadAccessToken(macKey, device.refreshToken));
}

TEST(SecretKey, CopiesAndMovesKeepTheBytes) {
  // A 32-byte value is accepted, while a five-byte one is refused by FromBytes.
  SecretKey key = SecretKey::FromBytes(std::string(32, 'k')).value();
  SecretKey copy = key.Copy().value();
  EXPECT_EQ(copy.view(), key.view());
  SecretKey moved = std::move(key);
  EXPECT_EQ(moved.view(), std::string(32, 'k'));
  EXPECT_FALSE(SecretKey::FromBytes("short"));
}

}  // namespace
}  // namespace tessra::server::service
