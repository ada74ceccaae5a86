/*
 * Starts tessra-server nodes against one PostgreSQL database in parallel, and turns answers into
 * statuses and short texts for failure messages. A Deployment builds its members in declared
 * order: the primary first, then DatabaseNodes from its connection string, then the nodes.
 * StartAtOnce starts each node on a thread of its own and reports a start that threw only after
 * every thread has finished.
 */
#include "tests/server_postgres/deployment.h"

#include <exception>
#include <thread>

namespace tessra::test_support {

// A missing answer gives 0, which no HTTP check expects.
int StatusOf(const std::optional<HttpAnswer>& answer) { return answer ? answer->status : 0; }

std::string Describe(const std::optional<HttpAnswer>& answer) {
  if (!answer) return "no answer";
  return std::to_string(answer->status) + " " + answer->body.substr(0, 200);
}

std::vector<std::unique_ptr<RunningServer>> StartAtOnce(DatabaseNodes& database, int count,
                                                       std::vector<std::string> extra) {
  std::vector<std::vector<std::string>> args;
  // The arguments are built on this thread before any starter runs, so each starter only reads its
  // own.
  for (int i = 0; i < count; ++i) args.push_back(database.ServeArgs(extra));
  std::vector<std::unique_ptr<RunningServer>> nodes(count);
  std::vector<std::exception_ptr> failures(count);
  std::vector<std::thread> starters;
  for (int i = 0; i < count; ++i) {
    starters.emplace_back([&, i] {
      try {
        nodes[i] = std::make_unique<RunningServer>(args[i]);
      } catch (...) {
        failures[i] = std::current_exception();
      }
    });
  }
  for (std::thread& starter : starters) starter.join();
  for (const std::exception_ptr& failure : failures) {
    // Only the first failure by index is rethrown; any nodes that did start are destroyed with the
    // vector as it unwinds.
    if (failure) std::rethrow_exception(failure);
  }
  return nodes;
}

Deployment::Deployment(int count)
    : cluster(PostgresCluster::StartPrimary()),
      database(std::make_unique<DatabaseNodes>(cluster->Conninfo())),
      nodes(StartAtOnce(*database, count)) {}

}  // namespace tessra::test_support
