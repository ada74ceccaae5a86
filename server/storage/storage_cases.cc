#include "server/storage/storage_cases.h"

#include <fmt/core.h>
#include <gmock/gmock.h>

#include <atomic>
#include <string_view>
#include <thread>
#include <vector>

namespace tessra::server::storage {
namespace {

using ::testing::ElementsAre;
using ::testing::Field;

ProjectRow Project(std::string name) {
  return {.name = std::move(name), .wrappedKey = "wrapped-under-r1", .rootKeyId = "r1",
          .created = 1000};
}

SetupKeyRow Key(std::string id, std::string project, std::string role = "admin") {
  return {.id = std::move(id), .project = std::move(project), .role = std::move(role),
          .hash = "hash", .created = 1000};
}

DeviceRow Device(std::string id, std::string project) {
  return {.id = std::move(id), .project = std::move(project), .role = "readonly",
          .name = "laptop", .refreshHash = "refresh-hash", .created = 2000};
}

SecretRow Secret(std::string project, std::string name, std::string sealed, Millis updated) {
  return {.project = std::move(project), .name = std::move(name), .sealed = std::move(sealed),
          .updated = updated};
}

const KeyRecord kKeys{.rootKeyId = "r1", .keyCheck = "check-r1", .wrappedMacKey = "mac-r1"};

std::vector<std::string> Names(const std::vector<SecretListing>& listing) {
  std::vector<std::string> names;
  for (const SecretListing& entry : listing) names.push_back(entry.name);
  return names;
}

}  // namespace

std::string BackendName(const ::testing::TestParamInfo<Backend>& info) { return info.param.name; }

void StorageCases::SetUp() { storage_ = GetParam().make(); }

TEST_P(StorageCases, ProjectsAreCreatedOnceWithTheirFirstAdminKey) {
  Storage& s = *storage_;
  EXPECT_EQ(Must(s.FindProject("p")), std::nullopt);
  EXPECT_TRUE(Must(s.CreateProject(Project("p"), Key("k1", "p"))));

  // A second creation of the name changes nothing, its admin key included.
  ProjectRow other = Project("p");
  other.wrappedKey = "another";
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
  EXPECT_EQ(Must(s.FindProject(std::string_view("p\0", 2))), std::nullopt);
}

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
  Must(s.TouchSetupKey("no-such-key", 5000));  // nothing to touch is not a failure
  EXPECT_EQ(Must(s.FindSetupKey("no-such-key")), std::nullopt);

  // A key of a project that does not exist, or a second key with a taken id, is refused and
  // leaves what is stored as it was.
  EXPECT_FALSE(s.AddSetupKey(Key("orphan", "nope")).has_value());
  EXPECT_EQ(Must(s.FindSetupKey("orphan")), std::nullopt);
  EXPECT_FALSE(s.AddSetupKey(Key("ro1", "p", "writeonly")).has_value());
  EXPECT_EQ(Must(s.FindSetupKey("ro1"))->role, "readonly");
}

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
  EXPECT_TRUE(Must(s.FindSetupKey("a3")));
  EXPECT_EQ(Must(s.FindSetupKey("qa"))->project, "q");
}

TEST_P(StorageCases, DevicesComeAndGo) {
  Storage& s = *storage_;
  ASSERT_TRUE(Must(s.CreateProject(Project("p"), Key("k", "p"))));
  Must(s.PutSecret(Secret("p", "DB", "sealed", 10)));
  Must(s.AddDevice(Device("d1", "p")));

  std::optional<DeviceRow> device = Must(s.FindDevice("d1"));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->project, "p");
  EXPECT_EQ(device->role, "readonly");
  EXPECT_EQ(device->name, "laptop");
  EXPECT_EQ(device->refreshHash, "refresh-hash");
  EXPECT_EQ(device->created, 2000);
  EXPECT_EQ(device->lastUsed, 0);
  Must(s.TouchDevice("d1", 7000));
  Must(s.TouchDevice("gone", 7000));
  EXPECT_EQ(Must(s.FindDevice("d1"))->lastUsed, 7000);

  EXPECT_FALSE(s.AddDevice(Device("d1", "p")).has_value());
  EXPECT_FALSE(s.AddDevice(Device("d2", "nope")).has_value());
  EXPECT_EQ(Must(s.FindDevice("d2")), std::nullopt);

  EXPECT_TRUE(Must(s.ReadSecret("d1", "p", "DB")).device);
  EXPECT_TRUE(Must(s.RemoveDevice("d1")));
  EXPECT_FALSE(Must(s.RemoveDevice("d1")));
  EXPECT_EQ(Must(s.FindDevice("d1")), std::nullopt);
  // The next read on behalf of the removed device sees it gone, the rest still there.
  DeviceSecretRead read = Must(s.ReadSecret("d1", "p", "DB"));
  EXPECT_EQ(read.device, std::nullopt);
  EXPECT_TRUE(read.project);
  EXPECT_TRUE(read.secret);
}

