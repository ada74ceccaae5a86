/*
 * Runs one set of behaviour cases against every storage backend, through the Storage interface
 * only, so any backend must pass the same checks. Each test gets a fresh storage from its
 * Backend's factory in SetUp and drives it with small rows from the helpers below. Most checks are
 * on what a later call sees after an earlier one: duplicates refused, names and ids treated as raw
 * bytes, orderings, counts, limits and cascades. The last few start threads that share one
 * storage, to check that limits and rows hold under concurrent callers.
 */
#include "server/storage/storage_cases.h"

#include <fmt/core.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <thread>
#include <vector>

namespace tessra::server::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;
using ::testing::UnorderedElementsAre;

// Every project starts wrapped under root key "r1" at 1000; the rotation and deletion tests below
// rely on those exact values.
ProjectRow Project(std::string name) {
  return {.name = std::move(name), .wrappedKey = "wrapped-under-r1", .rootKeyId = "r1",
          .created = 1000};
}

// Defaults to an admin key with hash "hash", created at 1000 and never used (lastUsed stays 0).
SetupKeyRow Key(std::string id, std::string project, std::string role = "admin") {
  return {.id = std::move(id), .project = std::move(project), .role = std::move(role),
          .hash = "hash", .created = 1000};
}

// A device enrolled by the setup key `setupKeyId`, which must exist, or by none that AddDevice
// checks (as before ids were kept).
DeviceRow Device(std::string id, std::string project, std::string setupKeyId = "") {
  // created is 2000 and lastUsed stays 0, so an untouched device's LastActivity is 2000; role
  // "readonly" is what the listing and idle tests expect back.
  return {.id = std::move(id), .project = std::move(project), .role = "readonly",
          .name = "laptop", .refreshHash = "refresh-hash", .created = 2000,
          .setupKeyId = std::move(setupKeyId)};
}

// The sealed value is opaque to storage; tests pass arbitrary bytes and read them back unchanged.
SecretRow Secret(std::string project, std::string name, std::string sealed, Millis updated) {
  return {.project = std::move(project), .name = std::move(name), .sealed = std::move(sealed),
          .updated = updated};
}

// Uses the same root key id "r1" as Project(), so the rotation test sees a consistent record and
// project rows before it rewraps them.
const KeyRecord kKeys{.rootKeyId = "r1", .keyCheck = "check-r1", .wrappedMacKey = "mac-r1"};

// Keeps only the names, in the listing's own order, so ElementsAre can check both order and
// content.
std::vector<std::string> Names(const std::vector<SecretListing>& listing) {
  std::vector<std::string> names;
  for (const SecretListing& entry : listing) names.push_back(entry.name);
  return names;
}

// Works for any row type with an `id` member, which here means SetupKeyRow and DeviceRow alike.
template <typename Row>
std::vector<std::string> Ids(const std::vector<Row>& rows) {
  std::vector<std::string> ids;
  for (const Row& row : rows) ids.push_back(row.id);
  return ids;
}

}  // namespace

// Has the shape gtest expects for a parameter name generator, so each instantiated case is named
// after its backend.
std::string BackendName(const ::testing::TestParamInfo<Backend>& info) { return info.param.name; }

// gtest finds this overload by argument-dependent lookup, so a failed comparison of Admission
// values prints the enumerator's name; a value outside the three enumerators falls through the
// switch and prints as its number.
void PrintTo(Admission admission, std::ostream* os) {
  switch (admission) {
    case Admission::kAdded: *os << "kAdded"; return;
    case Admission::kProjectFull: *os << "kProjectFull"; return;
    case Admission::kKeyRevoked: *os << "kKeyRevoked"; return;
  }
  *os << "Admission(" << static_cast<int>(admission) << ")";
}

// A fresh storage for every test, so no test sees rows from another.
void StorageCases::SetUp() { storage_ = GetParam().make(); }

