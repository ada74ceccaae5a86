/*
 * Wraps one libpq connection for prepared statements sent and read in binary, with every wait
 * bounded by a deadline. Params lays values out as the parallel arrays libpq takes, and Rows owns
 * one result and decodes bytea and big-endian bigint columns. Run and Execute send a statement and
 * hand it to Await, which flushes, reads until libpq is idle and keeps one result; RunPipelined
 * uses Flush and NextResult to read one answer per run. Statements are prepared per connection on
 * first use under the names q0, q1, …, and a lost socket or a missed deadline goes through Drop,
 * after which broken() is true.
 */
#include "server/storage/postgres/connection.h"

#include <endian.h>
#include <poll.h>

#include <fmt/core.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <utility>
#include <vector>

namespace tessra::server::storage::postgres {
namespace {

// The statement names "q0", "q1", ... made once.
struct StatementNames {
  // Each name is 'q' followed by the decimal index; to_chars stops one byte short of the end, so
  // the terminator always fits, and index 63 gives "q63".
  StatementNames() {
    for (int i = 0; i < kMaxQueries; ++i) {
      auto [end, ec] = std::to_chars(names[i] + 1, names[i] + sizeof names[i] - 1, i);
      names[i][0] = 'q';
      *end = '\0';
    }
  }
  char names[kMaxQueries][8];
};
// Built once during static initialisation, so Prepare and Run pass a ready name without formatting
// one per call.
const StatementNames kNames;

// The lines of libpq's text that say what failed, joined; the indented hints are left out.
std::string Summarise(const char* text) {
  std::string out;
  std::string_view rest = text == nullptr ? "" : text;
  while (!rest.empty()) {
    std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? "" : rest.substr(end + 1);
    // Lines that start with a tab or a space are indented continuations, and blank lines are
    // skipped; "a\n\thint\nb" gives "a; b".
    if (line.empty() || line.front() == '\t' || line.front() == ' ') continue;
    if (!out.empty()) out += "; ";
    out += line;
  }
  // Null or empty text still yields a message, so a failure never has an empty reason.
  return out.empty() ? std::string("the connection failed") : out;
}

// What a failed statement's result says, without the statement or the values it was given
// (the detail of a constraint failure quotes the values; libpq's own text may quote the SQL).
std::string StatementError(const LibpqApi& pq, const PGresult* result) {
  const char* primary = pq.PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  // Only the primary message is returned, since the detail field may quote the values.
  if (primary == nullptr) return "the statement failed";
  return primary;
}

// Waits until the socket is ready for `events` or the deadline passes (false).
Result<bool> WaitSocket(int socket, short events, Deadline deadline) {
  for (;;) {
    // Rounded up, so a deadline 0.4 ms away still polls for 1 ms instead of giving up early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{.fd = socket, .events = events, .revents = 0};
    // Each poll waits at most 60 s, which keeps the timeout within an int; the loop then
    // recomputes what is left.
    int ready = poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    if (ready > 0) return true;
    // An EINTR, or a poll that returns 0 before the deadline, loops again; only other poll errors
    // fail.
    if (ready < 0 && errno != EINTR) return Fail(fmt::format("poll: {}", std::strerror(errno)));
  }
}

}  // namespace

Params& Params::Add(std::string_view bytes) {
  // Only the pointer is stored, so the caller's bytes must live until the statement is sent;
  // format 1 marks the value as binary.
  values_[count_] = bytes.data();
  lengths_[count_] = static_cast<int>(bytes.size());
  formats_[count_] = 1;
  ++count_;
  return *this;
}

Params& Params::Add(std::int64_t number) {
  // A binary bigint is eight big-endian bytes, so -1 is sent as eight 0xff bytes; they are kept in
  // numbers_ so that values_ can point at them.
  std::uint64_t wire = htobe64(static_cast<std::uint64_t>(number));
  std::memcpy(numbers_[count_], &wire, sizeof wire);
  values_[count_] = numbers_[count_];
  lengths_[count_] = sizeof wire;
  formats_[count_] = 1;
  ++count_;
  return *this;
}

std::int64_t Rows::changed() const {
  const char* text = pq().PQcmdTuples(result_.get());
  std::int64_t n = 0;
  // PQcmdTuples gives the count as text, which is empty for commands that report none; from_chars
  // then fails and the result stays 0.
  std::from_chars(text, text + std::strlen(text), n);
  return n;
}

std::string Rows::Bytes(int row, int column) const {
  // Built from a pointer and a length, so bytea holding zero bytes comes through whole.
  return std::string(pq().PQgetvalue(result_.get(), row, column),
                     static_cast<std::size_t>(pq().PQgetlength(result_.get(), row, column)));
}

std::int64_t Rows::Int(int row, int column) const {
  // A binary bigint is exactly 8 bytes; any other length, including the 0 of a NULL, reads as 0.
  if (pq().PQgetlength(result_.get(), row, column) != 8) return 0;
  std::uint64_t wire = 0;
  std::memcpy(&wire, pq().PQgetvalue(result_.get(), row, column), sizeof wire);
  return static_cast<std::int64_t>(be64toh(wire));
}

Result<std::unique_ptr<Connection>> Connection::Connect(const ConnectParams& params) {
  TRY_ASSIGN(const LibpqApi* pq, LibpqApi::Get());
  std::vector<const char*> keywords, values;
  // The keywords and values are read as pairs, and libpq wants each list ended by a null; the
  // final 0 stops libpq from parsing dbname as a connection string.
  for (std::size_t i = 0; i < params.keywords.size(); ++i) {
    keywords.push_back(params.keywords[i].c_str());
    values.push_back(params.values[i].c_str());
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = pq->PQconnectdbParams(keywords.data(), values.data(), 0);
  if (conn == nullptr) return Fail("out of memory for a connection");
  // Wrapped before the status checks, so that its destructor calls PQfinish on both failure paths
  // below.
  std::unique_ptr<Connection> connection(new Connection(*pq, conn));
  if (pq->PQstatus(conn) != CONNECTION_OK) return Fail(connection->ConnectionError());
  // In non-blocking mode, sends and PQflush return instead of blocking, so only the
  // deadline-bounded waits below can hold a thread.
  if (pq->PQsetnonblocking(conn, 1) != 0) return Fail(connection->ConnectionError());
  return connection;
}

Connection::Connection(const LibpqApi& pq, PGconn* conn) : pq_(pq), conn_(conn) {
  // The receiver gets `this` back on every notice, so a Connection must stay at one address; it
  // cannot be copied.
  pq_.PQsetNoticeReceiver(conn_, &Connection::OnNotice, this);
}

Connection::~Connection() {
  if (conn_ != nullptr) pq_.PQfinish(conn_);
}

// A commit that waits for a synchronous standby returns with a warning, instead of an error,
// when the wait is cut short: the transaction is committed here but perhaps not on the standby
// that a failover would promote. The warning is known by the server function that raises it,
// which no message language changes, or else by its English text.
void Connection::OnNotice(void* self, const PGresult* notice) {
  // Only sets the flag: Run and Execute clear it before each statement, and Await fails the
  // statement when it is set.
  Connection& connection = *static_cast<Connection*>(self);
  const char* function = connection.pq_.PQresultErrorField(notice, PG_DIAG_SOURCE_FUNCTION);
  const char* primary = connection.pq_.PQresultErrorField(notice, PG_DIAG_MESSAGE_PRIMARY);
  if ((function != nullptr && std::strcmp(function, "SyncRepWaitForLSN") == 0) ||
      (primary != nullptr && std::strstr(primary, "wait for synchronous replication") != nullptr)) {
    connection.replicationUnconfirmed_ = true;
  }
}

std::string Connection::ConnectionError() const {
  return Summarise(pq_.PQerrorMessage(conn_));
}

Error Connection::Drop(std::string why) {
  // Once conn_ is null, broken() is true, so every later Run, Execute or RunPipelined fails at
  // once.
  if (conn_ != nullptr) pq_.PQfinish(conn_);
  conn_ = nullptr;
  return Error(std::move(why));
}

// An idle connection is sent nothing unasked that this backend uses (no LISTEN): what comes is
// the server's last word before it closes the connection, or the close itself.
bool Connection::LostWhileIdle() {
  if (broken()) return true;
  pollfd fd{.fd = pq_.PQsocket(conn_), .events = POLLIN, .revents = 0};
  // With a zero timeout, any non-zero return means data, a hang-up or a poll error, and each of
  // these counts as lost.
  return poll(&fd, 1, 0) != 0;
}

bool Connection::InTransaction() const {
  if (conn_ == nullptr) return false;
  PGTransactionStatusType status = pq_.PQtransactionStatus(conn_);
  // A failed transaction still needs a ROLLBACK, so it counts as open.
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR;
}

Result<Rows> Connection::Await(Deadline deadline) {
  // Every exit through `lost` closes the connection; only a statement error on a healthy
  // connection leaves it usable.
  auto lost = [&](std::string why) { return Fail(Drop(std::move(why))); };
  auto late = [&] {
    return lost("no answer from the database in time; the connection was closed");
  };
  for (;;) {
    // Non-blocking sends can leave data queued, and PQflush returns 1 until all of it has gone;
    // input is read while waiting, so that neither side stalls on a full buffer.
    int flushed = pq_.PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) return lost(ConnectionError());
    TRY_ASSIGN(bool ready, WaitSocket(pq_.PQsocket(conn_), POLLIN | POLLOUT, deadline));
    if (!ready) return late();
    if (pq_.PQconsumeInput(conn_) == 0) return lost(ConnectionError());
  }
  PGresult* kept = nullptr;
  for (;;) {
    // PQisBusy turns false once a whole result can be taken without blocking.
    while (pq_.PQisBusy(conn_)) {
      Result<bool> ready = WaitSocket(pq_.PQsocket(conn_), POLLIN, deadline);
      if (!ready || !*ready) {
        pq_.PQclear(kept);
        return ready ? late() : lost(ready.error().message());
      }
      if (pq_.PQconsumeInput(conn_) == 0) {
        pq_.PQclear(kept);
        return lost(ConnectionError());
      }
    }
    PGresult* next = pq_.PQgetResult(conn_);
    // Null means the command has no more results; Execute with several statements gives one result
    // for each.
    if (next == nullptr) break;
    // The first error wins; otherwise the first result.
    if (kept == nullptr ||
        (pq_.PQresultStatus(kept) != PGRES_FATAL_ERROR &&
         pq_.PQresultStatus(next) == PGRES_FATAL_ERROR)) {
      // For results OK, ERROR, ERROR the first ERROR is kept, and for OK, OK the first OK;
      // whichever result is not kept is cleared next.
      std::swap(kept, next);
    }
    pq_.PQclear(next);
  }
  // Nothing came back, so the only reason left to report is the connection's own error, and the
  // connection is dropped.
  if (kept == nullptr) return lost(ConnectionError());
  // Rows now owns kept and clears it on every return below.
  Rows rows(pq_, kept);
  ExecStatusType status = pq_.PQresultStatus(kept);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string why = StatementError(pq_, kept);
    // A statement error on a connection that has also gone bad drops it, so callers then see
    // broken().
    if (pq_.PQstatus(conn_) != CONNECTION_OK) return lost(std::move(why));
    return Fail(std::move(why));
  }
  // Checked only after success: the warning comes with a COMMIT that otherwise succeeded, and
  // OnNotice set the flag while results were read.
  if (replicationUnconfirmed_) {
    return Fail(
        "the commit was not confirmed by the synchronous standby, so it may be lost on a "
        "failover");
  }
  return rows;
}

