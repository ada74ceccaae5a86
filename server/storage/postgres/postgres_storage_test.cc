#include "server/storage/postgres/postgres_storage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "server/storage/postgres/conninfo.h"
#include "server/storage/postgres/migrate.h"
#include "server/storage/postgres/schema.h"
#include "server/storage/storage_cases.h"
#include "tests/support/postgres_cluster.h"

namespace tessra::server::storage::postgres {
namespace {

using namespace std::chrono_literals;
using tessra::test_support::PostgresCluster;

// One cluster for the cases that leave it running; each case gets a database of its own.
PostgresCluster& SharedCluster() {
  static std::unique_ptr<PostgresCluster> cluster = PostgresCluster::StartPrimary();
  return *cluster;
}

std::string FreshDatabase(PostgresCluster& cluster) {
  static std::atomic<int> counter = 0;
  std::string name = fmt::format("case{}", ++counter);
  cluster.Sql("CREATE DATABASE " + name, "postgres");
  return name;
}

std::unique_ptr<PostgresStorage> OpenOn(const std::string& conninfo,
                                        std::chrono::milliseconds deadline = 10s) {
  return Must(Open({.conninfo = conninfo, .connections = 4, .deadline = deadline}));
}

std::shared_ptr<Storage> FreshPostgres() {
  PostgresCluster& cluster = SharedCluster();
  return OpenOn(cluster.Conninfo(FreshDatabase(cluster)));
}

INSTANTIATE_TEST_SUITE_P(Backends, StorageCases,
                         ::testing::Values(Backend{"postgresql", FreshPostgres}), BackendName);

// A connection of the test's own, beside the backend's, for holding locks and transactions.
class RawConnection {
 public:
  explicit RawConnection(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
    if (PQstatus(conn_) != CONNECTION_OK) throw std::runtime_error(PQerrorMessage(conn_));
  }
  ~RawConnection() { PQfinish(conn_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void Exec(const std::string& sql) {
    PGresult* result = PQexec(conn_, sql.c_str());
    ExecStatusType status = PQresultStatus(result);
    std::string error = PQresultErrorMessage(result);
    PQclear(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      throw std::runtime_error(sql + ": " + error);
    }
  }

 private:
  PGconn* conn_;
};

const KeyRecord kKeysR1{.rootKeyId = "r1", .keyCheck = "check-r1", .wrappedMacKey = "mac-r1"};

ProjectRow Project(std::string name, std::string rootKeyId = "r1") {
  return {.name = std::move(name), .wrappedKey = "wrapped-under-" + rootKeyId,
          .rootKeyId = rootKeyId, .created = 1000};
}

SetupKeyRow AdminKey(std::string id, std::string project) {
  return {.id = std::move(id), .project = std::move(project), .role = "admin", .hash = "h"};
}

SecretRow Secret(std::string name, std::string sealed) {
  return {.project = "p", .name = std::move(name), .sealed = std::move(sealed), .updated = 1};
}

template <typename T>
std::string ErrorOf(const Result<T>& result) {
  return result ? "succeeded" : result.error().message();
}

// Waits until `check` holds, for at most `limit`.
template <typename Check>
bool Eventually(Check check, std::chrono::milliseconds limit = 15s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return check();
}

TEST(PostgresSchemaTest, NodesStartingAtOnceOnAnEmptyDatabaseMakeTheSchemaOnce) {
  PostgresCluster& cluster = SharedCluster();
  const std::string database = FreshDatabase(cluster);
  const std::string conninfo = cluster.Conninfo(database);
  constexpr int kNodes = 6;
  std::vector<std::future<Result<std::unique_ptr<PostgresStorage>>>> opening;
  for (int i = 0; i < kNodes; ++i) {
    opening.push_back(std::async(std::launch::async, [&] {
      return Open({.conninfo = conninfo, .connections = 2});
    }));
  }
  std::vector<std::unique_ptr<PostgresStorage>> nodes;
  for (auto& node : opening) {
    Result<std::unique_ptr<PostgresStorage>> opened = node.get();
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    nodes.push_back(std::move(*opened));
  }
  EXPECT_EQ(cluster.Sql("SELECT number FROM tessra_schema", database),
            std::to_string(SchemaSteps().size()));
  // What one node wrote, every node reads.
  ASSERT_TRUE(Must(nodes[0]->CreateProject(Project("p"), AdminKey("k", "p"))));
  for (auto& node : nodes) EXPECT_TRUE(Must(node->FindProject("p")));
}

TEST(PostgresSchemaTest, ADatabaseOfANewerVersionIsRefused) {
  PostgresCluster& cluster = SharedCluster();
  const std::string database = FreshDatabase(cluster);
  const std::string conninfo = cluster.Conninfo(database);
  std::unique_ptr<PostgresStorage> running = OpenOn(conninfo);
  cluster.Sql("UPDATE tessra_schema SET number = 7", database);

  const std::string refusal = fmt::format(
      "the PostgreSQL database {} on {} was made by a newer tessra-server (schema 7, this program "
      "knows up to 2)",
      database, cluster.socket_dir());
  Result<std::unique_ptr<PostgresStorage>> opened = Open({.conninfo = conninfo});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), refusal);
  EXPECT_EQ(cluster.Sql("SELECT number FROM tessra_schema", database), "7");
}

// Devices enrolled under the first schema come back known to no setup key.
TEST(PostgresSchemaTest, ADatabaseOfTheFirstSchemaIsBroughtUpToDateInPlace) {
  PostgresCluster& cluster = SharedCluster();
  const std::string database = FreshDatabase(cluster);
  const std::string conninfo = cluster.Conninfo(database);
  {
    std::unique_ptr<Connection> first =
        Must(Connection::Connect(Must(ParseConninfo(conninfo))));
    Must(Migrate(*first, SchemaSteps().first(1), database, Clock::now() + 10s));
  }
  cluster.Sql("INSERT INTO projects VALUES ('p', 'w', 'r1', 1); "
              "INSERT INTO devices VALUES ('old', 'p', 'readonly', 'n', 'h', 2, 3)",
              database);

  std::unique_ptr<PostgresStorage> storage = OpenOn(conninfo);
  EXPECT_EQ(cluster.Sql("SELECT number FROM tessra_schema", database), "2");
  const std::vector<DeviceRow> devices = Must(storage->ListDevices("p"));
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, "old");
  EXPECT_EQ(devices[0].lastUsed, 3);
  EXPECT_EQ(devices[0].setupKeyId, "");
  Must(storage->AddSetupKey(AdminKey("k", "p")));
  EXPECT_THAT(Must(storage->RemoveSetupKey("k", true)), ::testing::Optional(::testing::IsEmpty()));
  EXPECT_TRUE(Must(storage->FindDevice("old")));
}

TEST(PostgresSchemaTest, TablesOfAnotherProgramAreLeftAlone) {
  PostgresCluster& cluster = SharedCluster();
  const std::string database = FreshDatabase(cluster);
  cluster.Sql("CREATE TABLE projects (name text); INSERT INTO projects VALUES ('theirs')",
              database);
  Result<std::unique_ptr<PostgresStorage>> opened = Open({.conninfo = cluster.Conninfo(database)});
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(),
            fmt::format("the PostgreSQL database {} on {}: schema step 1: relation \"projects\" "
                        "already exists",
                        database, cluster.socket_dir()));
  EXPECT_EQ(cluster.Sql("SELECT name FROM projects", database), "theirs");
  EXPECT_EQ(cluster.Sql("SELECT to_regclass('tessra_schema') IS NULL", database), "t");
}