// Checks creation, refusal of a duplicate name, the row and its admin key as stored, and
// byte-exact lookup.
TEST_P(StorageCases, ProjectsAreCreatedOnceWithTheirFirstAdminKey) {
  Storage& s = *storage_;
  EXPECT_EQ(Must(s.FindProject("p")), std::nullopt);
  EXPECT_TRUE(Must(s.CreateProject(Project("p"), Key("k1", "p"))));

  // A second creation of the name changes nothing, its admin key included.
  ProjectRow other = Project("p");
  other.wrappedKey = "another";
  // The second call carries a different wrapped key and admin key; neither may land, because both
  // belong to one transaction.
  EXPECT_FALSE(Must(s.CreateProject(other, Key("k2", "p"))));
  EXPECT_EQ(Must(s.FindSetupKey("k2")), std::nullopt);

  std::optional<ProjectRow> found = Must(s.FindProject("p"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->name, "p");
  EXPECT_EQ(found->wrappedKey, "wrapped-under-r1");
  EXPECT_EQ(found->rootKeyId, "r1");
  EXPECT_EQ(found->created, 1000);
  std::optional<SetupKeyRow> key = Must(s.FindSetupKey("k1"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->project, "p");
  EXPECT_EQ(key->role, "admin");

  // Names are bytes: case and a trailing byte make other projects.
  EXPECT_EQ(Must(s.FindProject("P")), std::nullopt);
  // A two-byte name whose second byte is zero; a backend that stopped at the zero byte would find
  // "p" here.
  EXPECT_EQ(Must(s.FindProject(std::string_view("p\0", 2))), std::nullopt);
}

// Covers the stored setup key round trip, lastUsed updates, and the two ways AddSetupKey is
// refused.
TEST_P(StorageCases, SetupKeysRoundTripAndRecordTheirLastUse) {
  Storage& s = *storage_;
  ASSERT_TRUE(Must(s.CreateProject(Project("p"), Key("admin1", "p"))));
  Must(s.AddSetupKey(Key("ro1", "p", "readonly")));

  std::optional<SetupKeyRow> key = Must(s.FindSetupKey("ro1"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->id, "ro1");
  EXPECT_EQ(key->project, "p");
  EXPECT_EQ(key->role, "readonly");
  EXPECT_EQ(key->hash, "hash");
  EXPECT_EQ(key->created, 1000);
  EXPECT_EQ(key->lastUsed, 0);

  Must(s.TouchSetupKey("ro1", 5000));
  EXPECT_EQ(Must(s.FindSetupKey("ro1"))->lastUsed, 5000);
  // Touching an id that does not exist succeeds and creates no row, which the next line checks.
  Must(s.TouchSetupKey("no-such-key", 5000));  // nothing to touch is not a failure
  EXPECT_EQ(Must(s.FindSetupKey("no-such-key")), std::nullopt);

  // A key of a project that does not exist, or a second key with a taken id, is refused and
  // leaves what is stored as it was.
  EXPECT_FALSE(s.AddSetupKey(Key("orphan", "nope")).has_value());
  EXPECT_EQ(Must(s.FindSetupKey("orphan")), std::nullopt);
  // The refused duplicate must not overwrite the first key: its role stays "readonly".
  EXPECT_FALSE(s.AddSetupKey(Key("ro1", "p", "writeonly")).has_value());
  EXPECT_EQ(Must(s.FindSetupKey("ro1"))->role, "readonly");
}

// ReplaceAdminKeys drops only admin keys of the named project: p's readonly and writeonly keys and
// q's admin key survive.
TEST_P(StorageCases, ReplacingAdminKeysLeavesOtherRolesAndProjects) {
  Storage& s = *storage_;
  ASSERT_TRUE(Must(s.CreateProject(Project("p"), Key("a1", "p"))));
  ASSERT_TRUE(Must(s.CreateProject(Project("q"), Key("qa", "q"))));
  Must(s.AddSetupKey(Key("a2", "p")));
  Must(s.AddSetupKey(Key("ro", "p", "readonly")));
  Must(s.AddSetupKey(Key("wo", "p", "writeonly")));

  Must(s.ReplaceAdminKeys("p", Key("a3", "p")));

  EXPECT_EQ(Must(s.FindSetupKey("a1")), std::nullopt);
  EXPECT_EQ(Must(s.FindSetupKey("a2")), std::nullopt);
  EXPECT_TRUE(Must(s.FindSetupKey("a3")));
  EXPECT_TRUE(Must(s.FindSetupKey("ro")));
  EXPECT_TRUE(Must(s.FindSetupKey("wo")));
  EXPECT_TRUE(Must(s.FindSetupKey("qa")));

  // The new key may not take another key's id: nothing is removed then.
  EXPECT_FALSE(s.ReplaceAdminKeys("p", Key("qa", "p")).has_value());
  // The refused replacement left a3 in place, so the removal and the insert are one transaction;
  // qa still belongs to q.
  EXPECT_TRUE(Must(s.FindSetupKey("a3")));
  EXPECT_EQ(Must(s.FindSetupKey("qa"))->project, "q");
}

// Walks one device through add, touch, refused duplicates, removal and a read afterwards.
TEST_P(StorageCases, DevicesComeAndGo) {
  Storage& s = *storage_;
  ASSERT_TRUE(Must(s.CreateProject(Project("p"), Key("k", "p"))));
  Must(s.PutSecret(Secret("p", "DB", "sealed", 10), kNoLimit));
  ASSERT_EQ(Must(s.AddDevice(Device("d1", "p", "k"), kNoLimit)), Admission::kAdded);

  std::optional<DeviceRow> device = Must(s.FindDevice("d1"));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->project, "p");
  EXPECT_EQ(device->role, "readonly");
  EXPECT_EQ(device->name, "laptop");
  EXPECT_EQ(device->refreshHash, "refresh-hash");
  EXPECT_EQ(device->created, 2000);
  EXPECT_EQ(device->lastUsed, 0);
  EXPECT_EQ(device->setupKeyId, "k");
  // The key's id is bytes too, and an empty one (a device enrolled before ids were kept) stays
  // empty.
  Must(s.AddSetupKey(Key(std::string("k\0\xff", 3), "p", "readonly")));
  // Key ids "k\0\xff" (size 3) and "" (size 0) give device ids "d-3" and "d-0"; each device is
  // removed again so d1 stays the only one afterwards.
  for (const std::string& keyId : {std::string("k\0\xff", 3), std::string()}) {
    const std::string id = "d-" + std::to_string(keyId.size());
    ASSERT_EQ(Must(s.AddDevice(Device(id, "p", keyId), kNoLimit)), Admission::kAdded);
    EXPECT_EQ(Must(s.FindDevice(id))->setupKeyId, keyId);
    EXPECT_TRUE(Must(s.RemoveDevice(id)));
  }
  Must(s.TouchDevice("d1", 7000));
  Must(s.TouchDevice("gone", 7000));
  EXPECT_EQ(Must(s.FindDevice("d1"))->lastUsed, 7000);

  // d1 is taken; d2 names a project that does not exist and no key, so with kNoLimit both are
  // failures rather than Admission values.
  EXPECT_FALSE(s.AddDevice(Device("d1", "p"), kNoLimit).has_value());
  EXPECT_FALSE(s.AddDevice(Device("d2", "nope"), kNoLimit).has_value());
  EXPECT_EQ(Must(s.FindDevice("d2")), std::nullopt);

  EXPECT_TRUE(Must(s.ReadSecret("d1", "p", "DB")).device);
  EXPECT_TRUE(Must(s.RemoveDevice("d1")));
  EXPECT_FALSE(Must(s.RemoveDevice("d1")));
  EXPECT_EQ(Must(s.FindDevice("d1")), std::nullopt);
  // The next read on behalf of the removed device sees it gone, the rest still there.
  DeviceSecretRead read = Must(s.ReadSecret("d1", "p", "DB"));
  // ReadSecret looks up the device, project and secret separately, so a removed device shows as an
  // absent device while the project and secret still come back.
  EXPECT_EQ(read.device, std::nullopt);
  EXPECT_TRUE(read.project);
  EXPECT_TRUE(read.secret);
}

// Each of the three parts of a DeviceSecretRead is looked up on its own, and a batch must answer
// like the same single reads.
TEST_P(StorageCases, ReadSecretFetchesDeviceProjectAndSecretIndependently) {
  Storage& s = *storage_;
  ASSERT_TRUE(Must(s.CreateProject(Project("p"), Key("k", "p"))));
  ASSERT_TRUE(Must(s.CreateProject(Project("q"), Key("kq", "q"))));
  ASSERT_EQ(Must(s.AddDevice(Device("d", "p", "k"), kNoLimit)), Admission::kAdded);
  Must(s.PutSecret(Secret("p", "DB", std::string("n\0ce+ct\xff", 8), 42), kNoLimit));

  DeviceSecretRead all = Must(s.ReadSecret("d", "p", "DB"));
  ASSERT_TRUE(all.device && all.project && all.secret);
  EXPECT_EQ(all.device->id, "d");
  EXPECT_EQ(all.device->setupKeyId, "k");
  EXPECT_EQ(all.project->name, "p");
  EXPECT_EQ(all.project->wrappedKey, "wrapped-under-r1");
  EXPECT_EQ(all.secret->project, "p");
  EXPECT_EQ(all.secret->name, "DB");
  EXPECT_EQ(all.secret->sealed, std::string("n\0ce+ct\xff", 8));
  EXPECT_EQ(all.secret->updated, 42);

  struct Case {
    std::string device, project, name;
    bool device_found, project_found, secret_found;
  };
  // Each row says which of device, project and secret should come back; the device is found by id
  // alone, whatever project the request names.
  const Case cases[] = {
      {"x", "p", "DB", false, true, true},
      {"d", "p", "OTHER", true, true, false},
      {"d", "q", "DB", true, true, false},  // a device of another project still comes back
      {"d", "none", "DB", true, false, false},
      {"x", "none", "x", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device + " " + c.project + " " + c.name);
    DeviceSecretRead read = Must(s.ReadSecret(c.device, c.project, c.name));
    EXPECT_EQ(read.device.has_value(), c.device_found);
    EXPECT_EQ(read.project.has_value(), c.project_found);
    EXPECT_EQ(read.secret.has_value(), c.secret_found);
  }

  // The same reads in one batch, the full one in the middle: each answer in its place.
  std::vector<Storage::SecretLookup> lookups;
  for (const Case& c : cases) lookups.push_back({c.device, c.project, c.name});
  // Puts the one fully found read at index 2, so it sits between partly found reads and a
  // misplaced answer would show.
  lookups.insert(lookups.begin() + 2, {"d", "p", "DB"});
  std::vector<DeviceSecretRead> batch = Must(s.ReadSecrets(lookups));
  ASSERT_EQ(batch.size(), lookups.size());
  // Compares each batched answer with a single ReadSecret of the same lookup, so a backend that
  // sends the batch in one round trip must still match the answers one by one.
  for (size_t i = 0; i < lookups.size(); ++i) {
    SCOPED_TRACE(i);
    DeviceSecretRead one = Must(s.ReadSecret(lookups[i].deviceId, lookups[i].project,
                                             lookups[i].name));
    EXPECT_EQ(batch[i].device.has_value(), one.device.has_value());
    EXPECT_EQ(batch[i].project.has_value(), one.project.has_value());
    EXPECT_EQ(batch[i].secret.has_value(), one.secret.has_value());
  }
  ASSERT_TRUE(batch[2].secret);
  EXPECT_EQ(batch[2].secret->sealed, std::string("n\0ce+ct\xff", 8));
  EXPECT_EQ(batch[2].device->id, "d");
  EXPECT_EQ(batch[2].device->setupKeyId, "k");
  // An empty batch is a success with no answers, not a failure.
  EXPECT_TRUE(Must(s.ReadSecrets({})).empty());
}

// Secret names and values are arbitrary bytes: zero bytes, slashes, invalid UTF-8 and multi-byte
// characters.
TEST_P(StorageCases, SecretsAreBytesListedInByteOrder) {
  Storage& s = *storage_;
  ASSERT_TRUE(Must(s.CreateProject(Project("p"), Key("k", "p"))));
  ASSERT_TRUE(Must(s.CreateProject(Project("q"), Key("kq", "q"))));
  const std::string names[] = {
      "z", "\xff", std::string("a\0b", 3), "a/b", "/", std::string(1, '\0'), "\xc3\xa9t\xc3\xa9",
      "A", "a", "\xf0\x9f\x94\x91"};
  Millis when = 100;
  for (const std::string& name : names) Must(s.PutSecret(Secret("p", name, fmt::format("v-{}", name), when++), kNoLimit));
  Must(s.PutSecret(Secret("q", "only-in-q", "v", 1), kNoLimit));

  // Sorted as unsigned bytes: "\0" (0x00) < "/" (0x2f) < "A" (0x41) < "a" (0x61) < "a\0b" < "a/b"
  // (second byte 0x00 before 0x2f) < "z" < the 0xc3, 0xf0 and 0xff leads.
  EXPECT_THAT(Names(Must(s.ListSecrets("p"))),
              ElementsAre(std::string(1, '\0'), "/", "A", "a", std::string("a\0b", 3), "a/b", "z",
                          "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x94\x91", "\xff"));
  for (const std::string& name : names) {
    // An empty device id finds no device, but the secret is still returned, so each value can be
    // checked by name.
    std::optional<SecretRow> got = Must(s.ReadSecret("", "p", name)).secret;
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sealed, fmt::format("v-{}", name));
  }
  EXPECT_TRUE(Must(s.ListSecrets("none")).empty());

  // Replacing keeps one entry with the new value and time.
  Must(s.PutSecret(Secret("p", "a/b", "replaced", 999), kNoLimit));
  std::vector<SecretListing> listing = Must(s.ListSecrets("p"));
  // Still ten entries: replacing "a/b" kept one row for it and took its new time, 999.
  EXPECT_EQ(listing.size(), std::size(names));
  EXPECT_THAT(listing, ::testing::Contains(::testing::AllOf(Field(&SecretListing::name, "a/b"),
                                                            Field(&SecretListing::updated, 999))));
  EXPECT_EQ(Must(s.ReadSecret("", "p", "a/b")).secret->sealed, "replaced");

  EXPECT_TRUE(Must(s.DeleteSecret("p", std::string(1, '\0'))));
  EXPECT_FALSE(Must(s.DeleteSecret("p", std::string(1, '\0'))));
  EXPECT_FALSE(Must(s.DeleteSecret("p", "only-in-q")));
  EXPECT_FALSE(Must(s.DeleteSecret("none", "a")));
  // With the single zero byte name deleted, "/" is the smallest name left.
  EXPECT_EQ(Must(s.ListSecrets("p")).front().name, "/");
  EXPECT_EQ(Must(s.ListSecrets("q")).size(), 1u);

  // A secret of a project that does not exist is refused.
  EXPECT_FALSE(s.PutSecret(Secret("none", "a", "v", 1), kNoLimit).has_value());
}

// Also checks Ping and that Kind matches the name the backend was registered under.
TEST_P(StorageCases, KeyRecordIsInitialisedOnce) {
  Storage& s = *storage_;
  Must(s.Ping());
  EXPECT_EQ(s.Kind(), GetParam().name);
  EXPECT_EQ(Must(s.LoadKeys()), std::nullopt);
  EXPECT_TRUE(Must(s.InitialiseKeys(kKeys)));
  // A second record, even a different one, is refused and the first stays intact, as the next
  // checks show.
  EXPECT_FALSE(Must(s.InitialiseKeys({.rootKeyId = "r2", .keyCheck = "c", .wrappedMacKey = "m"})));
  std::optional<KeyRecord> keys = Must(s.LoadKeys());
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->rootKeyId, "r1");
  EXPECT_EQ(keys->keyCheck, "check-r1");
  EXPECT_EQ(keys->wrappedMacKey, "mac-r1");
}

