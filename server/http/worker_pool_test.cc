/*
 * Holds the pool's only thread in a first job that waits on a promise, then checks that two jobs
 * queue, a third is refused, Shutdown runs both queued jobs, and the shut pool refuses more.
 */
#include "server/http/worker_pool.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

namespace tessra::server::http {
namespace {

TEST(WorkerPoolTest, RefusesJobsBeyondTheQueueAndRunsQueuedOnesBeforeShuttingDown) {
  WorkerPool pool(1, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.Submit([&] {
    started.set_value();
    released.wait();
    ++ran;
  }));
  // Waiting here ensures the first job has left the queue, so both queue places are free for the
  // next two jobs.
  started.get_future().wait();
  // The one thread is busy: two jobs wait, the third is refused.
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));
  EXPECT_TRUE(pool.Submit([&] { ++ran; }));
  EXPECT_FALSE(pool.Submit([&] { ++ran; }));
  release.set_value();
  pool.Shutdown();
  EXPECT_EQ(ran.load(), 3);
  EXPECT_FALSE(pool.Submit([&] { ++ran; }));
}

}  // namespace
}  // namespace tessra::server::http