// Nodes sharing one database: one creation of a name wins, and one write of a secret wins whole.
TEST(PostgresNodesTest, ConcurrentNodesAgree) {
  PostgresCluster& cluster = SharedCluster();
  const std::string conninfo = cluster.Conninfo(FreshDatabase(cluster));
  constexpr int kNodes = 4;
  std::vector<std::unique_ptr<PostgresStorage>> nodes;
  for (int i = 0; i < kNodes; ++i) nodes.push_back(OpenOn(conninfo));

  for (int round = 0; round < 5; ++round) {
    const std::string name = fmt::format("p{}", round);
    std::vector<std::future<Result<bool>>> creating;
    for (int i = 0; i < kNodes; ++i) {
      creating.push_back(std::async(std::launch::async, [&, i] {
        return nodes[i]->CreateProject(Project(name),
                                       AdminKey(fmt::format("{}-k{}", name, i), name));
      }));
    }
    int created = 0;
    for (auto& outcome : creating) created += Must(outcome.get()) ? 1 : 0;
    EXPECT_EQ(created, 1) << name;
  }

  // Limits hold across nodes: concurrent enrollments and new secrets never take a project past
  // them.
  struct Limited {
    const char* what;
    std::function<Result<bool>(PostgresStorage&, int)> add;
  };
  const Limited limited[] = {
      {"devices",
       [](PostgresStorage& node, int i) -> Result<bool> {
         TRY_ASSIGN(Admission admitted,
                    node.AddDevice({.id = fmt::format("d{}", i), .project = "p1",
                                    .role = "readonly", .name = "n", .refreshHash = "h"},
                                   3));
         return admitted == Admission::kAdded;
       }},
      {"secrets",
       [](PostgresStorage& node, int i) {
         return node.PutSecret({.project = "p1", .name = fmt::format("S{}", i), .sealed = "v"}, 3);
       }},
  };
  for (const Limited& l : limited) {
    SCOPED_TRACE(l.what);
    std::vector<std::future<Result<bool>>> adding;
    for (int i = 0; i < 12; ++i) {
      adding.push_back(
          std::async(std::launch::async, [&, i] { return l.add(*nodes[i % kNodes], i); }));
    }
    int added = 0;
    for (auto& outcome : adding) added += Must(outcome.get()) ? 1 : 0;
    EXPECT_EQ(added, 3);
  }
  EXPECT_EQ(Must(nodes[0]->ListDevices("p1")).size(), 3u);
  EXPECT_EQ(Must(nodes[0]->ListSecrets("p1")).size(), 3u);

  const std::string values[] = {std::string(5000, 'a'), std::string(7000, 'b'),
                                std::string(3000, 'c'), std::string(9000, 'd')};
  std::vector<std::thread> writers;
  for (int i = 0; i < kNodes; ++i) {
    writers.emplace_back([&, i] {
      for (int n = 0; n < 20; ++n) {
        Must(nodes[i]->PutSecret(
            {.project = "p0", .name = "DB", .sealed = values[i], .updated = n}, kNoLimit));
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  std::string last = Must(nodes[0]->ReadSecret("", "p0", "DB")).secret->sealed;
  EXPECT_TRUE(last == values[0] || last == values[1] || last == values[2] || last == values[3]);
}

// An enrollment and the removal of its key with its devices, on two nodes, each held midway by
// a lock the test takes on the devices table: whichever reaches the key first, the other waits
// for it, and no device of the removed key is left.
TEST(PostgresNodesTest, NoDeviceOutlivesTheRemovalOfItsKey) {
  PostgresCluster& cluster = SharedCluster();
  const std::string database = FreshDatabase(cluster);
  const std::string conninfo = cluster.Conninfo(database);
  std::unique_ptr<PostgresStorage> enrolling = OpenOn(conninfo);
  std::unique_ptr<PostgresStorage> revoking = OpenOn(conninfo);
  ASSERT_TRUE(Must(enrolling->CreateProject(Project("p"), AdminKey("admin", "p"))));
  auto waitingOnLocks = [&](int count) {
    return Eventually([&] {
      return cluster.Sql("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                         "AND datname = '" + database + "'") == std::to_string(count);
    });
  };

  struct Case {
    std::string key;
    bool enrollmentFirst;
    Admission admission;
    std::vector<std::string> removed;
  };
  const Case cases[] = {
      // It gets in with the key, the removal waits for it and takes its device.
      {"enrolls-first", true, Admission::kAdded, {"enrolls-first-device"}},
      // The removal has taken the key: the enrollment waits, then finds no key.
      {"removed-first", false, Admission::kKeyRevoked, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Must(enrolling->AddSetupKey({.id = c.key, .project = "p", .role = "readonly", .hash = "h"}));
    const std::string device = c.key + "-device";
    // Each call stops at its first write to the devices table until the holder commits.
    RawConnection holder(conninfo);
    holder.Exec("BEGIN");
    holder.Exec("LOCK TABLE devices IN SHARE MODE");
    auto enroll = [&] {
      return std::async(std::launch::async, [&] {
        return enrolling->AddDevice(
            {.id = device, .project = "p", .role = "readonly", .setupKeyId = c.key}, kNoLimit);
      });
    };
    auto remove = [&] {
      return std::async(std::launch::async, [&] { return revoking->RemoveSetupKey(c.key, true); });
    };
    std::future<Result<Admission>> enrolled;
    std::future<Result<std::optional<std::vector<std::string>>>> removed;
    if (c.enrollmentFirst) {
      enrolled = enroll();
      ASSERT_TRUE(waitingOnLocks(1));
      removed = remove();
    } else {
      removed = remove();
      ASSERT_TRUE(waitingOnLocks(1));
      enrolled = enroll();
    }
    // The second waits for the first, on the key's row.
    ASSERT_TRUE(waitingOnLocks(2));
    holder.Exec("COMMIT");
    EXPECT_EQ(Must(enrolled.get()), c.admission);
    EXPECT_THAT(Must(removed.get()), ::testing::Optional(::testing::ElementsAreArray(c.removed)));
    EXPECT_EQ(Must(enrolling->FindDevice(device)), std::nullopt);
  }
}

// Many threads share the pool's few connections: every call is answered, and the database never
// sees more connections than the bound.
TEST(PostgresNodesTest, ThreadsShareABoundedPool) {
  PostgresCluster& cluster = SharedCluster();
  const std::string database = FreshDatabase(cluster);
  std::unique_ptr<PostgresStorage> storage =
      Must(Open({.conninfo = cluster.Conninfo(database), .connections = 2}));
  ASSERT_TRUE(Must(storage->CreateProject(Project("p"), AdminKey("k", "p"))));
  Must(storage->PutSecret(Secret("DB", "v"), kNoLimit));

  std::atomic<int> failures = 0;
  std::atomic<bool> running = true;
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      while (running) {
        Result<DeviceSecretRead> read = storage->ReadSecret("", "p", "DB");
        if (!read || !read->secret) ++failures;
      }
    });
  }
  int mostSeen = 0;
  for (int sample = 0; sample < 5; ++sample) {
    mostSeen = std::max({mostSeen, storage->OpenConnections(),
                         std::stoi(cluster.Sql("SELECT count(*) FROM pg_stat_activity WHERE "
                                               "application_name = 'tessra-server' AND "
                                               "datname = '" + database + "'"))});
  }
  running = false;
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(mostSeen, 2);
}

// A rotation holds the key record, so a node still on the old root key neither creates a project
// meanwhile (it waits) nor afterwards (it is refused): no project key is wrapped under a key that
// is going away.
TEST(PostgresNodesTest, NoProjectIsCreatedUnderARotatedRootKey) {
  PostgresCluster& cluster = SharedCluster();
  const std::string database = FreshDatabase(cluster);
  const std::string conninfo = cluster.Conninfo(database);
  std::unique_ptr<PostgresStorage> oldNode = OpenOn(conninfo);
  std::unique_ptr<PostgresStorage> rotating = OpenOn(conninfo);
  ASSERT_TRUE(Must(oldNode->InitialiseKeys(kKeysR1)));
  ASSERT_TRUE(Must(oldNode->CreateProject(Project("before"), AdminKey("k0", "before"))));

  std::future<Result<bool>> during;
  Must(rotating->RotateKeys([&](const KeyRecord&, const std::vector<ProjectRow>& projects)
                                -> Result<std::pair<KeyRecord, std::vector<RewrappedProject>>> {
    during = std::async(std::launch::async, [&] {
      return oldNode->CreateProject(Project("during"), AdminKey("k1", "during"));
    });
    EXPECT_EQ(during.wait_for(500ms), std::future_status::timeout)
        << "a project was created while the root key was being rotated";
    std::vector<RewrappedProject> rewrapped;
    for (const ProjectRow& p : projects) rewrapped.push_back({p.name, "wrapped-under-r2"});
    return std::pair{KeyRecord{.rootKeyId = "r2", .keyCheck = "c2", .wrappedMacKey = "m2"},
                     rewrapped};
  }));

  const std::string refusal = fmt::format(
      "the PostgreSQL database {} on {}: the root key was rotated; restart this node with the new "
      "root key file",
      database, cluster.socket_dir());
  Result<bool> waited = during.get();
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message(), refusal);
  Result<bool> after = oldNode->CreateProject(Project("after"), AdminKey("k2", "after"));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().message(), refusal);
  EXPECT_EQ(Must(rotating->FindProject("during")), std::nullopt);
  EXPECT_EQ(Must(rotating->FindSetupKey("k1")), std::nullopt);

  // A node on the new root key goes on.
  EXPECT_TRUE(Must(oldNode->CreateProject(Project("after", "r2"), AdminKey("k3", "after"))));
  EXPECT_EQ(Must(oldNode->FindProject("before"))->rootKeyId, "r2");
}

// Clusters of their own: these stop, kill and reconfigure them.
class PostgresOutageTest : public ::testing::Test {
 protected:
  std::unique_ptr<PostgresCluster> cluster_ = PostgresCluster::StartPrimary();
  const std::string conninfo_ = cluster_->Conninfo() + " password=hunter2";
};

TEST_F(PostgresOutageTest, ADatabaseAwayAtStartIsNoFailureAndIsUsedOnceItIsUp) {
  cluster_->Stop();
  std::unique_ptr<PostgresStorage> storage = OpenOn(conninfo_);

  // Every call fails, quickly, naming neither the password nor any SQL.
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Result<void> ping = storage->Ping();
    ASSERT_FALSE(ping.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(ping.error().message().starts_with(
        "the PostgreSQL database tessra on " + cluster_->socket_dir() +
        ": cannot reach the database: connection to server on socket"))
        << ping.error().message();
    EXPECT_EQ(ping.error().message().find("hunter2"), std::string::npos);
    EXPECT_EQ(ping.error().message().find("SELECT"), std::string::npos);
  }
  Result<std::optional<KeyRecord>> keys = storage->LoadKeys();
  EXPECT_FALSE(keys.has_value());

  // Once the database is up, the storage reaches it by itself and makes the schema.
  cluster_->Start();
  EXPECT_TRUE(Eventually([&] { return storage->Ping().has_value(); }));
  EXPECT_EQ(Must(storage->LoadKeys()), std::nullopt);
  EXPECT_TRUE(Must(storage->InitialiseKeys(kKeysR1)));
  EXPECT_EQ(cluster_->Sql("SELECT number FROM tessra_schema"),
            std::to_string(SchemaSteps().size()));
}

// The server goes away under open connections and comes back: calls fail meanwhile, and the
// first call once it is back gets a new connection rather than a dead one.
TEST_F(PostgresOutageTest, LostConnectionsAreReplaced) {
  std::unique_ptr<PostgresStorage> storage = OpenOn(conninfo_);
  ASSERT_TRUE(Must(storage->CreateProject(Project("p"), AdminKey("k", "p"))));
  Must(storage->PutSecret(Secret("DB", "v1"), kNoLimit));

  struct Case {
    const char* what;
    void (PostgresCluster::*stop)();
  };
  const Case cases[] = {{"fast shutdown", &PostgresCluster::Stop},
                        {"killed", &PostgresCluster::Kill}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Several connections are open and idle.
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&] { Must(storage->ReadSecret("", "p", "DB")); });
    }
    for (std::thread& reader : readers) reader.join();
    ASSERT_GE(storage->OpenConnections(), 1);

    ((*cluster_).*c.stop)();
    for (int i = 0; i < 5; ++i) {
      Result<DeviceSecretRead> read = storage->ReadSecret("", "p", "DB");
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message().find("hunter2"), std::string::npos);
    }
    cluster_->Start();
    ASSERT_TRUE(Eventually([&] { return storage->Ping().has_value(); }));
    EXPECT_EQ(Must(storage->ReadSecret("", "p", "DB")).secret->sealed, "v1");
    Must(storage->PutSecret(Secret("DB", "v1"), kNoLimit));
  }
}

