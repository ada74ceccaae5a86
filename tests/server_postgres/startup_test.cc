// Nodes starting on a PostgreSQL database: several at once on an empty one, one on a database a
// newer version made, and one while the database is down.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "shared/wire.h"
#include "tests/server_postgres/deployment.h"

namespace tessra::test_support {
namespace {

TEST(StartupTest, NodesStartedAtOnceOnAnEmptyDatabaseAllServeOneSchema) {
  // Three fresh primaries, so four nodes race to create the schema on an empty database three
  // times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    auto cluster = PostgresCluster::StartPrimary();
    DatabaseNodes database(cluster->Conninfo());
    auto nodes = StartAtOnce(database, 4);
    // Exactly one schema row, though every node started on the empty database.
    EXPECT_EQ(cluster->Sql("SELECT count(*) FROM tessra_schema"), "1");
    // One key record: a project made through one node opens through every other.
    const std::string setup_key = nodes[0]->CreateProject("first");
    for (const auto& node : nodes) {
      EXPECT_EQ(StatusOf(node->Call("GET", "/readyz", "")), 200);
      EXPECT_FALSE(node->Enroll("first", setup_key).empty());
    }
  }
}

TEST(StartupTest, DatabaseOfANewerVersionIsRefusedAtStart) {
  auto cluster = PostgresCluster::StartPrimary();
  DatabaseNodes database(cluster->Conninfo());
  // A node started and stopped once leaves the schema at this build's number.
  database.Serve()->Stop();
  const std::string number = cluster->Sql("SELECT number FROM tessra_schema");
  // The stored number becomes one above what this build knows.
  cluster->Sql("UPDATE tessra_schema SET number = number + 1");
  const Outcome refused = RunServer(database.ServeArgs());
  EXPECT_NE(refused.status, 0);
  // Nothing on stdout means the listening line was never printed.
  EXPECT_EQ(refused.out, "");  // it never listened
  EXPECT_NE(refused.err.find("was made by a newer tessra-server"), std::string::npos)
      << refused.err;
  // Nothing changed.
  EXPECT_EQ(cluster->Sql("SELECT number FROM tessra_schema"),
            std::to_string(std::stoi(number) + 1));
}

TEST(StartupTest, NodeStartedWhileTheDatabaseIsDownServesOnceItIsUp) {
  auto cluster = PostgresCluster::StartPrimary();
  // Stopped before the node starts, so the node never reaches the database at start.
  cluster->Stop();
  DatabaseNodes database(cluster->Conninfo());
  auto node = database.Serve();
  EXPECT_EQ(StatusOf(node->Call("GET", "/healthz", "")), 200);
  // The process is alive but not ready while the database is down.
  EXPECT_EQ(StatusOf(node->Call("GET", "/readyz", "")), 503);
  auto create = [&] {
    return node->Call("POST", "/v1/projects", kAdminToken,
                      shared::Encode(shared::CreateProjectRequest{.Name = "later"}));
  };
  const auto refused = create();
  EXPECT_EQ(StatusOf(refused), 503);
  // A 503 body still carries an error text.
  EXPECT_TRUE(ErrorText(refused ? refused->body : "").has_value()) << Describe(refused);

  cluster->Start();
  int ready = 0;
  // Up to 600 tries 50 ms apart, about 30 s; the assignment keeps the last status for the assert.
  for (int i = 0; i < 600 && (ready = StatusOf(node->Call("GET", "/readyz", ""))) != 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(ready, 200);
  EXPECT_EQ(StatusOf(create()), 201);
  // The schema row was created once the database came up.
  EXPECT_EQ(cluster->Sql("SELECT count(*) FROM tessra_schema"), "1");
  const Outcome stopped = node->Stop();
  // The node's stderr, returned by Stop, holds the message from the time the database was down.
  EXPECT_NE(stopped.err.find("cannot reach the database"), std::string::npos) << stopped.err;
}

}  // namespace
}  // namespace tessra::test_support
