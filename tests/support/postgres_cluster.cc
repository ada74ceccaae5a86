#include "tests/support/postgres_cluster.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/core.h>

namespace tessra::test_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Every cluster has a folder of its own, so they can all use the default port number: it only
// names the socket file.
constexpr int kPort = 5432;
constexpr char kSuperuser[] = "tessra";

// The newest installed server's programs (Debian keeps them out of PATH).
std::string ServerBinDir() {
  static const std::string dir = [] {
    std::string best;
    int best_version = -1;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", error)) {
      const std::string version = entry.path().filename().string();
      const std::string bin = entry.path().string() + "/bin";
      if (!std::filesystem::exists(bin + "/postgres") || version.empty() ||
          version.find_first_not_of("0123456789") != std::string::npos) {
        continue;
      }
      if (std::stoi(version) > best_version) {
        best_version = std::stoi(version);
        best = bin;
      }
    }
    return best;
  }();
  if (dir.empty()) throw std::runtime_error("no PostgreSQL server in /usr/lib/postgresql/*/bin");
  return dir;
}

// PostgreSQL refuses to run as root, so a test running as root runs it as `nobody`.
int ServerUid() {
  if (geteuid() != 0) return -1;
  const passwd* nobody = getpwnam("nobody");
  if (nobody == nullptr) throw std::runtime_error("running as root, and there is no user nobody");
  return static_cast<int>(nobody->pw_uid);
}

// No PG* variable of the test's environment may steer the programs.
std::vector<std::string> CleanEnvironment(const std::string& home) {
  return {"PATH=/usr/bin:/bin", "LC_ALL=C", "TZ=UTC", "HOME=" + home};
}

std::string Describe(const std::vector<std::string>& argv, const Outcome& outcome) {
  return fmt::format("{} exited {}: {}{}", argv.at(0), outcome.status, outcome.out, outcome.err);
}

// True while `pid` exists and has not ended (an ended child of a dead postmaster may stay a
// zombie of whoever adopted it).
bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return false;
  return line.substr(line.rfind(')') + 2, 1) != "Z";
}

std::string Quoted(std::string_view value) { return fmt::format("'{}'", value); }

}  // namespace

PostgresCluster::PostgresCluster() {
  static std::atomic<int> counter = 0;
  name_ = fmt::format("standby{}", ++counter);
  if (const int uid = ServerUid(); uid >= 0 && chown(dir_.path().c_str(), uid, uid) != 0) {
    throw std::runtime_error("cannot hand " + dir_.path() + " to the server's user");
  }
}

std::unique_ptr<PostgresCluster> PostgresCluster::StartPrimary() {
  std::unique_ptr<PostgresCluster> cluster(new PostgresCluster());
  // The processes are killed, never the machine, so what initdb wrote need not be synced; the
  // server itself syncs every commit (fsync stays on).
  const std::vector<std::string> initdb = {ServerBinDir() + "/initdb", "-D", cluster->data_dir(),
                                           "-U", kSuperuser, "--auth=trust", "-E", "UTF8",
                                           "--locale=C", "--no-sync", "--no-instructions"};
  if (const Outcome made = cluster->RunServerProgram(initdb); made.status != 0) {
    throw std::runtime_error(Describe(initdb, made));
  }
  cluster->Configure(nullptr);
  cluster->Start();
  cluster->Sql("CREATE DATABASE tessra", "postgres");
  return cluster;
}

std::unique_ptr<PostgresCluster> PostgresCluster::StartStandbyOf(const PostgresCluster& primary) {
  std::unique_ptr<PostgresCluster> cluster(new PostgresCluster());
  cluster->BecomeStandbyOf(primary);
  return cluster;
}

