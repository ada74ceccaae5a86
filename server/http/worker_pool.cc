/*
 * Runs submitted jobs on a fixed set of threads that share one FIFO queue bounded by max_queued_.
 * Submit pushes a job and wakes one worker, and Work pops under the mutex and runs the job
 * unlocked.
 */
#include "server/http/worker_pool.h"

#include <utility>

namespace tessra::server::http {

WorkerPool::WorkerPool(size_t threads, size_t maxQueued) : max_queued_(maxQueued) {
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

WorkerPool::~WorkerPool() { Shutdown(); }

bool WorkerPool::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_ || queue_.size() >= max_queued_) return false;
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void WorkerPool::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
}

void WorkerPool::Work() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // The queue can be empty here only when stopping, so jobs queued before Shutdown still run
      // before each worker exits.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    job();
  }
}

}  // namespace tessra::server::http