Result<void> Connection::Prepare(const Query& query, Deadline deadline) {
  // The name comes from the index, so one query has the same name on every connection.
  if (pq_.PQsendPrepare(conn_, kNames.names[query.index], query.sql, 0, nullptr) == 0) {
    return Fail(Drop(ConnectionError()));
  }
  TRY(Await(deadline));
  // Recorded only after the server accepted the statement, so a failed prepare is tried again on
  // the next use.
  prepared_[static_cast<std::size_t>(query.index)] = query.sql;
  return {};
}

Result<void> Connection::EnsurePrepared(const Query& query, Deadline deadline) {
  const char* prepared = prepared_[static_cast<std::size_t>(query.index)];
  // Pointers are compared, not text: a second Query with the same index but another sql pointer
  // fails below.
  if (prepared == query.sql) return {};
  if (prepared != nullptr) {
    return Fail(fmt::format("two statements share the index {}", query.index));
  }
  return Prepare(query, deadline);
}

Result<Rows> Connection::Run(const Query& query, const Params& params, Deadline deadline) {
  if (broken()) return Fail("the connection to the database was lost");
  TRY(EnsurePrepared(query, deadline));
  // Cleared before sending, so a flag left by an earlier statement cannot fail this one.
  replicationUnconfirmed_ = false;
  if (pq_.PQsendQueryPrepared(conn_, kNames.names[query.index], params.count(),
                              params.values(), params.lengths(), params.formats(), 1) == 0) {
    return Fail(Drop(ConnectionError()));
  }
  return Await(deadline);
}

