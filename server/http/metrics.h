// The server's counts for the operator's scraper (GET /metrics, Prometheus text format):
// requests by route and status, their latency by route, open connections, and the service's
// storage and audit failures.
//
// Counting is a relaxed atomic add on fixed slots, so a request pays no lock and no allocation
// for it. Labels are the routing table's names and status numbers, never a path: no project,
// secret or device name can appear.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "server/http/routes.h"
#include "server/service/service.h"

namespace tessra::server::http {

class Metrics {
 public:
  Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One answer sent: its route (null when the request reached none), status, and the time from
  // the request's headers to the answer.
  void Answered(const Route* route, int status, std::chrono::nanoseconds took);
  void ConnectionOpened() { open_.fetch_add(1, std::memory_order_relaxed); }
  void ConnectionClosed() { open_.fetch_sub(1, std::memory_order_relaxed); }

  // Every series that has counted something, then the gauges and the service's failures.
  std::string Render(const service::ServiceCounts& service) const;

  // The media type of Render's text.
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

 private:
  // The statuses this server answers; any other is counted as "other".
  static constexpr std::array<int, 13> kCodes = {200, 201, 204, 400, 401, 403, 404,
                                                 405, 409, 413, 429, 500, 503};
  // Upper bounds of the latency buckets, in microseconds; the last bucket is +Inf. Reads take
  // well under a millisecond, writes a sync to disk, and nothing runs past the 10 s timeout.
  static constexpr std::array<std::int64_t, 14> kBucketMicros = {
      250, 500, 1'000, 2'500, 5'000, 10'000, 25'000, 50'000, 100'000, 250'000, 500'000,
      1'000'000, 2'500'000, 10'000'000};

  using Counter = std::atomic<std::uint64_t>;
  struct PerRoute {
    std::array<Counter, kCodes.size() + 1> byCode{};
    std::array<Counter, kBucketMicros.size() + 1> buckets{};
    Counter sumNanos{0};
  };

  static std::size_t CodeSlot(int status);

  const std::size_t routes_;  // the table's routes; one more slot for requests that reach none
  std::unique_ptr<PerRoute[]> perRoute_;
  std::atomic<std::int64_t> open_{0};
};

}  // namespace tessra::server::http
