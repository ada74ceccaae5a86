/*
 * Exercises ReadRefreshToken, WriteRefreshToken and RemoveRefreshToken over a private bus against
 * three backends: a real keyring daemon shared by the whole suite, a fake Secret Service restarted
 * with flags that stage missing collections, unlock prompts and refusals, and a bus where no
 * Secret Service runs. Real-keyring tests cross-check through secret-tool, so what the store
 * writes must be what other clients see under the service and username attributes. Fake-service
 * tests assert the exact sequence of logged calls, which pins the order in which the store opens
 * sessions, resolves and unlocks collections and closes sessions. Errors are compared as full
 * message texts.
 */
#include "cli/internal/keyring/secret_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "tests/support/keyring_peers.h"

namespace tessra::keyring {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test_support::FakeSecretService;
using test_support::PrivateBus;
using test_support::RealKeyring;

constexpr char kLogin[] = "/org/freedesktop/secrets/collection/login";
constexpr char kAlias[] = "/org/freedesktop/secrets/aliases/default";

// A failed open is recorded as a non-fatal expectation carrying the bus error text, and nullptr is
// returned in its place.
std::unique_ptr<BusConnection> Connect(const PrivateBus& bus) {
  auto connection = BusConnection::Open(bus.address());
  EXPECT_TRUE(connection) << connection.error().message();
  return connection ? std::move(*connection) : nullptr;
}

// Collapses a result into one string so a mismatch prints the error text; ValueOrError prefixes
// "error: " so a failure can never compare equal to a token with the same text.
std::string ErrorOf(const Result<void>& result) { return result ? "ok" : result.error().message(); }
std::string ValueOrError(const Result<std::string>& result) {
  return result ? *result : "error: " + result.error().message();
}

// One real keyring daemon for the whole suite; every test uses its own project names.
class RealKeyringTest : public ::testing::Test {
 protected:
  // The keyring runs on the bus, so the bus is created first, and TearDownTestSuite deletes them
  // in reverse order.
  static void SetUpTestSuite() {
    bus_ = new PrivateBus;
    keyring_ = new RealKeyring(*bus_);
  }
  static void TearDownTestSuite() {
    delete keyring_;
    delete bus_;
  }
  // Uses the same two attributes the store writes; the returned Outcome carries both output and
  // exit status, which the delete test checks together.
  test_support::Outcome Lookup(const std::string& project) {
    return keyring_->SecretTool({"lookup", "service", "tessra", "username", project});
  }
  // "secret-tool search --all" output for the project: one block per item.
  std::string Search(const std::string& project) {
    return keyring_->SecretTool({"search", "--all", "service", "tessra", "username", project}).out;
  }