// Rotation replaces the key record and every project's wrapped key together, or changes nothing.
TEST_P(StorageCases, RotateKeysIsAllOrNothing) {
  Storage& s = *storage_;
  const KeyRecord next{.rootKeyId = "r2", .keyCheck = "check-r2", .wrappedMacKey = "mac-r2"};
  auto rewrapAll = [&](const KeyRecord& current, const std::vector<ProjectRow>& projects)
      -> Result<std::pair<KeyRecord, std::vector<RewrappedProject>>> {
    EXPECT_EQ(current.rootKeyId, "r1");
    std::vector<RewrappedProject> out;
    for (const ProjectRow& p : projects) out.push_back({p.name, "wrapped-under-r2"});
    return std::pair{next, out};
  };
  // Without a key record there is nothing to rotate, so the call fails before running the rewrap.
  EXPECT_FALSE(s.RotateKeys(rewrapAll).has_value()) << "no key record yet";

  Must(s.InitialiseKeys(kKeys));
  ASSERT_TRUE(Must(s.CreateProject(Project("p"), Key("k", "p"))));
  ASSERT_TRUE(Must(s.CreateProject(Project("\xff"), Key("k2", "\xff"))));

  // Confirms the key record and both projects, including the 0xff name, are still as they were
  // under r1.
  auto unchanged = [&] {
    EXPECT_EQ(Must(s.LoadKeys())->rootKeyId, "r1");
    for (std::string name : {"p", "\xff"}) {
      std::optional<ProjectRow> p = Must(s.FindProject(name));
      EXPECT_EQ(p->wrappedKey, "wrapped-under-r1");
      EXPECT_EQ(p->rootKeyId, "r1");
    }
  };

  // A rewrap that fails is passed on as it is and changes nothing.
  Result<void> failed = s.RotateKeys([](const KeyRecord&, const std::vector<ProjectRow>& projects)
                                         -> Result<std::pair<KeyRecord, std::vector<RewrappedProject>>> {
    // The rewrap is handed both projects before it fails.
    EXPECT_EQ(projects.size(), 2u);
    return Fail("cannot unwrap project key");
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "cannot unwrap project key");
  unchanged();

  // So does a rewrap that leaves a project out, names one twice or names one that does not exist.
  const std::vector<std::vector<RewrappedProject>> wrong = {
      {{"p", "new"}},
      {{"p", "new"}, {"p", "new"}},
      {{"p", "new"}, {"\xff", "new"}, {"ghost", "new"}},
  };
  // The rewrap succeeds, but its list does not name exactly the stored projects, once each; the
  // storage must refuse it and leave everything as it was.
  for (const auto& rewrapped : wrong) {
    EXPECT_FALSE(s.RotateKeys([&](const KeyRecord&, const std::vector<ProjectRow>&)
                                  -> Result<std::pair<KeyRecord, std::vector<RewrappedProject>>> {
                    return std::pair{next, rewrapped};
                  }).has_value());
    unchanged();
  }

  Must(s.RotateKeys(rewrapAll));
  std::optional<KeyRecord> keys = Must(s.LoadKeys());
  EXPECT_EQ(keys->rootKeyId, "r2");
  EXPECT_EQ(keys->keyCheck, "check-r2");
  EXPECT_EQ(keys->wrappedMacKey, "mac-r2");
  for (std::string name : {"p", "\xff"}) {
    std::optional<ProjectRow> p = Must(s.FindProject(name));
    EXPECT_EQ(p->wrappedKey, "wrapped-under-r2");
    EXPECT_EQ(p->rootKeyId, "r2");
    // Rotation rewrites only the wrapped key and its root key id; created stays 1000.
    EXPECT_EQ(p->created, 1000);
  }
}

// Setup keys and devices come back oldest first by created, with ties broken by id byte by byte,
// and only for the project asked.
TEST_P(StorageCases, OperatorListingsAreOldestFirstWithinOneProject) {
  Storage& s = *storage_;
  ASSERT_TRUE(Must(s.CreateProject(Project("p"), Key("admin", "p"))));
  ASSERT_TRUE(Must(s.CreateProject(Project("q"), Key("q-admin", "q"))));
  // Created out of order, two at the same moment (ordered by id then, byte by byte).
  const struct {
    std::string id;
    Millis created;
  } made[] = {{"late", 9000}, {"b-tie", 5000}, {"a-tie", 5000}, {"\xff-early", 3000}};
  for (const auto& m : made) {
    SetupKeyRow key = Key("key-" + m.id, "p", "readonly");
    key.created = m.created;
    Must(s.AddSetupKey(key));
    DeviceRow device = Device("dev-" + m.id, "p", key.id);
    device.created = m.created;
    // Twelve bytes including an escape sequence and a trailing zero; storage must return the name
    // exactly as given.
    device.name = std::string("odd\x1b[2Jname\0", 12);
    ASSERT_EQ(Must(s.AddDevice(device, kNoLimit)), Admission::kAdded);
  }
  // Changes lastUsed only; the list must still be ordered by created, so key-late stays last.
  Must(s.TouchSetupKey("key-late", 9500));
  ASSERT_EQ(Must(s.AddDevice(Device("dev-of-q", "q"), kNoLimit)), Admission::kAdded);

  // The admin key was created at 1000, before 3000, so it leads; then 0xff-early (3000), the two
  // 5000 ties as a then b, and late (9000).
  EXPECT_THAT(Ids(Must(s.ListSetupKeys("p"))),
              ElementsAre("admin", "key-\xff-early", "key-a-tie", "key-b-tie", "key-late"));
  EXPECT_THAT(Ids(Must(s.ListDevices("p"))),
              ElementsAre("dev-\xff-early", "dev-a-tie", "dev-b-tie", "dev-late"));
  // Rows come back whole.
  const std::vector<SetupKeyRow> keys = Must(s.ListSetupKeys("p"));
  EXPECT_EQ(keys.back().role, "readonly");
  EXPECT_EQ(keys.back().hash, "hash");
  EXPECT_EQ(keys.back().created, 9000);
  EXPECT_EQ(keys.back().lastUsed, 9500);
  const DeviceRow first = Must(s.ListDevices("p")).front();
  EXPECT_EQ(first.project, "p");
  EXPECT_EQ(first.role, "readonly");
  EXPECT_EQ(first.name, std::string("odd\x1b[2Jname\0", 12));
  EXPECT_EQ(first.refreshHash, "refresh-hash");
  EXPECT_EQ(first.lastUsed, 0);
  EXPECT_EQ(first.setupKeyId, "key-\xff-early");

  EXPECT_THAT(Ids(Must(s.ListDevices("q"))), ElementsAre("dev-of-q"));
  EXPECT_THAT(Ids(Must(s.ListSetupKeys("q"))), ElementsAre("q-admin"));
  EXPECT_TRUE(Must(s.ListDevices("none")).empty());
  EXPECT_TRUE(Must(s.ListSetupKeys("none")).empty());
  EXPECT_TRUE(Must(s.ListDevices("P")).empty()) << "names are bytes";
}

// Devices are known by the key that enrolled them: the key goes alone, or takes exactly those.
TEST_P(StorageCases, ASetupKeyIsRemovedWithItsDevicesOnlyWhenAsked) {
  // Devices remember the setup key that enrolled them; removing that key may remove exactly those
  // devices.
  Storage& s = *storage_;
  ASSERT_TRUE(Must(s.CreateProject(Project("p"), Key("admin", "p"))));
  ASSERT_TRUE(Must(s.CreateProject(Project("q"), Key("q-admin", "q"))));
  Must(s.AddSetupKey(Key("leaked", "p", "readonly")));
  Must(s.AddSetupKey(Key("spare", "p", "readonly")));
  const struct {
    std::string id, project, key;
  } enrolled[] = {{"\xff-by-leaked", "p", "leaked"},
                  {"a-by-leaked", "p", "leaked"},
                  {"by-spare", "p", "spare"},
                  {"by-admin", "p", "admin"},
                  {"before-ids-were-kept", "p", ""},
                  {"of-q", "q", "q-admin"}};
  for (const auto& e : enrolled) {
    ASSERT_EQ(Must(s.AddDevice(Device(e.id, e.project, e.key), kNoLimit)), Admission::kAdded);
  }
  // The device count taken here shows that the lookups of absent keys below remove nothing.
  const StorageCounts before = Must(s.Count());

  EXPECT_EQ(Must(s.RemoveSetupKey("never-was", true)), std::nullopt);
  // Devices with an empty setupKeyId are not matched, because no setup key has the empty id.
  EXPECT_EQ(Must(s.RemoveSetupKey("", true)), std::nullopt) << "no key has the empty id";
  EXPECT_EQ(Must(s.Count()).devices, before.devices);

  // Removing without withDevices reports an empty list, and by-spare is left in place.
  EXPECT_THAT(Must(s.RemoveSetupKey("spare", false)), ::testing::Optional(ElementsAre()));
  EXPECT_TRUE(Must(s.FindDevice("by-spare"))) << "its device stays unless asked";
  EXPECT_EQ(Must(s.RemoveSetupKey("spare", true)), std::nullopt) << "the key is gone already";
  EXPECT_TRUE(Must(s.FindDevice("by-spare")));

  // Removed ids come back sorted by byte: "a" (0x61) before 0xff; by-spare, by-admin,
  // before-ids-were-kept and q's device stay.
  EXPECT_THAT(Must(s.RemoveSetupKey("leaked", true)),
              ::testing::Optional(ElementsAre("a-by-leaked", "\xff-by-leaked")));
  EXPECT_EQ(Must(s.FindSetupKey("leaked")), std::nullopt);
  EXPECT_THAT(Ids(Must(s.ListSetupKeys("p"))), ElementsAre("admin"));
  EXPECT_THAT(Ids(Must(s.ListDevices("p"))),
              UnorderedElementsAre("by-spare", "by-admin", "before-ids-were-kept"));
  EXPECT_THAT(Ids(Must(s.ListDevices("q"))), ElementsAre("of-q"));
  EXPECT_EQ(Must(s.ReadSecret("a-by-leaked", "p", "x")).device, std::nullopt);
}

// A key that is gone, however it went, enrolls nothing, and says so before anything else: its
// holder learns neither whether the project is full nor whether it still exists.
TEST_P(StorageCases, AnEnrollmentByARemovedKeyAddsNoDevice) {
  // A key can disappear by removal, admin replacement or its project's deletion; each way must
  // lead to kKeyRevoked.
  Storage& s = *storage_;
  ASSERT_TRUE(Must(s.CreateProject(Project("p"), Key("p-admin", "p"))));
  ASSERT_TRUE(Must(s.CreateProject(Project("gone"), Key("gone-admin", "gone"))));
  Must(s.AddSetupKey(Key("leaked", "p", "readonly")));
  ASSERT_EQ(Must(s.AddDevice(Device("taken", "p", "leaked"), kNoLimit)), Admission::kAdded);
  // The optional holding an empty id list is true, so this asserts the key existed.
  ASSERT_TRUE(Must(s.RemoveSetupKey("leaked", /*withDevices=*/false)));
  // Replaces p-admin with p-admin-2, so p-admin becomes a gone key too.
  Must(s.ReplaceAdminKeys("p", Key("p-admin-2", "p")));
  ASSERT_TRUE(Must(s.DeleteProject("gone")));

  const struct {
    const char* what;
    DeviceRow device;
    std::int64_t limit;
  } cases[] = {
      {"revoked", Device("d1", "p", "leaked"), kNoLimit},
      {"revoked, in a full project", Device("d2", "p", "leaked"), 1},
      {"revoked, with a taken id", Device("taken", "p", "leaked"), kNoLimit},
      {"replaced", Device("d3", "p", "p-admin"), kNoLimit},
      {"gone with its project", Device("d4", "gone", "gone-admin"), kNoLimit},
  };
  // Each case also has a full project (limit 1 with "taken" present), a taken id or a deleted
  // project, and still kKeyRevoked must win over all of these.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Must(s.AddDevice(c.device, c.limit)), Admission::kKeyRevoked);
  }
  // Only the device enrolled before revocation exists, so no revoked case inserted anything.
  EXPECT_THAT(Ids(Must(s.ListDevices("p"))), ElementsAre("taken"));
  EXPECT_EQ(Must(s.Count()).devices, 1);

  // The key that is there is told that the project is full, and enrolls once there is room.
  EXPECT_EQ(Must(s.AddDevice(Device("d5", "p", "p-admin-2"), 1)), Admission::kProjectFull);
  // Same device with the key that still exists: with limit 1 it is full because of "taken"; with
  // limit 2 it gets added.
  EXPECT_EQ(Must(s.AddDevice(Device("d5", "p", "p-admin-2"), 2)), Admission::kAdded);
}