PostgresCluster::~PostgresCluster() {
  if (!postmaster_) return;
  try {
    // Immediate shutdown: the folder goes with the cluster, so no checkpoint needs writing.
    postmaster_->Signal(SIGQUIT);
    const auto deadline = steady_clock::now() + seconds(15);
    while (postmaster_->Running() && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    if (postmaster_->Running()) {
      Kill();
    } else {
      postmaster_->Wait();
      postmaster_.reset();
    }
  } catch (const std::exception&) {
    // Process's own destructor still ends the postmaster.
  }
}

std::string PostgresCluster::Program(std::string_view name) {
  return ServerBinDir() + "/" + std::string(name);
}

int PostgresCluster::port() const { return kPort; }

std::string PostgresCluster::Conninfo(std::string_view database) const {
  return fmt::format("host={} port={} user={} dbname={}", socket_dir(), kPort, kSuperuser,
                     database);
}

std::string PostgresCluster::MultiHostConninfo(const std::vector<const PostgresCluster*>& hosts,
                                               std::string_view database) {
  std::string dirs;
  std::string ports;
  for (const PostgresCluster* host : hosts) {
    const std::string_view comma = dirs.empty() ? "" : ",";
    dirs += fmt::format("{}{}", comma, host->socket_dir());
    ports += fmt::format("{}{}", comma, kPort);
  }
  return fmt::format("host={} port={} user={} dbname={} target_session_attrs=read-write", dirs,
                     ports, kSuperuser, database);
}

void PostgresCluster::Stop() {
  if (!postmaster_) return;
  postmaster_->Signal(SIGINT);
  const Outcome outcome = postmaster_->Wait(seconds(30));
  postmaster_.reset();
  if (outcome.status != 0) throw std::runtime_error("postgres did not stop: " + outcome.out);
}

void PostgresCluster::Start() {
  if (postmaster_) throw std::logic_error("the cluster is running already");
  postmaster_ = std::make_unique<Process>(
      std::vector<std::string>{ServerBinDir() + "/postgres", "-D", data_dir()},
      Options{.exact_env = CleanEnvironment(dir_.path()),
              .merge_stderr = true,
              .run_as_uid = ServerUid()});
  // Its log goes to standard output; the line that says it is ready comes after any recovery.
  std::string log;
  const auto deadline = steady_clock::now() + seconds(90);
  try {
    for (;;) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
      const std::string line = postmaster_->ReadLine(std::max(left, milliseconds(1)));
      log += line + "\n";
      if (line.find("database system is ready to accept") != std::string::npos) return;
    }
  } catch (const std::runtime_error& error) {
    postmaster_.reset();
    throw std::runtime_error(fmt::format("postgres did not start ({}):\n{}", error.what(), log));
  }
}