TEST_F(PostgresOutageTest, ARestartBetweenCallsCostsNoCall) {
  std::unique_ptr<PostgresStorage> storage = OpenOn(conninfo_);
  ASSERT_TRUE(Must(storage->CreateProject(Project("p"), AdminKey("k", "p"))));
  cluster_->Stop();
  cluster_->Start();
  // The idle connection's end was announced by the server; it is replaced before use.
  EXPECT_TRUE(Must(storage->FindProject("p")));
}

// A call that gets no answer by its deadline closes its connection and fails; the call after it
// gets a new connection.
TEST_F(PostgresOutageTest, ACallPastItsDeadlineDropsItsConnection) {
  std::unique_ptr<PostgresStorage> storage = OpenOn(conninfo_, 500ms);
  ASSERT_TRUE(Must(storage->CreateProject(Project("p"), AdminKey("k", "p"))));
  ASSERT_EQ(storage->OpenConnections(), 1);

  const Storage::SecretLookup reads[] = {{"", "p", "DB"}, {"", "p", "other"}, {"", "p", "DB"}};
  struct Case {
    const char* what;
    std::function<std::string(PostgresStorage&)> call;
  };
  const Case cases[] = {
      {"one statement",
       [](PostgresStorage& s) { return ErrorOf(s.PutSecret(Secret("DB", "v"), kNoLimit)); }},
      {"a pipeline of reads", [&](PostgresStorage& s) { return ErrorOf(s.ReadSecrets(reads)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RawConnection holder(cluster_->Conninfo());
    holder.Exec("BEGIN");
    holder.Exec("LOCK TABLE secrets IN ACCESS EXCLUSIVE MODE");
    const auto start = std::chrono::steady_clock::now();
    const std::string failure = c.call(*storage);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(failure, "the PostgreSQL database tessra on " + cluster_->socket_dir() +
                           ": no answer from the database in time; the connection was closed");
    EXPECT_GE(took, 450ms);
    EXPECT_LT(took, 3s);
    EXPECT_EQ(storage->OpenConnections(), 0);
    holder.Exec("COMMIT");
  }

  Must(storage->PutSecret(Secret("DB", "v2"), kNoLimit));
  EXPECT_EQ(Must(storage->ReadSecret("", "p", "DB")).secret->sealed, "v2");
  std::vector<DeviceSecretRead> batch = Must(storage->ReadSecrets(reads));
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].secret->sealed, "v2");
  EXPECT_FALSE(batch[1].secret);
  EXPECT_EQ(batch[2].secret->sealed, "v2");
}

// With a synchronous standby that does not confirm, a commit waits. It is never cancelled to
// meet the deadline (a cancelled wait reports the commit as done); the call fails instead, and
// a commit whose wait someone else cancelled fails too, since its outcome on a failover is
// unknown.
TEST_F(PostgresOutageTest, AnUnconfirmedCommitIsAFailure) {
  // One node that waits as long as the test needs, one whose deadline comes soon.
  std::unique_ptr<PostgresStorage> patient = OpenOn(conninfo_, 60s);
  std::unique_ptr<PostgresStorage> hurried = OpenOn(conninfo_, 1s);
  ASSERT_TRUE(Must(patient->CreateProject(Project("p"), AdminKey("k", "p"))));
  Must(patient->PutSecret(Secret("replaced", "v0"), kNoLimit));
  cluster_->Sql("ALTER SYSTEM SET synchronous_standby_names = 'absent'");
  cluster_->Sql("SELECT pg_reload_conf()");
  auto waitingOnStandby = [&] {
    return cluster_->Sql("SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
  };

  struct Case {
    const char* what;
    std::function<Result<void>(PostgresStorage&)> write;
  };
  int n = 0;
  const Case cases[] = {
      // A replacement commits on its own, without BEGIN and COMMIT.
      {"one statement",
       [&](PostgresStorage& node) -> Result<void> {
         TRY(node.PutSecret(Secret("replaced", fmt::format("v{}", ++n)), kNoLimit));
         return {};
       }},
      {"a transaction",
       [&](PostgresStorage& node) {
         std::string name = fmt::format("q{}", ++n);
         Result<bool> created = node.CreateProject(Project(name), AdminKey(name, name));
         if (!created) return Result<void>(Fail(created.error()));
         return Result<void>();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(Eventually([&] { return waitingOnStandby() == "0"; }));

    // Cancelled by someone else: the warning makes it a failure.
    std::future<Result<void>> write = std::async(std::launch::async, c.write, std::ref(*patient));
    ASSERT_TRUE(Eventually([&] { return waitingOnStandby() == "1"; }));
    cluster_->Sql(
        "SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
    EXPECT_EQ(ErrorOf(write.get()),
              "the PostgreSQL database tessra on " + cluster_->socket_dir() +
                  ": the commit was not confirmed by the synchronous standby, so it may be lost "
                  "on a failover");

    // Left alone: the deadline closes the connection, and the commit is still waiting.
    EXPECT_EQ(ErrorOf(c.write(*hurried)),
              "the PostgreSQL database tessra on " + cluster_->socket_dir() +
                  ": no answer from the database in time; the connection was closed");
    EXPECT_EQ(waitingOnStandby(), "1");
    cluster_->Sql(
        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
  }

  cluster_->Sql("ALTER SYSTEM RESET synchronous_standby_names");
  cluster_->Sql("SELECT pg_reload_conf()");
  Must(patient->PutSecret(Secret("after", "v"), kNoLimit));
  Must(hurried->PutSecret(Secret("after", "v"), kNoLimit));
}

// A multi-host address rides a failover to the promoted synchronous standby: what was answered
// before is there, nothing is answered while no host accepts writes, and writes go on after.
TEST(PostgresFailoverTest, AnsweredWritesSurviveAFailoverToTheStandby) {
  std::unique_ptr<PostgresCluster> primary = PostgresCluster::StartPrimary();
  std::unique_ptr<PostgresCluster> standby = PostgresCluster::StartStandbyOf(*primary);
  std::unique_ptr<PostgresStorage> storage =
      OpenOn(PostgresCluster::MultiHostConninfo({primary.get(), standby.get()}));
  ASSERT_TRUE(Must(storage->CreateProject(Project("p"), AdminKey("k", "p"))));
  for (int i = 0; i < 20; ++i) {
    Must(storage->PutSecret(Secret(fmt::format("S{}", i), "v"), kNoLimit));
  }

  primary->Kill();
  // The standby is reachable but takes no writes: it is not used.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(storage->ReadSecret("", "p", "S0").has_value());
  standby->Promote();

  ASSERT_TRUE(Eventually([&] { return storage->Ping().has_value(); }));
  EXPECT_EQ(Must(storage->ListSecrets("p")).size(), 20u);
  Must(storage->PutSecret(Secret("after", "v"), kNoLimit));
  EXPECT_EQ(standby->Sql("SELECT count(*) FROM secrets"), "21");
}

}  // namespace
}  // namespace tessra::server::storage::postgres