// Checks ListProjects order and counts per project, and Count across the whole storage.
TEST_P(StorageCases, ProjectsAreListedInByteOrderWithTheirCounts) {
  Storage& s = *storage_;
  EXPECT_TRUE(Must(s.ListProjects()).empty());
  EXPECT_EQ(Must(s.Count()).projects, 0);

  // Created out of order; each holds a different number of each kind of row.
  const struct {
    std::string name;
    int secrets, devices, extraKeys;
  } made[] = {{"b", 3, 1, 0},
              {"\xff", 0, 0, 2},
              {"a", 1, 2, 1},
              {std::string("a\0", 2), 0, 0, 0},
              {"A", 2, 0, 0}};
  Millis created = 100;
  // created runs 100, 101, ... in the order of `made`, which is not byte order, so sorting by
  // created instead of name would fail the next check.
  for (const auto& m : made) {
    ProjectRow project = Project(m.name);
    project.created = created++;
    ASSERT_TRUE(Must(s.CreateProject(project, Key("admin-" + m.name, m.name))));
    for (int i = 0; i < m.secrets; ++i) {
      Must(s.PutSecret(Secret(m.name, fmt::format("S{}", i), "v", 1), kNoLimit));
    }
    for (int i = 0; i < m.devices; ++i) {
      ASSERT_EQ(Must(s.AddDevice(Device(fmt::format("{}-d{}", m.name, i), m.name), kNoLimit)),
                Admission::kAdded);
    }
    for (int i = 0; i < m.extraKeys; ++i) {
      Must(s.AddSetupKey(Key(fmt::format("{}-k{}", m.name, i), m.name, "readonly")));
    }
  }

  const std::vector<ProjectSummary> listed = Must(s.ListProjects());
  std::vector<std::string> names;
  for (const ProjectSummary& p : listed) names.push_back(p.name);
  // Byte order: "A" (0x41) < "a" (0x61) < "a\0" (longer with the same prefix) < "b" < "\xff".
  EXPECT_THAT(names, ElementsAre("A", "a", std::string("a\0", 2), "b", "\xff"));
  for (const auto& m : made) {
    SCOPED_TRACE(testing::PrintToString(m.name));
    auto summary = std::ranges::find(listed, m.name, &ProjectSummary::name);
    ASSERT_NE(summary, listed.end());
    // The offset of m in `made` gives the creation time it was given in the loop above.
    EXPECT_EQ(summary->created, 100 + (&m - made));
    EXPECT_EQ(summary->secrets, m.secrets);
    EXPECT_EQ(summary->devices, m.devices);
    EXPECT_EQ(summary->setupKeys, 1 + m.extraKeys);
  }

  // Totals: secrets 3+0+1+0+2=6, devices 1+0+2+0+0=3, setup keys 5 admin keys plus 0+2+1+0+0
  // extras = 8.
  const StorageCounts counts = Must(s.Count());
  EXPECT_EQ(counts.projects, 5);
  EXPECT_EQ(counts.secrets, 6);
  EXPECT_EQ(counts.devices, 3);
  EXPECT_EQ(counts.setupKeys, 8);
}

