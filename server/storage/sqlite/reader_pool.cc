#include "server/storage/sqlite/reader_pool.h"

#include <atomic>
#include <utility>

#include "server/storage/sqlite/commit_marker.h"

namespace tessra::server::storage::sqlite {

using Clock = std::chrono::steady_clock;

struct ReaderPool::Reader {
  explicit Reader(Connection opened) : connection(std::move(opened)) {}

  std::mutex mutex;  // held by the reading thread during a read, and by the sweep
  Connection connection;
  CommitMarker marker;
  CommitMarker::Value seen{};  // the marker just before the open transaction began
  Clock::time_point lastRead;
};

namespace {

std::atomic<std::uint64_t> nextPoolId{1};

// This thread's reader of each pool it read through: a handful of entries at most.
thread_local std::vector<std::pair<std::uint64_t, ReaderPool::Reader*>> threadReaders;

constexpr int kReaderBusyMillis = 2000;
constexpr std::string_view kBeginRead = "BEGIN";
// A read has nothing to commit: this ends it, and never waits.
constexpr std::string_view kEndRead = "ROLLBACK";

void EndTransaction(Connection& connection) {
  if (connection.InTransaction()) IgnoreError(connection.Run(kEndRead));
}

}  // namespace

ReaderPool::ReaderPool(std::string path, std::chrono::milliseconds idleEnd)
    : path_(std::move(path)), id_(nextPoolId++), idleEnd_(idleEnd),
      sweeper_([this] { SweepUntilStopped(); }) {}

ReaderPool::~ReaderPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  sweeper_.join();
}

Connection& ReaderPool::Lease::connection() { return reader_->connection; }

void ReaderPool::Lease::Abandon() { EndTransaction(reader_->connection); }

Result<ReaderPool::Lease> ReaderPool::Acquire() {
  TRY_ASSIGN(Reader * reader, ForThisThread());
  std::unique_lock hold(reader->mutex);
  reader->lastRead = Clock::now();
  Connection& connection = reader->connection;
  if (!reader->marker.known()) return Lease(*reader, std::move(hold));  // a transaction per read
  CommitMarker::Value now = reader->marker.Now();
  if (connection.InTransaction()) {
    if (now == reader->seen) return Lease(*reader, std::move(hold));
    EndTransaction(connection);
  }
  // Read before the transaction begins: a commit in between makes the next read begin anew.
  reader->seen = now;
  TRY(connection.Run(kBeginRead));
  return Lease(*reader, std::move(hold));
}

Result<ReaderPool::Reader*> ReaderPool::ForThisThread() {
  for (const auto& [id, reader] : threadReaders) {
    if (id == id_) return reader;
  }
  TRY_ASSIGN(Connection opened, Connection::Open(path_, SQLITE_OPEN_READWRITE, kReaderBusyMillis));
  // The readers never write: a mistake here fails instead of bypassing the writer's lock.
  TRY(opened.Exec("PRAGMA query_only = ON"));
  // One read opens the WAL and its shared memory, where the marker lies.
  TRY(QueryInt(opened, "PRAGMA schema_version"));
  auto owned = std::make_unique<Reader>(std::move(opened));
  owned->marker = CommitMarker::Of(owned->connection);
  Reader* reader = owned.get();
  {
    std::lock_guard lock(mutex_);
    open_.push_back(std::move(owned));
  }
  threadReaders.emplace_back(id_, reader);
  return reader;
}

void ReaderPool::SweepUntilStopped() {
  std::unique_lock lock(mutex_);
  while (!stop_.wait_for(lock, idleEnd_, [this] { return stopping_; })) {
    const Clock::time_point idleSince = Clock::now() - idleEnd_;
    for (const auto& reader : open_) {
      // A reader in use is not idle; one that is waits for the next sweep.
      std::unique_lock hold(reader->mutex, std::try_to_lock);
      if (hold && reader->lastRead <= idleSince) EndTransaction(reader->connection);
    }
  }
}

}  // namespace tessra::server::storage::sqlite