void PostgresCluster::Kill() {
  if (!postmaster_) return;
  // Stopped, the postmaster can start no process while its children are listed and killed.
  postmaster_->Signal(SIGSTOP);
  const std::vector<pid_t> children = postmaster_->Children();
  for (pid_t child : children) kill(child, SIGKILL);
  postmaster_->Signal(SIGKILL);
  postmaster_->Wait();
  postmaster_.reset();
  // A new postmaster refuses to start while an old process still holds the shared memory.
  const auto deadline = steady_clock::now() + seconds(10);
  for (pid_t child : children) {
    while (Alive(child) && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
}

void PostgresCluster::Promote() {
  const std::vector<std::string> promote = {ServerBinDir() + "/pg_ctl", "promote", "-D",
                                            data_dir(), "-w", "-t", "60"};
  if (const Outcome promoted = RunServerProgram(promote); promoted.status != 0) {
    throw std::runtime_error(Describe(promote, promoted));
  }
  if (Sql("SELECT pg_is_in_recovery()") != "f") {
    throw std::runtime_error("the promoted cluster is still in recovery");
  }
}

void PostgresCluster::BecomeStandbyOf(const PostgresCluster& primary) {
  if (postmaster_) throw std::logic_error("a running cluster cannot become a standby");
  std::filesystem::remove_all(data_dir());
  const std::vector<std::string> copy = {
      ServerBinDir() + "/pg_basebackup", "-h", primary.socket_dir(), "-p", std::to_string(kPort),
      "-U", kSuperuser, "-D", data_dir(), "-X", "stream", "-c", "fast", "--no-sync"};
  if (const Outcome copied = RunServerProgram(copy); copied.status != 0) {
    throw std::runtime_error(Describe(copy, copied));
  }
  Configure(&primary);
  Start();
  MakeSynchronousStandbyOf(primary);
}

std::string PostgresCluster::Sql(std::string_view sql, std::string_view database) const {
  return SqlAt(Conninfo(database), sql);
}

std::string PostgresCluster::SqlAt(const std::string& conninfo, std::string_view sql) {
  const std::vector<std::string> psql = {ServerBinDir() + "/psql", "-X", "-A", "-t", "-q", "-v",
                                         "ON_ERROR_STOP=1", "-d", conninfo, "-c",
                                         std::string(sql)};
  const Outcome outcome =
      RunProgram(psql, {.exact_env = CleanEnvironment(std::filesystem::temp_directory_path())});
  if (outcome.status != 0) throw std::runtime_error(Describe(psql, outcome));
  std::string out = outcome.out;
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

void PostgresCluster::Configure(const PostgresCluster* primary) const {
  // Written whole each time: a copy from another cluster brings that cluster's settings along,
  // its socket folder and the standby it waited for included.
  std::string conf = fmt::format(
      "listen_addresses = ''\n"
      "unix_socket_directories = {}\n"
      "port = {}\n"
      "max_connections = 80\n"
      "shared_buffers = 16MB\n"
      "fsync = on\n"
      "synchronous_commit = on\n"
      "wal_level = replica\n"
      "max_wal_senders = 5\n"
      "wal_keep_size = 128MB\n"
      "hot_standby = on\n"
      "wal_receiver_status_interval = 1s\n"
      "wal_retrieve_retry_interval = 200ms\n"
      "log_min_messages = warning\n"
      "datestyle = 'iso, mdy'\n"
      "timezone = 'UTC'\n",
      Quoted(socket_dir()), kPort);
  if (primary != nullptr) {
    conf += fmt::format("primary_conninfo = {}\n",
                        Quoted(primary->Conninfo("postgres") + " application_name=" + name_));
  }
  const std::vector<std::pair<std::string, std::string>> files = {
      {"postgresql.conf", conf},
      {"postgresql.auto.conf", "# Do not edit this file manually!\n"
                               "# It will be overwritten by the ALTER SYSTEM command.\n"},
      {"pg_hba.conf",
       fmt::format("local all {0} trust\nlocal replication {0} trust\n", kSuperuser)}};
  std::vector<std::string> paths;
  for (const auto& [name, text] : files) {
    paths.push_back(data_dir() + "/" + name);
    WriteFile(paths.back(), text);
  }
  if (primary != nullptr) {
    paths.push_back(data_dir() + "/standby.signal");
    WriteFile(paths.back(), "");
  }
  if (const int uid = ServerUid(); uid >= 0) {
    for (const std::string& path : paths) {
      if (chown(path.c_str(), uid, uid) != 0) throw std::runtime_error("cannot hand over " + path);
    }
  }
}

Outcome PostgresCluster::RunServerProgram(std::vector<std::string> argv) const {
  return RunProgram(std::move(argv),
                    {.exact_env = CleanEnvironment(dir_.path()), .run_as_uid = ServerUid()});
}

void PostgresCluster::MakeSynchronousStandbyOf(const PostgresCluster& primary) const {
  primary.Sql(fmt::format("ALTER SYSTEM SET synchronous_standby_names = '\"{}\"'", name_));
  primary.Sql("SELECT pg_reload_conf()");
  const auto deadline = steady_clock::now() + seconds(60);
  auto await = [&](const std::string& query, const std::string& what) {
    while (primary.Sql(query) != "t") {
      if (steady_clock::now() >= deadline) throw std::runtime_error(name_ + " " + what);
      std::this_thread::sleep_for(milliseconds(20));
    }
  };
  const std::string mine = fmt::format("FROM pg_stat_replication WHERE application_name = '{}'",
                                       name_);
  await("SELECT count(*) = 1 " + mine + " AND sync_state = 'sync'",
        "did not become a synchronous standby");
  // From now on every commit waits for this standby; those acknowledged before it was one are
  // on its disk once it has flushed up to here.
  const std::string end = primary.Sql("SELECT pg_current_wal_lsn()");
  await(fmt::format("SELECT count(*) = 1 {} AND flush_lsn >= '{}'", mine, end),
        "did not catch up with its primary");
}

}  // namespace tessra::test_support
