// One request on its way through the server, shared by the connection's loop thread, a worker
// and the timers. The connection may be parked (suspended) while a worker or a timer has the
// request; whoever finishes first answers, later answers are dropped, and once the connection
// is gone nothing touches it again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <microhttpd.h>

#include "server/http/reply.h"
#include "server/http/routes.h"
#include "server/http/timer_queue.h"

namespace tessra::server::http {

// A cap on the request bodies held at once, across all connections.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  // False, taking nothing, when `bytes` more would pass the cap.
  bool Take(size_t bytes);
  void Give(size_t bytes) { used_.fetch_sub(bytes); }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

class Exchange {
 public:
  // `budget` outlives the exchange.
  Exchange(MHD_Connection* connection, BodyBudget& budget)
      : connection_(connection), budget_(budget) {}
  ~Exchange() { budget_.Give(reserved_); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Filled on the loop thread before the request is handed on, read-only afterwards.
  std::chrono::steady_clock::time_point begun;  // when its headers were read
  const Route* route = nullptr;
  std::vector<std::string> args;
  std::string bearer;
  std::string address;
  std::string body;
  std::optional<size_t> length;  // the announced Content-Length
  bool chunked = false;          // the body comes in chunks, its length unknown
  size_t received = 0;           // body bytes read, kept or not
  size_t dropped = 0;            // body bytes read and not kept since `early` was decided
  // An answer decided before the whole body was read (refused route, body too large, budget
  // exhausted); the rest of the body is then read and dropped.
  std::optional<Reply> early;
  std::optional<Reply> held;  // an answer being held back (latency)
  bool delayed = false;  // the answer was already held back once
  // It has its audit line, or needs none from the http layer: refused and audited here or by
  // the screening, or answered by us (the service audits what it answers). Loop thread only.
  bool audited = false;
  TimerQueue::Id deadline = 0;

  // Whether more of the body is still to come.
  bool AwaitsBody() const { return chunked || (length && received < *length); }

  // Room in the budget for a body of `total` bytes; false, taking nothing more, when the cap
  // is reached.
  bool ReserveUpTo(size_t total);
  // Lets go of the body kept so far and of its room in the budget.
  void DropBody();

  // Loop thread, inside the access handler: parks the connection, unless the server is
  // `stopping` (then false).
  bool Suspend(const std::atomic<bool>& stopping);
  // Any thread: the answer, unless there is one already or the connection is gone; a parked
  // connection goes on. False when `reply` was dropped.
  bool Answer(Reply reply);
  // Any thread: a parked connection goes on (its hold-back is over).
  void Release();
  // Whether an answer exists or the connection is gone: work for it is of no use any more.
  bool Settled();
  // Loop thread: the answer, once there is one.
  std::optional<Reply> TakeReply();
  // Loop thread: the request ended (answered, failed or the client left).
  void Complete();

 private:
  void ResumeLocked();

  std::mutex mutex_;
  MHD_Connection* connection_;
  BodyBudget& budget_;
  size_t reserved_ = 0;
  bool parked_ = false;
  bool completed_ = false;
  std::optional<Reply> reply_;
  bool answered_ = false;
};

}  // namespace tessra::server::http
