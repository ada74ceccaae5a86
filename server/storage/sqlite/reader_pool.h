// Connections for reading, one per thread that reads: reads run inline on many HTTP loop threads
// at once and must not wait on each other or on the writer (WAL lets them proceed together).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "server/storage/sqlite/connection.h"

namespace tessra::server::storage::sqlite {

class ReaderPool {
 public:
  explicit ReaderPool(std::string path);
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // The calling thread's connection, opened on its first read. It stays open until the pool goes
  // away (the server's threads are a fixed set), and only this thread uses it.
  Result<Connection*> ForThisThread();

 private:
  const std::string path_;
  const std::uint64_t id_;  // never reused, so a thread's entry for a closed pool never matches
  std::mutex mutex_;        // guards `open_` only; reads themselves take no lock
  std::vector<std::unique_ptr<Connection>> open_;
};

}  // namespace tessra::server::storage::sqlite