// Deleting a project removes its secrets, devices and setup keys, reports what it held, and leaves
// the name free for a new project.
TEST_P(StorageCases, DeletingAProjectRemovesAllOfItAndFreesTheName) {
  Storage& s = *storage_;
  ASSERT_TRUE(Must(s.CreateProject(Project("p"), Key("p-admin", "p"))));
  ASSERT_TRUE(Must(s.CreateProject(Project("q"), Key("q-admin", "q"))));
  for (std::string project : {"p", "q"}) {
    Must(s.AddSetupKey(Key(project + "-ro", project, "readonly")));
    for (std::string name : {"A", "B", "C"}) {
      Must(s.PutSecret(Secret(project, name, "sealed-" + project, 1), kNoLimit));
    }
    for (std::string id : {"d1", "d2"}) {
      ASSERT_EQ(Must(s.AddDevice(Device(project + "-" + id, project), kNoLimit)),
                Admission::kAdded);
    }
  }
  Must(s.DeleteSecret("p", "C"));

  // p holds A and B (C was deleted), devices p-d1 and p-d2, and keys p-admin and p-ro, so the
  // summary is 2, 2, 2.
  std::optional<ProjectSummary> removed = Must(s.DeleteProject("p"));
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->name, "p");
  EXPECT_EQ(removed->created, 1000);
  EXPECT_EQ(removed->secrets, 2);
  EXPECT_EQ(removed->devices, 2);
  EXPECT_EQ(removed->setupKeys, 2);

  // Nothing of it is left to find, by any way in.
  EXPECT_EQ(Must(s.FindProject("p")), std::nullopt);
  EXPECT_TRUE(Must(s.ListSecrets("p")).empty());
  EXPECT_TRUE(Must(s.ListDevices("p")).empty());
  EXPECT_TRUE(Must(s.ListSetupKeys("p")).empty());
  for (std::string id : {"p-admin", "p-ro"}) EXPECT_EQ(Must(s.FindSetupKey(id)), std::nullopt);
  for (std::string id : {"p-d1", "p-d2"}) EXPECT_EQ(Must(s.FindDevice(id)), std::nullopt);
  // Even the device's own row is gone, so all three parts of the read are absent.
  DeviceSecretRead read = Must(s.ReadSecret("p-d1", "p", "A"));
  EXPECT_FALSE(read.device || read.project || read.secret);
  // As for a project that never was: rows for it are refused.
  EXPECT_FALSE(s.AddDevice(Device("p-d3", "p"), kNoLimit).has_value());
  EXPECT_FALSE(s.PutSecret(Secret("p", "A", "v", 2), kNoLimit).has_value());
  EXPECT_FALSE(s.AddSetupKey(Key("p-ro2", "p", "readonly")).has_value());

  // The other project is untouched.
  EXPECT_THAT(Names(Must(s.ListSecrets("q"))), ElementsAre("A", "B", "C"));
  EXPECT_THAT(Ids(Must(s.ListDevices("q"))), UnorderedElementsAre("q-d1", "q-d2"));
  EXPECT_THAT(Ids(Must(s.ListSetupKeys("q"))), UnorderedElementsAre("q-admin", "q-ro"));
  const StorageCounts counts = Must(s.Count());
  EXPECT_EQ(counts.projects, 1);
  EXPECT_EQ(counts.secrets, 3);
  EXPECT_EQ(counts.devices, 2);
  EXPECT_EQ(counts.setupKeys, 2);

  // A second delete, or one of a name never used, answers none and changes nothing.
  EXPECT_EQ(Must(s.DeleteProject("p")), std::nullopt);
  EXPECT_EQ(Must(s.DeleteProject("never-was")), std::nullopt);
  EXPECT_EQ(Must(s.Count()).projects, 1);

  // The name is made afresh, with a key of its own and none of what it held.
  ProjectRow again = Project("p");
  again.wrappedKey = "another-key";
  again.created = 5000;
  // The admin key id p-admin can be used again because the delete removed the old one.
  ASSERT_TRUE(Must(s.CreateProject(again, Key("p-admin", "p"))));
  EXPECT_EQ(Must(s.FindProject("p"))->wrappedKey, "another-key");
  EXPECT_TRUE(Must(s.ListSecrets("p")).empty());
  EXPECT_EQ(Must(s.ReadSecret("", "p", "A")).secret, std::nullopt);
  EXPECT_EQ(Must(s.AddDevice(Device("p-d1", "p"), kNoLimit)), Admission::kAdded);
  EXPECT_TRUE(Must(s.PutSecret(Secret("p", "A", "new", 6), kNoLimit)));
  EXPECT_EQ(Must(s.ReadSecret("p-d1", "p", "A")).secret->sealed, "new");
}

