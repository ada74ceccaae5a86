// Failover under load: writers put unique values through two nodes while the primary is killed
// (SIGKILL, every process of it) and its synchronous standby promoted, round after round. Every
// acknowledged write must read back exactly, no answer may be wrong, and every request must be
// answered within the nodes' 10 s deadline.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "shared/wire.h"
#include "tests/server_postgres/deployment.h"

namespace tessra::test_support {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr int kNodes = 2;
constexpr int kWriters = 4;
constexpr int kReaders = 2;
constexpr int kRounds = 5;
// Acknowledged writes to see before each kill, and again after each promotion.
constexpr size_t kWritesPerPhase = 25;
// A node answers 503 when a request reaches 10 s; the rest is room for a loaded machine to
// deliver that answer.
constexpr milliseconds kAnswerLimit{11'000};

// Pauses that keep the number of writes (and so the reading back) small: after an answered
// write, and after a 503, as a client would back off.
constexpr milliseconds kPause{15};
constexpr milliseconds kBackOff{50};

// Each writer has a project of its own, far from any quota of secrets per project.
std::string ProjectOf(int writer) { return fmt::format("failover-{}", writer); }

struct Write {
  int writer;  // its project is ProjectOf(writer)
  std::string key;
  std::string value;
};

// What the clients saw, shared by their threads.
class Ledger {
 public:
  void Acknowledged(Write write) {
    std::lock_guard lock(mutex_);
    acknowledged_.push_back(std::move(write));
  }
  void Unknown(Write write) {
    std::lock_guard lock(mutex_);
    unknown_.push_back(std::move(write));
  }
  void Wrong(std::string what) {
    std::lock_guard lock(mutex_);
    wrong_.push_back(std::move(what));
  }
  void Answered(milliseconds elapsed, bool answered) {
    std::lock_guard lock(mutex_);
    slowest_ = std::max(slowest_, elapsed);
    if (!answered) ++unanswered_;
  }
  size_t acknowledged_count() const {
    std::lock_guard lock(mutex_);
    return acknowledged_.size();
  }
  // An acknowledged write picked by `pick`, when there is one.
  std::optional<Write> AnAcknowledged(size_t pick) const {
    std::lock_guard lock(mutex_);
    if (acknowledged_.empty()) return std::nullopt;
    return acknowledged_[pick % acknowledged_.size()];
  }

  // Read once the clients have stopped.
  const std::vector<Write>& acknowledged() const { return acknowledged_; }
  const std::vector<Write>& unknown() const { return unknown_; }
  const std::vector<std::string>& wrong() const { return wrong_; }
  milliseconds slowest() const { return slowest_; }
  int unanswered() const { return unanswered_; }

 private:
  mutable std::mutex mutex_;
  std::vector<Write> acknowledged_;
  std::vector<Write> unknown_;
  std::vector<std::string> wrong_;
  milliseconds slowest_{0};
  int unanswered_ = 0;
};

// One request, timed into `ledger`.
std::optional<HttpAnswer> Timed(Ledger& ledger, const RunningServer& node, std::string_view method,
                                const std::string& path, const std::string& token,
                                const std::string& body = "") {
  const auto start = steady_clock::now();
  auto answer = node.Call(method, path, token, body);
  ledger.Answered(std::chrono::duration_cast<milliseconds>(steady_clock::now() - start),
                  answer.has_value());
  return answer;
}

// Each write is a new key, so what a key holds afterwards says exactly whether that write took.
void WriteUntil(const std::atomic<bool>& stop, Ledger& ledger, const RunningServer& node,
                const std::string& token, int writer) {
  for (int seq = 0; !stop; ++seq) {
    Write write{writer, fmt::format("w{}-{}", writer, seq), ""};
    write.value = fmt::format("{}={}", write.key, RandomHex(48));
    auto answer = Timed(ledger, node, "PUT", SecretPath(ProjectOf(writer), write.key), token,
                        shared::Encode(shared::SetSecretRequest{.Value = write.value}));
    const int status = StatusOf(answer);
    if (status == 204) {
      ledger.Acknowledged(std::move(write));
      std::this_thread::sleep_for(kPause);
    } else if (status == 503 || status == 0) {
      ledger.Unknown(std::move(write));  // it may or may not have been committed
      std::this_thread::sleep_for(kBackOff);
    } else {
      ledger.Wrong(fmt::format("writing {}: {}", write.key, Describe(answer)));
    }
  }
}

// Reads of acknowledged writes meanwhile: the exact value, or 503 while no primary answers.
void ReadUntil(const std::atomic<bool>& stop, Ledger& ledger, const RunningServer& node,
               const std::vector<std::string>& tokens, int reader) {
  std::mt19937 pick(static_cast<unsigned>(reader));
  while (!stop) {
    const std::optional<Write> write = ledger.AnAcknowledged(pick());
    if (!write) {
      std::this_thread::sleep_for(milliseconds(5));
      continue;
    }
    auto answer = Timed(ledger, node, "GET", SecretPath(ProjectOf(write->writer), write->key),
                        tokens[write->writer]);
    const int status = StatusOf(answer);
    if (status == 503 || status == 0) {
      std::this_thread::sleep_for(kBackOff);
      continue;
    }
    if (status != 200 || JsonMember(answer->body, "value") != write->value) {
      ledger.Wrong(fmt::format("reading {}: {}", write->key, Describe(answer)));
    }
  }
}

// Waits until `count` more writes than `before` were acknowledged; false after a minute.
bool AwaitAcknowledged(const Ledger& ledger, size_t before, size_t count) {
  const auto deadline = steady_clock::now() + std::chrono::seconds(60);
  while (ledger.acknowledged_count() < before + count) {
    if (steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return true;
}

TEST(FailoverTest, AcknowledgedWritesSurviveKillAndPromoteRounds) {
  const auto started = steady_clock::now();
  auto first = PostgresCluster::StartPrimary();
  auto second = PostgresCluster::StartStandbyOf(*first);
  DatabaseNodes database(PostgresCluster::MultiHostConninfo({first.get(), second.get()}));
  auto nodes = StartAtOnce(database, kNodes);
  std::vector<std::string> tokens;
  for (int i = 0; i < kWriters; ++i) {
    tokens.push_back(nodes[0]->EnrollDevice(ProjectOf(i), "admin").access_token);
  }

  Ledger ledger;
  std::atomic<bool> stop = false;
  std::vector<std::thread> clients;
  for (int i = 0; i < kWriters; ++i) {
    clients.emplace_back(WriteUntil, std::cref(stop), std::ref(ledger),
                         std::cref(*nodes[i % kNodes]), tokens[i], i);
  }
  for (int i = 0; i < kReaders; ++i) {
    clients.emplace_back(ReadUntil, std::cref(stop), std::ref(ledger),
                         std::cref(*nodes[i % kNodes]), std::cref(tokens), i);
  }

  PostgresCluster* primary = first.get();
  PostgresCluster* standby = second.get();
  int rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    if (!AwaitAcknowledged(ledger, ledger.acknowledged_count(), kWritesPerPhase)) break;
    primary->Kill();
    // A moment without any primary: requests get 503 meanwhile.
    std::this_thread::sleep_for(milliseconds(300));
    standby->Promote();
    // The nodes find the new primary by themselves.
    if (!AwaitAcknowledged(ledger, ledger.acknowledged_count(), kWritesPerPhase)) break;
    primary->BecomeStandbyOf(*standby);
    std::swap(primary, standby);
  }
  stop = true;
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(rounds, kRounds) << "writes did not resume in round " << rounds + 1;

  // Every acknowledged write reads back exactly through every node; a write of unknown outcome
  // is there whole or not at all.
  int lost = 0;
  int wrong_afterwards = 0;
  auto check = [&](const Write& write, bool acknowledged) {
    std::set<bool> present;  // per node: the exact value, or none
    for (const auto& node : nodes) {
      auto answer =
          node->Call("GET", SecretPath(ProjectOf(write.writer), write.key), tokens[write.writer]);
      if (StatusOf(answer) == 200 && JsonMember(answer->body, "value") == write.value) {
        present.insert(true);
      } else if (StatusOf(answer) == 404) {
        present.insert(false);
      } else {
        ++wrong_afterwards;
        ADD_FAILURE() << write.key << ": " << Describe(answer);
        return;
      }
    }
    if (present.size() > 1) {
      ++wrong_afterwards;
      ADD_FAILURE() << write.key << ": the nodes disagree";
    } else if (acknowledged && present.contains(false)) {
      ++lost;
      ADD_FAILURE() << "lost " << write.key;
    }
  };
  for (const Write& write : ledger.acknowledged()) check(write, true);
  for (const Write& write : ledger.unknown()) check(write, false);

  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(steady_clock::now() - started).count();
  std::printf(
      "failover: %d rounds, %zu acknowledged writes, %zu of unknown outcome, %d lost, "
      "%zu wrong answers during the rounds and %d after, %d unanswered, slowest answer %lld ms, "
      "%lld s in all\n",
      rounds, ledger.acknowledged().size(), ledger.unknown().size(), lost, ledger.wrong().size(),
      wrong_afterwards, ledger.unanswered(), static_cast<long long>(ledger.slowest().count()),
      static_cast<long long>(seconds));
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(wrong_afterwards, 0);
  EXPECT_TRUE(ledger.wrong().empty())
      << ledger.wrong().size() << " wrong answers, the first: " << ledger.wrong().front();
  EXPECT_EQ(ledger.unanswered(), 0);
  EXPECT_LT(ledger.slowest(), kAnswerLimit);
}

}  // namespace
}  // namespace tessra::test_support
