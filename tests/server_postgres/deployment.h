// Nodes of tessra-server sharing one PostgreSQL database, as the suite drives them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/postgres_cluster.h"
#include "tests/support/tessra_server.h"

namespace tessra::test_support {

// The status of an answer; 0 when none came.
int StatusOf(const std::optional<HttpAnswer>& answer);
// "STATUS BODY" (the body cut short), or "no answer", for failure messages.
std::string Describe(const std::optional<HttpAnswer>& answer);

// `count` nodes of `database` started side by side, each with `extra` flags; returns once every
// one has printed its listening line (throws when one does not).
std::vector<std::unique_ptr<RunningServer>> StartAtOnce(DatabaseNodes& database, int count,
                                                       std::vector<std::string> extra = {});

// A primary with an empty database and `count` nodes serving it.
struct Deployment {
  explicit Deployment(int count);

  std::unique_ptr<PostgresCluster> cluster;
  std::unique_ptr<DatabaseNodes> database;
  std::vector<std::unique_ptr<RunningServer>> nodes;
};

}  // namespace tessra::test_support