// AddDevice counts only the named project's devices against maxDevices.
TEST_P(StorageCases, TheDeviceLimitCountsOnlyItsOwnProject) {
  Storage& s = *storage_;
  ASSERT_TRUE(Must(s.CreateProject(Project("p"), Key("k", "p"))));
  ASSERT_TRUE(Must(s.CreateProject(Project("q"), Key("kq", "q"))));
  // A limit of 0 turns away even the first device.
  EXPECT_EQ(Must(s.AddDevice(Device("none-allowed", "p"), 0)), Admission::kProjectFull);
  EXPECT_EQ(Must(s.AddDevice(Device("d1", "p"), 2)), Admission::kAdded);
  EXPECT_EQ(Must(s.AddDevice(Device("d2", "p", "k"), 2)), Admission::kAdded);
  // p holds d1 and d2 with limit 2, so d3 is turned away and not stored, as the next line checks.
  EXPECT_EQ(Must(s.AddDevice(Device("d3", "p", "k"), 2)), Admission::kProjectFull);
  EXPECT_EQ(Must(s.FindDevice("d3")), std::nullopt);
  EXPECT_EQ(Must(s.AddDevice(Device("q1", "q"), 1)), Admission::kAdded)
      << "p's devices do not count for q";
  EXPECT_EQ(Must(s.AddDevice(Device("q2", "q"), 1)), Admission::kProjectFull);

  // A removed device makes room; a removed idle one too.
  EXPECT_TRUE(Must(s.RemoveDevice("d1")));
  // Removing d1 brings p down to one device, so d3 fits under 2.
  EXPECT_EQ(Must(s.AddDevice(Device("d3", "p"), 2)), Admission::kAdded);
  EXPECT_THAT(Ids(Must(s.ListDevices("p"))), UnorderedElementsAre("d2", "d3"));
  // With room, a taken id or a missing project is still a failure.
  EXPECT_FALSE(s.AddDevice(Device("d2", "p"), 3).has_value());
  EXPECT_FALSE(s.AddDevice(Device("d9", "nope"), 3).has_value());
  EXPECT_THAT(Ids(Must(s.ListDevices("p"))), UnorderedElementsAre("d2", "d3"));
}

