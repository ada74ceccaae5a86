// One libpq connection, used by one thread at a time: statements prepared once per connection,
// values sent and results read in binary (bytea needs no escaping, bigint no parsing), and every
// wait bounded by the caller's deadline. A connection that misses its deadline is closed at once,
// never cancelled: a cancelled COMMIT would be reported as done though its standby may lack it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/storage/postgres/conninfo.h"
#include "server/storage/postgres/libpq_api.h"
#include "shared/error.h"

namespace tessra::server::storage::postgres {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

// A statement this backend runs, prepared on each connection under its index on first use.
struct Query {
  int index;  // unique among queries, below kMaxQueries
  const char* sql;
};
inline constexpr int kMaxQueries = 64;

// The values of one statement: bytes go as bytea, numbers as bigint, both in binary. The values
// are not copied: the bytes must outlive the statement's run.
class Params {
 public:
  Params() = default;
  Params(const Params&) = delete;
  Params& operator=(const Params&) = delete;

  Params& Add(std::string_view bytes);
  Params& Add(std::int64_t number);

  int count() const { return count_; }
  const char* const* values() const { return values_; }
  const int* lengths() const { return lengths_; }
  const int* formats() const { return formats_; }

 private:
  static constexpr int kMax = 8;
  int count_ = 0;
  const char* values_[kMax] = {};
  int lengths_[kMax] = {};
  int formats_[kMax] = {};
  char numbers_[kMax][8] = {};  // bigints in network order
};

// The rows a statement returned (binary).
class Rows {
 public:
  Rows(const LibpqApi& pq, PGresult* result) : result_(result, Clear{&pq}) {}

  int size() const { return pq().PQntuples(result_.get()); }
  // The rows a write changed (INSERT, UPDATE, DELETE).
  std::int64_t changed() const;
  bool IsNull(int row, int column) const {
    return pq().PQgetisnull(result_.get(), row, column) != 0;
  }
  std::string Bytes(int row, int column) const;
  std::int64_t Int(int row, int column) const;

 private:
  struct Clear {
    const LibpqApi* pq;
    void operator()(PGresult* result) const { pq->PQclear(result); }
  };
  const LibpqApi& pq() const { return *result_.get_deleter().pq; }
  std::unique_ptr<PGresult, Clear> result_;
};

class Connection {
 public:
  // Opens libpq on first use, then connects with libpq's own loop, which applies connect_timeout to each host of a multi-host
  // list in turn and skips one that does not accept writes (an asynchronous start cannot: it
  // would wait on the first host until the deadline and never try the next). Every later wait is
  // asynchronous and bounded by a deadline.
  static Result<std::unique_ptr<Connection>> Connect(const ConnectParams& params);

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs `query` with `params` and waits for all of its result until `deadline`. A failure
  // leaves the connection usable unless broken() says otherwise; a statement whose commit
  // came back with a warning that the synchronous standby was not waited for also fails, since
  // its outcome on a failover is unknown. Failure texts hold neither SQL nor values.
  Result<Rows> Run(const Query& query, const Params& params, Deadline deadline);
  // Runs `query` once for each of `runs` in one pipeline: everything is sent at once and the
  // answers come back in one round trip. Meant for reads: any failure fails them all and drops
  // the connection, since a pipeline that broke halfway cannot be told apart from a lost one.
  Result<std::vector<Rows>> RunPipelined(const Query& query, std::span<const Params> runs,
                                         Deadline deadline);
  // Runs statements that take no values, in text (schema steps); the first failure is returned.
  Result<Rows> Execute(const char* sql, Deadline deadline);

  // Lost (closed by the server, a network failure, a missed deadline): it can only be dropped.
  bool broken() const { return conn_ == nullptr || pq_.PQstatus(conn_) != CONNECTION_OK; }
  // Whether the server spoke unasked while the connection was idle (a shutdown notice, a
  // closed socket): such a connection is dropped. A cheap look without waiting.
  bool LostWhileIdle();
  // Whether a transaction is open or failed on this connection.
  bool InTransaction() const;

 private:
  Connection(const LibpqApi& pq, PGconn* conn);
  static void OnNotice(void* self, const PGresult* notice);

  Result<void> Prepare(const Query& query, Deadline deadline);
  // Sends what libpq holds and waits until the whole answer has come; then collects it.
  Result<Rows> Await(Deadline deadline);
  // Sends what libpq holds, waiting for room until `deadline`.
  Result<void> Flush(Deadline deadline);
  // The next result, waiting for it until `deadline`; null at the end of a statement's results.
  Result<PGresult*> NextResult(Deadline deadline);
  // Prepares `query` on this connection unless done before.
  Result<void> EnsurePrepared(const Query& query, Deadline deadline);
  // Closes the connection after a lost wait or socket, and says why.
  Error Drop(std::string why);
  // The first line of libpq's text for the connection's failure.
  std::string ConnectionError() const;

  const LibpqApi& pq_;
  PGconn* conn_;
  // The text each index was prepared with: two queries given one index are caught, not mixed up.
  std::array<const char*, kMaxQueries> prepared_{};
  bool replicationUnconfirmed_ = false;
};

}  // namespace tessra::server::storage::postgres