Result<void> Connection::Flush(Deadline deadline) {
  for (;;) {
    int flushed = pq_.PQflush(conn_);
    if (flushed == 0) return {};
    if (flushed < 0) return Fail(Drop(ConnectionError()));
    Result<bool> ready = WaitSocket(pq_.PQsocket(conn_), POLLIN | POLLOUT, deadline);
    if (!ready) return Fail(Drop(ready.error().message()));
    if (!*ready) return Fail(Drop("no answer from the database in time; the connection was closed"));
    if (pq_.PQconsumeInput(conn_) == 0) return Fail(Drop(ConnectionError()));
  }
}

Result<PGresult*> Connection::NextResult(Deadline deadline) {
  while (pq_.PQisBusy(conn_)) {
    Result<bool> ready = WaitSocket(pq_.PQsocket(conn_), POLLIN, deadline);
    if (!ready) return Fail(Drop(ready.error().message()));
    if (!*ready) return Fail(Drop("no answer from the database in time; the connection was closed"));
    if (pq_.PQconsumeInput(conn_) == 0) return Fail(Drop(ConnectionError()));
  }
  return pq_.PQgetResult(conn_);
}

Result<std::vector<Rows>> Connection::RunPipelined(const Query& query, std::span<const Params> runs,
                                                   Deadline deadline) {
  if (broken()) return Fail("the connection to the database was lost");
  TRY(EnsurePrepared(query, deadline));
  // Pipeline mode lets every run be queued before any answer is read.
  if (pq_.PQenterPipelineMode(conn_) != 1) return Fail(Drop(ConnectionError()));
  for (const Params& params : runs) {
    if (pq_.PQsendQueryPrepared(conn_, kNames.names[query.index], params.count(),
                                params.values(), params.lengths(), params.formats(), 1) == 0) {
      return Fail(Drop(ConnectionError()));
    }
  }
  // The sync marks where the pipeline ends; its own result comes after the last statement's.
  if (pq_.PQpipelineSync(conn_) != 1) return Fail(Drop(ConnectionError()));
  // Only flushes, because the answers must be read one statement at a time through NextResult
  // instead of being gathered into one by Await.
  TRY(Flush(deadline));
  std::vector<Rows> answers;
  answers.reserve(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // Each statement's results end with a null.
    TRY_ASSIGN(PGresult* result, NextResult(deadline));
    if (result == nullptr) return Fail(Drop("the database answered fewer statements than sent"));
    Rows rows(pq_, result);
    // Only row-returning results are accepted, which fits reads; a command or an error fails the
    // whole batch and drops the connection.
    if (pq_.PQresultStatus(result) != PGRES_TUPLES_OK) {
      return Fail(Drop(StatementError(pq_, result)));
    }
    TRY_ASSIGN(PGresult* end, NextResult(deadline));
    if (end != nullptr) {
      pq_.PQclear(end);
      return Fail(Drop("a statement of a pipeline answered more than once"));
    }
    answers.push_back(std::move(rows));
  }
  TRY_ASSIGN(PGresult* sync, NextResult(deadline));
  // After the last run, libpq must give the PGRES_PIPELINE_SYNC result; anything else means the
  // results and the runs no longer line up.
  const bool synced = sync != nullptr && pq_.PQresultStatus(sync) == PGRES_PIPELINE_SYNC;
  pq_.PQclear(sync);
  if (!synced) return Fail(Drop("a pipeline did not end where it was sent to end"));
  // Pipeline mode can be left only once every result has been read, as it has been here.
  if (pq_.PQexitPipelineMode(conn_) != 1) return Fail(Drop(ConnectionError()));
  return answers;
}

Result<Rows> Connection::Execute(const char* sql, Deadline deadline) {
  if (broken()) return Fail("the connection to the database was lost");
  replicationUnconfirmed_ = false;
  // PQsendQuery uses the simple protocol, which takes several statements in one string and returns
  // text; no values can be bound.
  if (pq_.PQsendQuery(conn_, sql) == 0) return Fail(Drop(ConnectionError()));
  return Await(deadline);
}

}  // namespace tessra::server::storage::postgres