TEST_P(StorageCases, ReadSecretFetchesDeviceProjectAndSecretIndependently) {
  Storage& s = *storage_;
  ASSERT_TRUE(Must(s.CreateProject(Project("p"), Key("k", "p"))));
  ASSERT_TRUE(Must(s.CreateProject(Project("q"), Key("kq", "q"))));
  Must(s.AddDevice(Device("d", "p")));
  Must(s.PutSecret(Secret("p", "DB", std::string("n\0ce+ct\xff", 8), 42)));

  DeviceSecretRead all = Must(s.ReadSecret("d", "p", "DB"));
  ASSERT_TRUE(all.device && all.project && all.secret);
  EXPECT_EQ(all.device->id, "d");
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
}

TEST_P(StorageCases, SecretsAreBytesListedInByteOrder) {
  Storage& s = *storage_;
  ASSERT_TRUE(Must(s.CreateProject(Project("p"), Key("k", "p"))));
  ASSERT_TRUE(Must(s.CreateProject(Project("q"), Key("kq", "q"))));
  const std::string names[] = {
      "z", "\xff", std::string("a\0b", 3), "a/b", "/", std::string(1, '\0'), "\xc3\xa9t\xc3\xa9",
      "A", "a", "\xf0\x9f\x94\x91"};
  Millis when = 100;
  for (const std::string& name : names) Must(s.PutSecret(Secret("p", name, fmt::format("v-{}", name), when++)));
  Must(s.PutSecret(Secret("q", "only-in-q", "v", 1)));

  EXPECT_THAT(Names(Must(s.ListSecrets("p"))),
              ElementsAre(std::string(1, '\0'), "/", "A", "a", std::string("a\0b", 3), "a/b", "z",
                          "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x94\x91", "\xff"));
  for (const std::string& name : names) {
    std::optional<SecretRow> got = Must(s.ReadSecret("", "p", name)).secret;
    ASSERT_TRUE(got);
    EXPECT_EQ(got->sealed, fmt::format("v-{}", name));
  }
  EXPECT_TRUE(Must(s.ListSecrets("none")).empty());

  // Replacing keeps one entry with the new value and time.
  Must(s.PutSecret(Secret("p", "a/b", "replaced", 999)));
  std::vector<SecretListing> listing = Must(s.ListSecrets("p"));
  EXPECT_EQ(listing.size(), std::size(names));
  EXPECT_THAT(listing, ::testing::Contains(::testing::AllOf(Field(&SecretListing::name, "a/b"),
                                                            Field(&SecretListing::updated, 999))));
  EXPECT_EQ(Must(s.ReadSecret("", "p", "a/b")).secret->sealed, "replaced");

  EXPECT_TRUE(Must(s.DeleteSecret("p", std::string(1, '\0'))));
  EXPECT_FALSE(Must(s.DeleteSecret("p", std::string(1, '\0'))));
  EXPECT_FALSE(Must(s.DeleteSecret("p", "only-in-q")));
  EXPECT_FALSE(Must(s.DeleteSecret("none", "a")));
  EXPECT_EQ(Must(s.ListSecrets("p")).front().name, "/");
  EXPECT_EQ(Must(s.ListSecrets("q")).size(), 1u);

  // A secret of a project that does not exist is refused.
  EXPECT_FALSE(s.PutSecret(Secret("none", "a", "v", 1)).has_value());
}

TEST_P(StorageCases, KeyRecordIsInitialisedOnce) {
  Storage& s = *storage_;
  Must(s.Ping());
  EXPECT_EQ(Must(s.LoadKeys()), std::nullopt);
  EXPECT_TRUE(Must(s.InitialiseKeys(kKeys)));
  EXPECT_FALSE(Must(s.InitialiseKeys({.rootKeyId = "r2", .keyCheck = "c", .wrappedMacKey = "m"})));
  std::optional<KeyRecord> keys = Must(s.LoadKeys());
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->rootKeyId, "r1");
  EXPECT_EQ(keys->keyCheck, "check-r1");
  EXPECT_EQ(keys->wrappedMacKey, "mac-r1");
}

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
  EXPECT_FALSE(s.RotateKeys(rewrapAll).has_value()) << "no key record yet";

  Must(s.InitialiseKeys(kKeys));
  ASSERT_TRUE(Must(s.CreateProject(Project("p"), Key("k", "p"))));
  ASSERT_TRUE(Must(s.CreateProject(Project("\xff"), Key("k2", "\xff"))));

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
    EXPECT_EQ(p->created, 1000);
  }
}

// Writers and readers at once, as the service's threads call: every write lands, and a reader
// never sees a torn row.
TEST_P(StorageCases, ConcurrentWritersAndReaders) {
  Storage& s = *storage_;
  ASSERT_TRUE(Must(s.CreateProject(Project("p"), Key("k", "p"))));
  constexpr int kWriters = 4, kPerWriter = 40;
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (writing) {
        Result<std::vector<SecretListing>> listing = s.ListSecrets("p");
        Result<DeviceSecretRead> read = s.ReadSecret("d", "p", "w0-0");
        if (!listing || !read) ++failures;
        if (read && read->secret && read->secret->sealed != "value-w0-0") ++failures;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        std::string name = fmt::format("w{}-{}", w, i);
        if (!s.PutSecret(Secret("p", name, fmt::format("value-{}", name), i))) ++failures;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  writing = false;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(Must(s.ListSecrets("p")).size(), std::size_t{kWriters * kPerWriter});
}

}  // namespace tessra::server::storage
