/*
 * Tests TimerQueue with real short delays, waiting on promises with a five-second cap so a broken
 * queue fails the test instead of hanging.
 */
#include "server/http/timer_queue.h"

#include <atomic>
#include <future>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

namespace tessra::server::http {
namespace {

using std::chrono::milliseconds;

TEST(TimerQueueTest, RunsCallbacksInTheOrderOfTheirTime) {
  TimerQueue timers;
  std::mutex mutex;
  std::string order;
  std::promise<void> done;
  auto note = [&](char c) {
    std::lock_guard lock(mutex);
    order += c;
  };
  // Scheduled first but due last, so the expected "abc" checks due time and not call order; its
  // promise marks that all three have run.
  timers.Schedule(milliseconds(60), [&] {
    note('c');
    done.set_value();
  });
  timers.Schedule(milliseconds(20), [&] { note('a'); });
  timers.Schedule(milliseconds(40), [&] { note('b'); });
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  std::lock_guard lock(mutex);
  EXPECT_EQ(order, "abc");
}

TEST(TimerQueueTest, CancelledAndShutDownCallbacksNeverRun) {
  std::atomic<int> ran{0};
  std::promise<void> later;
  {
    TimerQueue timers;
    TimerQueue::Id cancelled = timers.Schedule(milliseconds(10), [&] { ++ran; });
    timers.Schedule(milliseconds(30), [&] { later.set_value(); });
    timers.Cancel(cancelled);
    timers.Cancel(cancelled);  // twice, and an unknown id: nothing happens
    timers.Cancel(12345);
    // Once the 30 ms callback has run, the cancelled 10 ms one would already have run had Cancel
    // failed.
    ASSERT_EQ(later.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    timers.Schedule(std::chrono::hours(1), [&] { ++ran; });
    timers.Shutdown();  // does not wait for the hour
  }
  // Read after the block, so the destructor's Shutdown has already joined the timer thread.
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace tessra::server::http
