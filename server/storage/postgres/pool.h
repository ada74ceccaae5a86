// A bounded set of connections shared by the threads that call the storage. A call takes one
// connection for its whole length and gives it back; a connection found lost is dropped and a
// new one made in its place. While the database cannot be reached, one call at a time tries
// again, no sooner than a backoff that doubles up to a few seconds, and the others fail at once
// with the reason of the last attempt: no call waits on a database that is away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/storage/postgres/connection.h"

namespace tessra::server::storage::postgres {

class Pool;

// One connection taken from the pool, given back (or dropped when broken) when this goes away.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Connection> connection)
      : pool_(pool), connection_(std::move(connection)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();

  Connection& operator*() const { return *connection_; }
  Connection* operator->() const { return connection_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> connection_;
};

class Pool {
 public:
  // Runs on every new connection before its first use (the schema check); its failure drops it.
  using Prepare = std::function<Result<void>(Connection&, Deadline)>;

  Pool(ConnectParams params, int size, Prepare prepare);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // A connection for one call: an idle one, or a new one while fewer than `size` exist. Waits
  // for a connection to come back until `deadline`.
  Result<Lease> Acquire(Deadline deadline);

  // How many connections exist (idle and in use).
  int open() const;

 private:
  friend class Lease;
  void Release(std::unique_ptr<Connection> connection);
  // Makes a new connection for a call that holds a place for it; clears the place on failure.
  Result<std::unique_ptr<Connection>> Connect(Deadline deadline);

  const ConnectParams params_;
  const int size_;
  const Prepare prepare_;

  mutable std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;
  int open_ = 0;  // idle, in use, and being made

  // The database's reachability as the last attempt found it.
  bool away_ = false;
  bool probing_ = false;  // one call is trying to reach it
  Clock::time_point retryAt_{};
  std::chrono::milliseconds backoff_{0};
  std::string lastFailure_;
};

}  // namespace tessra::server::storage::postgres
