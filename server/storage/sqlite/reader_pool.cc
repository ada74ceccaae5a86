#include "server/storage/sqlite/reader_pool.h"

#include <fmt/core.h>

#include <utility>

namespace tessra::server::storage::sqlite {

using Clock = std::chrono::steady_clock;

struct ReaderPool::Reader {
  explicit Reader(Connection opened) : connection(std::move(opened)) {}

  std::mutex mutex;  // held by the reading thread during a read, and by the sweep
  Connection connection;
  std::uint64_t seen = 0;  // the writer's count of commits just before the open transaction began
  Clock::time_point lastRead;
};

namespace {

std::atomic<std::uint64_t> nextPoolId{1};

// This thread's reader of each pool it read through: a handful of entries at most.
thread_local std::vector<std::pair<std::uint64_t, ReaderPool::Reader*>> threadReaders;

constexpr int kReaderBusyMillis = 2000;
constexpr std::string_view kJournalMode = "PRAGMA journal_mode";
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
  // Pairs with the writer's release: a commit counted here is in the snapshot taken below.
  const std::uint64_t now = commits_.load(std::memory_order_acquire);
  if (connection.InTransaction()) {
    if (now == reader->seen) return Lease(*reader, std::move(hold));
    EndTransaction(connection);
  }
  // Read before the transaction takes its snapshot (at its first read): a commit in between is
  // counted after `now`, so the next read begins anew.
  reader->seen = now;
  TRY(connection.Run(kBeginRead));
  return Lease(*reader, std::move(hold));
}

Result<ReaderPool::Reader*> ReaderPool::ForThisThread() {
  for (const auto& [id, reader] : threadReaders) {
    if (id == id_) return reader;
  }
  TRY_ASSIGN(Connection opened, Connection::Open(path_, SQLITE_OPEN_READWRITE, kReaderBusyMillis));
  // Without WAL a kept read transaction would lock every writer out.
  {
    TRY_ASSIGN(Statement mode, opened.Prepare(kJournalMode));
    TRY_ASSIGN(bool row, mode.Step());
    if (!row || mode.Bytes(0) != "wal") {
      return Fail(fmt::format("its journal mode is {}, not wal", row ? mode.Bytes(0) : "unknown"));
    }
  }
  // The readers never write: a mistake here fails instead of bypassing the writer's lock.
  TRY(opened.Exec("PRAGMA query_only = ON"));
  auto owned = std::make_unique<Reader>(std::move(opened));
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
