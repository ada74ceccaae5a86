// One thread that runs callbacks at their time: the deadlines of requests and the hold-back of
// answers, neither of which may sleep on a connection's loop thread. Callbacks run one at a time
// on that thread and must be short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace tessra::server::http {

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = uint64_t;

  TimerQueue();
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Runs `callback` once `after` has passed. Ids are never 0.
  Id Schedule(Clock::duration after, std::function<void()> callback);

  // The callback of `id` does not run unless it already began; unknown ids are ignored.
  void Cancel(Id id);

  // Ends the thread; callbacks not yet run never run. Idempotent.
  void Shutdown();

 private:
  void Run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::pair<Clock::time_point, Id>, std::function<void()>> pending_;
  std::map<Id, Clock::time_point> due_;
  Id next_id_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tessra::server::http
