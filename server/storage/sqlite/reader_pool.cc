#include "server/storage/sqlite/reader_pool.h"

#include <atomic>
#include <utility>

namespace tessra::server::storage::sqlite {
namespace {

std::atomic<std::uint64_t> nextPoolId{1};

// This thread's connection of each pool it read through: a handful of entries at most.
thread_local std::vector<std::pair<std::uint64_t, Connection*>> threadReaders;

constexpr int kReaderBusyMillis = 2000;

}  // namespace

ReaderPool::ReaderPool(std::string path) : path_(std::move(path)), id_(nextPoolId++) {}

Result<Connection*> ReaderPool::ForThisThread() {
  for (const auto& [id, connection] : threadReaders) {
    if (id == id_) return connection;
  }
  TRY_ASSIGN(Connection opened, Connection::Open(path_, SQLITE_OPEN_READWRITE, kReaderBusyMillis));
  // The readers never write: a mistake here fails instead of bypassing the writer's lock.
  TRY(opened.Exec("PRAGMA query_only = ON"));
  auto owned = std::make_unique<Connection>(std::move(opened));
  Connection* connection = owned.get();
  {
    std::lock_guard lock(mutex_);
    open_.push_back(std::move(owned));
  }
  threadReaders.emplace_back(id_, connection);
  return connection;
}

}  // namespace tessra::server::storage::sqlite
