/*
 * Exercises PostgresCluster end to end: committed rows surviving a SIGKILL and a clean stop,
 * conninfo reach, repeated failover behind one multi-host conninfo, a primary's wait for a missing
 * synchronous standby, and that no server process outlives its fixture. Alive and Eventually read
 * /proc and poll a query, since a standby applies changes some time after the commit.
 */
#include "tests/support/postgres_cluster.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tessra::test_support {
namespace {

// True while `pid` runs (a zombie has ended).
bool Alive(pid_t pid) {
  // The state field follows the last ')' because the command name in parentheses may contain one;
  // once the process is reaped the file is gone and the read fails, which counts as ended.
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return false;
  return line.substr(line.rfind(')') + 2, 1) != "Z";
}

// `sql`'s output on `cluster` once it equals `expected`, or the last one after 30 s.
std::string Eventually(const PostgresCluster& cluster, const std::string& sql,
                       const std::string& expected) {
  std::string got;
  // Up to 1500 queries 20 ms apart, about 30 s; the last output is returned either way so the
  // caller's EXPECT_EQ shows it.
  for (int i = 0; i < 1500 && (got = cluster.Sql(sql)) != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return got;
}

TEST(PostgresClusterTest, CommittedRowsSurviveKillAndStop) {
  auto primary = PostgresCluster::StartPrimary();
  primary->Sql("CREATE TABLE t (v text); INSERT INTO t VALUES ('before kill')");
  primary->Kill();
  EXPECT_FALSE(primary->running());
  EXPECT_THROW(primary->Sql("SELECT 1"), std::runtime_error);
  // Start after Kill goes through crash recovery; the row committed before the kill must come
  // back.
  primary->Start();
  primary->Sql("INSERT INTO t VALUES ('before stop')");
  primary->Stop();
  primary->Start();
  EXPECT_EQ(primary->Sql("SELECT string_agg(v, ',' ORDER BY v) FROM t"),
            "before kill,before stop");
}

TEST(PostgresClusterTest, ConninfoReachesTheCluster) {
  auto primary = PostgresCluster::StartPrimary();
  EXPECT_EQ(PostgresCluster::SqlAt(primary->Conninfo(), "SELECT current_database()"), "tessra");
  EXPECT_EQ(PostgresCluster::SqlAt(primary->Conninfo("postgres"), "SELECT current_user"),
            "tessra");
  EXPECT_EQ(primary->Sql("SHOW fsync"), "on");
}

TEST(PostgresClusterTest, FailoverRoundsKeepOnePrimaryWithASynchronousStandby) {
  auto a = PostgresCluster::StartPrimary();
  auto b = PostgresCluster::StartStandbyOf(*a);
  const std::string both = PostgresCluster::MultiHostConninfo({a.get(), b.get()});
  a->Sql("CREATE TABLE t (v text); INSERT INTO t VALUES ('one')");
  // The standby replays the insert some time after the commit, so one read could come too early.
  EXPECT_EQ(Eventually(*b, "SELECT count(*) FROM t", "1"), "1");
  EXPECT_THROW(b->Sql("INSERT INTO t VALUES ('on a standby')"), std::runtime_error);

  // Each round: the primary dies, its standby takes over, the dead one comes back as the new
  // primary's standby in the same place, and the multi-host conninfo finds the writer.
  PostgresCluster* primary = a.get();
  PostgresCluster* standby = b.get();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    primary->Kill();
    standby->Promote();
    // Round 0 sees only 'one', 1 row; round 1 also sees the row inserted after the first
    // promotion, 2 rows.
    EXPECT_EQ(standby->Sql("SELECT count(*) FROM t"), std::to_string(round + 1));
    standby->Sql("INSERT INTO t VALUES ('after promotion')");
    primary->BecomeStandbyOf(*standby);
    // After the swap the names follow the roles again: `primary` is the promoted cluster and
    // `standby` the rebuilt one.
    std::swap(primary, standby);
    EXPECT_EQ(primary->Sql("SELECT sync_state FROM pg_stat_replication"), "sync");
    EXPECT_EQ(PostgresCluster::SqlAt(both, "SELECT pg_is_in_recovery()"), "f");
    // The socket folder tells which place the multi-host conninfo reached.
    EXPECT_EQ(PostgresCluster::SqlAt(both, "SHOW unix_socket_directories"),
              primary->socket_dir());
  }
}

TEST(PostgresClusterTest, PrimaryWaitsForItsStandbyOnCommit) {
  auto primary = PostgresCluster::StartPrimary();
  auto standby = PostgresCluster::StartStandbyOf(*primary);
  // With its synchronous standby gone, a commit on the primary blocks.
  standby->Kill();
  // Without its standby a commit waits (until cancelled, and the cancellation says so).
  Process writer({PostgresCluster::Program("psql"), "-X", "-q", "-d", primary->Conninfo(), "-c",
                  "CREATE TABLE waits (v int)"},
                 {.exact_env = {"PATH=/usr/bin:/bin"}});
  const std::string waiting =
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event = 'SyncRep'";
  // Cancel only once the writer is seen waiting, or the cancel could find no backend to stop.
  ASSERT_EQ(Eventually(*primary, waiting, "1"), "1");
  primary->Sql("SELECT pg_cancel_backend(pid) FROM pg_stat_activity WHERE wait_event = 'SyncRep'");
  const Outcome outcome = writer.Wait();
  EXPECT_NE(outcome.err.find("canceling wait for synchronous replication"), std::string::npos)
      << outcome.err;
}

TEST(PostgresClusterTest, NoProcessOutlivesTheFixture) {
  std::vector<pid_t> pids;
  {
    auto primary = PostgresCluster::StartPrimary();
    auto standby = PostgresCluster::StartStandbyOf(*primary);
    for (const PostgresCluster* cluster : {primary.get(), standby.get()}) {
      pids.push_back(cluster->postmaster_pid());
    }
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream in(entry.path() / "stat");
      std::string line;
      if (!std::getline(in, line) || line.rfind(')') == std::string::npos) continue;
      // Skips the state and its spaces to reach the parent pid: in "123 (postgres) S 45 ..." the
      // last ')' is at 13 and the text from 17 starts with 45.
      const std::string rest = line.substr(line.rfind(')') + 4);
      const pid_t parent = std::stoi(rest.substr(0, rest.find(' ')));
      if (parent == pids[0] || parent == pids[1]) pids.push_back(std::stoi(name));
    }
    ASSERT_GT(pids.size(), 4u);  // the postmasters and their helpers, the WAL sender and receiver
  }
  // Leaving the scope destroyed both fixtures; Alive also counts a zombie as ended.
  for (pid_t pid : pids) EXPECT_FALSE(Alive(pid)) << pid;
}

}  // namespace
}  // namespace tessra::test_support
