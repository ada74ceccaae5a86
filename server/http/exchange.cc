/*
 * Body bytes are reserved in a budget shared without locks. A microhttpd connection is parked and
 * resumed under the exchange's mutex, so the first Answer wins and no resume reaches a connection
 * after Complete.
 */
#include "server/http/exchange.h"

#include <utility>

namespace tessra::server::http {

bool BodyBudget::Take(size_t bytes) {
  size_t used = used_.load();
  do {
    // Comparing used with limit_ - bytes avoids overflowing used + bytes. A failed
    // compare_exchange reloads used and repeats the check.
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes));
  return true;
}

bool Exchange::ReserveUpTo(size_t total) {
  // Reservations only grow, by the difference: with 4096 held, asking for 10000 takes 5904 more.
  if (total <= reserved_) return true;
  if (!budget_.Take(total - reserved_)) return false;
  reserved_ = total;
  return true;
}

void Exchange::DropBody() {
  body = std::string();
  // reserved_ is zeroed so the destructor does not give the same bytes back a second time.
  budget_.Give(std::exchange(reserved_, 0));
}

bool Exchange::Suspend(const std::atomic<bool>& stopping) {
  if (stopping.load()) return false;
  std::lock_guard lock(mutex_);
  MHD_suspend_connection(connection_);
  parked_ = true;
  return true;
}

bool Exchange::Answer(Reply reply) {
  std::lock_guard lock(mutex_);
  // Both a second answer and an answer after Complete are dropped.
  if (answered_ || completed_) return false;
  answered_ = true;
  reply_ = std::move(reply);
  ResumeLocked();
  return true;
}

void Exchange::Release() {
  std::lock_guard lock(mutex_);
  ResumeLocked();
}

bool Exchange::Settled() {
  std::lock_guard lock(mutex_);
  return answered_ || completed_;
}

std::optional<Reply> Exchange::TakeReply() {
  std::lock_guard lock(mutex_);
  return std::exchange(reply_, std::nullopt);
}

void Exchange::Complete() {
  std::lock_guard lock(mutex_);
  completed_ = true;
  // Only a daemon that is stopping ends a parked connection.
  parked_ = false;
}

void Exchange::ResumeLocked() {
  // Only a connection that is parked and not completed is resumed, so repeated Release calls, or
  // an Answer after Complete, call nothing.
  if (!parked_ || completed_) return;
  parked_ = false;
  MHD_resume_connection(connection_);
}

}  // namespace tessra::server::http
