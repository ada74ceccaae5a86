#include "server/storage/postgres/pool.h"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

namespace tessra::server::storage::postgres {
namespace {

constexpr std::chrono::milliseconds kFirstBackoff{250};
constexpr std::chrono::milliseconds kLongestBackoff{5000};

}  // namespace

Lease::~Lease() {
  if (pool_ != nullptr && connection_ != nullptr) pool_->Release(std::move(connection_));
}

Pool::Pool(ConnectParams params, int size, Prepare prepare)
    : params_(std::move(params)), size_(std::max(size, 1)), prepare_(std::move(prepare)) {}

int Pool::open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void Pool::Release(std::unique_ptr<Connection> connection) {
  // A connection is given back only outside a transaction, so the next call starts clean.
  bool keep = !connection->broken() && !connection->InTransaction();
  if (!keep) connection.reset();
  std::lock_guard lock(mutex_);
  if (keep) {
    idle_.push_back(std::move(connection));
  } else {
    --open_;
  }
  returned_.notify_one();
}

Result<Lease> Pool::Acquire(Deadline deadline) {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.back());
      idle_.pop_back();
      if (!connection->LostWhileIdle()) return Lease(this, std::move(connection));
      // The server went away under the idle connections: the others are most likely gone too,
      // and are checked the same way.
      --open_;
      lock.unlock();
      connection.reset();
      lock.lock();
    }
    if (open_ < size_) break;
    if (returned_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_ >= size_) {
      return Fail(fmt::format("all {} connections to the database stayed busy", size_));
    }
  }
  if (away_ && (probing_ || Clock::now() < retryAt_)) {
    return Fail(fmt::format("cannot reach the database: {}", lastFailure_));
  }
  ++open_;
  const bool probe = away_;
  if (probe) probing_ = true;
  lock.unlock();

  Result<std::unique_ptr<Connection>> made = Connect(deadline);

  lock.lock();
  if (probe) probing_ = false;
  if (!made) {
    --open_;
    returned_.notify_one();
    return Fail(std::move(made).error());
  }
  return Lease(this, std::move(*made));
}

Result<std::unique_ptr<Connection>> Pool::Connect(Deadline deadline) {
  Result<std::unique_ptr<Connection>> made = Connection::Connect(params_);
  if (!made) {
    std::lock_guard lock(mutex_);
    away_ = true;
    backoff_ = std::clamp(backoff_ * 2, kFirstBackoff, kLongestBackoff);
    retryAt_ = Clock::now() + backoff_;
    lastFailure_ = made.error().message();
    return Fail(fmt::format("cannot reach the database: {}", lastFailure_));
  }
  {
    std::lock_guard lock(mutex_);
    away_ = false;
    backoff_ = std::chrono::milliseconds(0);
  }
  if (Result<void> ready = prepare_(**made, deadline); !ready) return Fail(ready.error());
  return made;
}

}  // namespace tessra::server::storage::postgres
