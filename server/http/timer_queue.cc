/*
 * Runs scheduled callbacks on one thread in order of due time. Schedule and Cancel update two maps
 * under one mutex: pending_, keyed by (time, id) so its first entry is the next one due, and due_,
 * which maps an id to its time so Cancel can find the entry. Run waits on wake_ until that first
 * entry is due.
 */
#include "server/http/timer_queue.h"

namespace tessra::server::http {

TimerQueue::TimerQueue() : thread_([this] { Run(); }) {}

TimerQueue::~TimerQueue() { Shutdown(); }

TimerQueue::Id TimerQueue::Schedule(Clock::duration after, std::function<void()> callback) {
  Clock::time_point when = Clock::now() + after;
  bool earliest;
  Id id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    pending_.emplace(std::pair(when, id), std::move(callback));
    due_.emplace(id, when);
    // Only a new first entry needs a wake, because a later entry is reached once the thread's
    // current wait ends.
    earliest = pending_.begin()->first.second == id;
  }
  if (earliest) wake_.notify_one();
  return id;
}

void TimerQueue::Cancel(Id id) {
  std::lock_guard lock(mutex_);
  auto due = due_.find(id);
  if (due == due_.end()) return;
  pending_.erase(std::pair(due->second, id));
  due_.erase(due);
}

void TimerQueue::Shutdown() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    pending_.clear();
    due_.clear();
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void TimerQueue::Run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (pending_.empty()) {
      wake_.wait(lock);
      continue;
    }
    auto first = pending_.begin();
    // A copy: the entry may be cancelled, and its node freed, while this thread waits.
    const Clock::time_point due = first->first.first;
    if (due > Clock::now()) {
      wake_.wait_until(lock, due);
      continue;
    }
    std::function<void()> callback = std::move(first->second);
    due_.erase(first->first.second);
    pending_.erase(first);
    // The callback runs unlocked so it may call Schedule or Cancel without deadlocking on mutex_.
    lock.unlock();
    callback();
    lock.lock();
  }
}

}  // namespace tessra::server::http