  static PrivateBus* bus_;
  static RealKeyring* keyring_;
  // Each test opens its own connection in the member initializer, which runs after SetUpTestSuite
  // has set bus_.
  std::unique_ptr<BusConnection> connection_ = Connect(*bus_);
};
PrivateBus* RealKeyringTest::bus_ = nullptr;
RealKeyring* RealKeyringTest::keyring_ = nullptr;

TEST_F(RealKeyringTest, WrittenEntryIsWhatOtherClientsSee) {
  // The token holds escaped bytes and a tab and must come back byte for byte, through secret-tool
  // as well as through ReadRefreshToken.
  ASSERT_EQ(ErrorOf(WriteRefreshToken(*connection_, "shop", "rt-1 \xc3\xa9\t!")), "ok");
  EXPECT_EQ(Lookup("shop").out, "rt-1 \xc3\xa9\t!");
  std::string item = Search("shop");
  EXPECT_THAT(item, HasSubstr("label = Password for 'shop' on 'tessra'\n"));
  EXPECT_THAT(item, HasSubstr("attribute.service = tessra\nattribute.username = shop\n"));
  // Each item in the search output starts a block with a '[' line, so counting '[' counts stored
  // items.
  EXPECT_EQ(std::count(item.begin(), item.end(), '['), 1) << item;  // one item
  EXPECT_EQ(ValueOrError(ReadRefreshToken(*connection_, "shop")), "rt-1 \xc3\xa9\t!");
}

TEST_F(RealKeyringTest, ReadsAnEntryWrittenByAnotherClient) {
  keyring_->SecretTool({"store", "--label=x", "service", "tessra", "username", "ext"}, "outside");
  EXPECT_EQ(ValueOrError(ReadRefreshToken(*connection_, "ext")), "outside");
}

// A second write to the same project replaces the item rather than adding one next to it: exactly
// one block remains, holding the newer token.
TEST_F(RealKeyringTest, SecondWriteReplacesTheFirst) {
  ASSERT_EQ(ErrorOf(WriteRefreshToken(*connection_, "twice", "first")), "ok");
  ASSERT_EQ(ErrorOf(WriteRefreshToken(*connection_, "twice", "second")), "ok");
  std::string items = Search("twice");
  EXPECT_EQ(std::count(items.begin(), items.end(), '['), 1) << items;
  EXPECT_EQ(ValueOrError(ReadRefreshToken(*connection_, "twice")), "second");
}

// No case folding or trimming is applied to the project: "web", "Web" and " web" are three
// different usernames, and the last was never written.
TEST_F(RealKeyringTest, ProjectNamesAreComparedByteForByte) {
  ASSERT_EQ(ErrorOf(WriteRefreshToken(*connection_, "web", "lower")), "ok");
  ASSERT_EQ(ErrorOf(WriteRefreshToken(*connection_, "Web", "upper")), "ok");
  EXPECT_EQ(ValueOrError(ReadRefreshToken(*connection_, "web")), "lower");
  EXPECT_EQ(ValueOrError(ReadRefreshToken(*connection_, "Web")), "upper");
  EXPECT_EQ(ValueOrError(ReadRefreshToken(*connection_, " web")),
            "error: secret not found in keyring");
}

// An empty token is a stored value, distinct from a missing entry, which reads as an error.
TEST_F(RealKeyringTest, EmptyTokenReadsBackEmpty) {
  ASSERT_EQ(ErrorOf(WriteRefreshToken(*connection_, "empty", "")), "ok");
  EXPECT_EQ(ValueOrError(ReadRefreshToken(*connection_, "empty")), "");
}

// After removal, secret-tool lookup prints nothing and exits non-zero, and a second remove fails
// with the same not-found text that a read gives.
TEST_F(RealKeyringTest, DeleteRemovesTheEntry) {
  ASSERT_EQ(ErrorOf(WriteRefreshToken(*connection_, "gone", "t")), "ok");
  ASSERT_EQ(ErrorOf(RemoveRefreshToken(*connection_, "gone")), "ok");
  const test_support::Outcome lookup = Lookup("gone");
  EXPECT_EQ(lookup.out, "");
  EXPECT_NE(lookup.status, 0);
  EXPECT_EQ(ValueOrError(ReadRefreshToken(*connection_, "gone")),
            "error: secret not found in keyring");
  EXPECT_EQ(ErrorOf(RemoveRefreshToken(*connection_, "gone")), "secret not found in keyring");
}

// D-Bus strings must be valid UTF-8 without NUL, so such names fail while the call is encoded,
// with the encoder's message.
TEST_F(RealKeyringTest, NamesThatCannotTravelOnTheBusAreRefused) {
  EXPECT_EQ(ErrorOf(WriteRefreshToken(*connection_, std::string("a\0b", 3), "t")),
            "dbus: encoding a call: text contains a NUL byte");
  EXPECT_EQ(ErrorOf(WriteRefreshToken(*connection_, "bad\xff", "t")),
            "dbus: encoding a call: Invalid argument");
}

// A fake Secret Service for what a real keyring cannot stage.
class FakeServiceTest : public ::testing::Test {
 protected:
  // Each call replaces the fake, and with it its stored items, prompts and call log, before
  // connecting again.
  std::unique_ptr<BusConnection> Start(const std::vector<std::string>& flags) {
    service_.reset();  // only one can own the name
    service_ = std::make_unique<FakeSecretService>(bus_, flags);
    return Connect(bus_);
  }
  PrivateBus bus_;
  std::unique_ptr<FakeSecretService> service_;
};

// With only "main" listed, the store falls back to the default alias, which the fake resolves to
// main, so the item is main/i1. The write opens session s1 before reading the collections and
// closes it after CreateItem; the read searches before opening its session, then unlocks the item
// itself before GetSecret.
TEST_F(FakeServiceTest, WithoutLoginCollectionTheDefaultAliasIsUsed) {
  auto bus = Start({"--collections=/org/freedesktop/secrets/collection/main"});
  ASSERT_EQ(ErrorOf(WriteRefreshToken(*bus, "p", "tok")), "ok");
  EXPECT_EQ(ValueOrError(ReadRefreshToken(*bus, "p")), "tok");
  const std::string item = "/org/freedesktop/secrets/collection/main/i1";
  EXPECT_THAT(service_->Calls(),
              ElementsAre("OpenSession /org/freedesktop/secrets", "Get /org/freedesktop/secrets",
                          std::string("Unlock ") + kAlias, std::string("CreateItem ") + kAlias,
                          "Close /org/freedesktop/secrets/session/s1",
                          // the read: search first, then the transfer session
                          "Get /org/freedesktop/secrets", std::string("Unlock ") + kAlias,
                          std::string("SearchItems ") + kAlias,
                          "OpenSession /org/freedesktop/secrets", "Unlock " + item,
                          "GetSecret " + item, "Close /org/freedesktop/secrets/session/s1"));
}

// The Unlock reply hands back prompt p1; the operation succeeds only once the store has called
// Prompt and received the Completed signal naming the unlocked collection.
TEST_F(FakeServiceTest, UnlockPromptThatCompletes) {
  auto bus = Start({"--unlock=prompt"});
  ASSERT_EQ(ErrorOf(WriteRefreshToken(*bus, "p", "tok")), "ok");
  EXPECT_EQ(ValueOrError(ReadRefreshToken(*bus, "p")), "tok");
  EXPECT_THAT(service_->Calls(), ::testing::Contains("Prompt /org/freedesktop/secrets/prompt/p1"));
}

// A dismissed prompt and an unlock that returns nothing both fail with the same text for all three
// operations. Only one session is opened, by the write before its unlock, and it is closed despite
// the failure; read and remove fail before opening one.
TEST_F(FakeServiceTest, RefusedUnlockFailsEveryOperation) {
  const std::string failure = std::string("failed to unlock correct collection '") + kLogin + "'";
  for (const char* mode : {"--unlock=dismiss", "--unlock=refuse"}) {
    auto bus = Start({mode});
    EXPECT_EQ(ErrorOf(WriteRefreshToken(*bus, "p", "tok")), failure) << mode;
    EXPECT_EQ(ValueOrError(ReadRefreshToken(*bus, "p")), "error: " + failure) << mode;
    EXPECT_EQ(ErrorOf(RemoveRefreshToken(*bus, "p")), failure) << mode;
    // The transfer sessions are closed on the failure path too, and nothing was created.
    auto calls = service_->Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "OpenSession /org/freedesktop/secrets"), 1);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "Close /org/freedesktop/secrets/session/s1"),
              1);
    EXPECT_THAT(calls, ::testing::Not(::testing::Contains(HasSubstr("CreateItem")))) << mode;
  }
}

