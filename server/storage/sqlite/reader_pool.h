// Connections for reading, one per thread that reads: reads run inline on many HTTP loop threads
// at once and must not wait on each other or on the writer (WAL lets them proceed together).
//
// A reader keeps its read transaction from one read to the next for as long as the writer has
// counted no commit since it began: beginning and ending one takes locks that every reading
// thread contends on, which would otherwise cost more than the read. The count is this
// process's own, so the serving process must be the database's only writer; commits of another
// process are seen once the writer here commits or the reader's transaction is swept. A
// transaction kept by a thread that stopped reading is ended by a sweep, so that checkpoints are
// not held back. The database must be in WAL mode, where a kept read transaction holds off no
// writer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/storage/sqlite/connection.h"

namespace tessra::server::storage::sqlite {

class ReaderPool {
 public:
  struct Reader;  // a thread's connection and what it knows of its transaction

  // Transactions idle for `idleEnd` are ended within about twice that.
  explicit ReaderPool(std::string path,
                      std::chrono::milliseconds idleEnd = std::chrono::milliseconds(200));
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;
  ~ReaderPool();

  // The calling thread's connection for one read, in a transaction that sees every commit made
  // before this call. Only this thread uses it while the lease lasts.
  class Lease {
   public:
    Connection& connection();
    // Ends the transaction, after a read that failed: the next one starts afresh.
    void Abandon();

   private:
    friend class ReaderPool;
    Lease(Reader& reader, std::unique_lock<std::mutex> hold)
        : reader_(&reader), hold_(std::move(hold)) {}
    Reader* reader_;
    std::unique_lock<std::mutex> hold_;
  };

  // Opens the thread's connection on its first read. It stays open until the pool goes away
  // (the server's threads are a fixed set). Fails for a database not in WAL mode.
  Result<Lease> Acquire();

  // Called by the writer after each commit (or attempt at one), before it answers: from here on
  // every reader begins a new transaction.
  void Committed() { commits_.fetch_add(1, std::memory_order_release); }

 private:
  Result<Reader*> ForThisThread();
  void SweepUntilStopped();

  const std::string path_;
  const std::uint64_t id_;  // never reused, so a thread's entry for a closed pool never matches
  const std::chrono::milliseconds idleEnd_;
  std::atomic<std::uint64_t> commits_{0};
  std::mutex mutex_;  // guards `open_` and `stopping_`; reads themselves take only their reader's
  std::condition_variable stop_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Reader>> open_;
  std::thread sweeper_;  // last: started once everything it uses is ready
};

}  // namespace tessra::server::storage::sqlite
