// A fixed number of threads for work that may wait (storage writes), fed from a bounded queue,
// so that a slow store makes requests wait or be refused instead of piling up without end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tessra::server::http {

class WorkerPool {
 public:
  WorkerPool(size_t threads, size_t maxQueued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // False when the queue is full or the pool is shut down; the job is then not run.
  bool Submit(std::function<void()> job);

  // Runs the jobs already queued, then ends the threads. Idempotent.
  void Shutdown();

 private:
  void Work();

  const size_t max_queued_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tessra::server::http