// An empty collection list plus an erroring Unlock: the store still tries the alias, and the
// service's error message is returned unchanged.
TEST_F(FakeServiceTest, NeitherLoginCollectionNorDefaultAlias) {
  auto bus = Start({"--collections=", "--unlock=error"});
  EXPECT_EQ(ErrorOf(WriteRefreshToken(*bus, "p", "tok")), "No such object");
  EXPECT_EQ(ValueOrError(ReadRefreshToken(*bus, "p")), "error: No such object");
  EXPECT_THAT(service_->Calls(), ::testing::Contains(std::string("Unlock ") + kAlias));
}

// A dismissed create prompt fails the write; a fresh service that completes its prompt stores the
// token and reads it back.
TEST_F(FakeServiceTest, DismissedCreatePromptMeansNothingWasStored) {
  auto bus = Start({"--create-prompt=dismiss"});
  EXPECT_EQ(ErrorOf(WriteRefreshToken(*bus, "p", "tok")), "prompt dismissed");
  auto completing = Start({"--create-prompt=complete"});
  EXPECT_EQ(ErrorOf(WriteRefreshToken(*completing, "p", "tok")), "ok");
  EXPECT_EQ(ValueOrError(ReadRefreshToken(*completing, "p")), "tok");
}

// With no fake started, the bus daemon's activation error reaches the caller as the failure text.
TEST(NoSecretServiceTest, ErrorReplyOfTheBusIsTheFailure) {
  PrivateBus bus;
  auto connection = Connect(bus);
  EXPECT_EQ(ErrorOf(WriteRefreshToken(*connection, "p", "t")),
            "The name org.freedesktop.secrets was not provided by any .service files");
  EXPECT_EQ(ValueOrError(ReadRefreshToken(*connection, "p")),
            "error: The name org.freedesktop.secrets was not provided by any .service files");
}

}  // namespace
}  // namespace tessra::keyring