// A limit refuses only new names; replacing an existing name is always allowed.
TEST_P(StorageCases, TheSecretLimitRefusesNewNamesButNotReplacements) {
  Storage& s = *storage_;
  ASSERT_TRUE(Must(s.CreateProject(Project("p"), Key("k", "p"))));
  ASSERT_TRUE(Must(s.CreateProject(Project("q"), Key("kq", "q"))));
  EXPECT_TRUE(Must(s.PutSecret(Secret("p", "A", "a1", 1), 2)));
  EXPECT_TRUE(Must(s.PutSecret(Secret("p", "B", "b1", 2), 2)));
  // p holds A and B with limit 2, so a new name C returns false and is not stored.
  EXPECT_FALSE(Must(s.PutSecret(Secret("p", "C", "c1", 3), 2)));
  EXPECT_EQ(Must(s.ReadSecret("", "p", "C")).secret, std::nullopt);

  EXPECT_TRUE(Must(s.PutSecret(Secret("p", "A", "a2", 4), 2))) << "a replacement adds nothing";
  EXPECT_EQ(Must(s.ReadSecret("", "p", "A")).secret->sealed, "a2");
  // A replacement is allowed even when the project already holds more than the limit (2 secrets,
  // limit 1).
  EXPECT_TRUE(Must(s.PutSecret(Secret("p", "A", "a3", 5), 1))) << "even over a lowered limit";
  EXPECT_EQ(Must(s.ReadSecret("", "p", "A")).secret->sealed, "a3");
  EXPECT_TRUE(Must(s.PutSecret(Secret("q", "C", "c1", 3), 1))) << "p's secrets do not count for q";

  ASSERT_TRUE(Must(s.DeleteSecret("p", "B")));
  // Deleting B frees a place, so C fits under 2.
  EXPECT_TRUE(Must(s.PutSecret(Secret("p", "C", "c1", 6), 2)));
  EXPECT_THAT(Names(Must(s.ListSecrets("p"))), ElementsAre("A", "C"));
}

// Enrollments and new secrets from many threads at once end exactly at the limit.
TEST_P(StorageCases, LimitsHoldUnderConcurrentWriters) {
  // 6 threads each try 10 devices and 10 secrets against a limit of 25, 60 tries of each kind in
  // all.
  Storage& s = *storage_;
  ASSERT_TRUE(Must(s.CreateProject(Project("p"), Key("k", "p"))));
  constexpr int kThreads = 6, kEach = 10;
  constexpr std::int64_t kLimit = 25;
  std::atomic<int> devicesAdded{0}, secretsAdded{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Devices are enrolled by admin key k, so each result must be kAdded or kProjectFull; a
        // failure would raise `failures`.
        Result<Admission> device =
            s.AddDevice(Device(fmt::format("d{}-{}", t, i), "p", "k"), kLimit);
        Result<bool> secret = s.PutSecret(Secret("p", fmt::format("s{}-{}", t, i), "v", i), kLimit);
        if (!device || !secret) ++failures;
        if (device && *device == Admission::kAdded) ++devicesAdded;
        if (secret && *secret) ++secretsAdded;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  // Exactly 25 of the 60 tries may succeed for each kind; one more would mean two writers counted
  // before either inserted.
  EXPECT_EQ(devicesAdded, kLimit);
  EXPECT_EQ(secretsAdded, kLimit);
  EXPECT_EQ(Must(s.ListDevices("p")).size(), std::size_t{kLimit});
  EXPECT_EQ(Must(s.ListSecrets("p")).size(), std::size_t{kLimit});
}

// Idle removal compares LastActivity with the cutoff strictly, across every project.
TEST_P(StorageCases, IdleDevicesAreRemovedByTheirLastActivity) {
  Storage& s = *storage_;
  ASSERT_TRUE(Must(s.CreateProject(Project("p"), Key("kp", "p"))));
  ASSERT_TRUE(Must(s.CreateProject(Project("q"), Key("kq", "q"))));
  // Rows with lastUsed 0 are judged by created and the others by lastUsed; activity at exactly
  // 5000 stays, 4999 goes.
  constexpr Millis kCutoff = 5000;
  const struct Case {
    std::string id, project;
    Millis created, lastUsed;
    bool removed;
  } cases[] = {
      {"never-used-before", "p", 4999, 0, true},
      {"never-used-at", "p", 5000, 0, false},
      {"never-used-after", "q", 7000, 0, false},
      {"used-before", "q", 1000, 4999, true},
      {"used-at", "p", 1000, 5000, false},
      {"used-after", "p", 1000, 9000, false},
  };
  for (const Case& c : cases) {
    // Enrolled by the project's own admin key, kp or kq, which the rows removed later must still
    // carry.
    DeviceRow device = Device(c.id, c.project, "k" + c.project);
    device.created = c.created;
    ASSERT_EQ(Must(s.AddDevice(device, kNoLimit)), Admission::kAdded);
    // Touching is the only way to set lastUsed, so rows with 0 are left never used.
    if (c.lastUsed != 0) Must(s.TouchDevice(c.id, c.lastUsed));
  }

  // The return comes in no fixed order, so it is compared without order.
  std::vector<DeviceRow> removed = Must(s.RemoveDevicesIdleSince(kCutoff));
  EXPECT_THAT(Ids(removed), UnorderedElementsAre("never-used-before", "used-before"));
  for (const DeviceRow& row : removed) {
    EXPECT_EQ(row.project, row.id == "used-before" ? "q" : "p") << "rows come back whole";
    EXPECT_EQ(row.role, "readonly");
    EXPECT_EQ(row.setupKeyId, "k" + row.project);
  }
  for (const Case& c : cases) {
    EXPECT_EQ(Must(s.FindDevice(c.id)).has_value(), !c.removed) << c.id;
  }
  // Another sweep with the same cutoff finds nothing, so the first sweep removed each row once.
  EXPECT_TRUE(Must(s.RemoveDevicesIdleSince(kCutoff)).empty()) << "nothing left to remove";
}

// Writers and readers at once, as the service's threads call: every write lands, and a reader
// never sees a torn row.
TEST_P(StorageCases, ConcurrentWritersAndReaders) {
  // Readers run until the writers finish; any failed call, or a value for w0-0 other than the one
  // written, counts as a failure.
  Storage& s = *storage_;
  ASSERT_TRUE(Must(s.CreateProject(Project("p"), Key("k", "p"))));
  constexpr int kWriters = 4, kPerWriter = 40;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  // Three readers list and read a name that writer 0 writes first; until then the secret is
  // absent, which is allowed.
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (writing) {
        Result<std::vector<SecretListing>> listing = s.ListSecrets("p");
        Result<DeviceSecretRead> read = s.ReadSecret("d", "p", "w0-0");
        if (!listing || !read) ++failures;
        // Only one value is ever written under w0-0, so any other value there means a row was read
        // while partly written.
        if (read && read->secret && read->secret->sealed != "value-w0-0") ++failures;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        std::string name = fmt::format("w{}-{}", w, i);
        if (!s.PutSecret(Secret("p", name, fmt::format("value-{}", name), i), kNoLimit)) ++failures;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  // Set only after every writer has joined, so readers overlap the whole writing phase.
  writing = false;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures, 0);
  // 4 writers of 40 distinct names each with no limit: all 160 secrets must be listed.
  EXPECT_EQ(Must(s.ListSecrets("p")).size(), std::size_t{kWriters * kPerWriter});
}

}  // namespace tessra::server::storage
