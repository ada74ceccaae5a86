/*
 * Counts answers into fixed per-route slots and renders them as Prometheus text. Answered turns
 * the route into its index in the routing table, the status into a code slot and the latency into
 * a bucket, then adds to relaxed atomics. Render reads the slots back and writes only the series
 * that counted something, then the open-connection gauge and the service's error counts.
 */
#include "server/http/metrics.h"

#include <algorithm>
#include <iterator>
#include <string>

#include <fmt/core.h>

namespace tessra::server::http {

Metrics::Metrics()
    : routes_(AllRoutes().size()), perRoute_(std::make_unique<PerRoute[]>(routes_ + 1)) {}

std::size_t Metrics::CodeSlot(int status) {
  const auto* found = std::find(kCodes.begin(), kCodes.end(), status);
  // A status not in kCodes makes find return end, whose offset kCodes.size() is the extra "other"
  // slot; 418, for example, lands there.
  return static_cast<std::size_t>(found - kCodes.begin());  // kCodes.size() for "other"
}

void Metrics::Answered(const Route* route, int status, std::chrono::nanoseconds took) {
  // A non-null route must point into AllRoutes(); its offset there is its slot.
  const std::size_t index = route ? static_cast<std::size_t>(route - AllRoutes().data()) : routes_;
  PerRoute& slot = perRoute_[index];
  slot.byCode[CodeSlot(status)].fetch_add(1, std::memory_order_relaxed);
  const std::int64_t micros =
      std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  // lower_bound picks the first bound not below the latency, so bounds are inclusive. 250 µs goes
  // in the 250 bucket, 251 µs in the 500 one, and anything over 10 s in the extra +Inf slot at
  // kBucketMicros.size().
  const auto* bucket = std::lower_bound(kBucketMicros.begin(), kBucketMicros.end(), micros);
  slot.buckets[static_cast<std::size_t>(bucket - kBucketMicros.begin())].fetch_add(
      1, std::memory_order_relaxed);
  // A negative duration adds 0 to the unsigned sum; it is still counted in the first bucket.
  slot.sumNanos.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)),
                          std::memory_order_relaxed);
}

std::string Metrics::Render(const service::ServiceCounts& service) const {
  auto load = [](const Counter& counter) { return counter.load(std::memory_order_relaxed); };
  auto routeName = [this](std::size_t index) {
    return index < routes_ ? AllRoutes()[index].name : kUnknownRoute;
  };
  std::string text;
  auto out = std::back_inserter(text);

  fmt::format_to(out,
                 "# HELP tessra_server_requests_total Requests answered, by route and status.\n"
                 "# TYPE tessra_server_requests_total counter\n");
  for (std::size_t r = 0; r <= routes_; ++r) {
    for (std::size_t c = 0; c <= kCodes.size(); ++c) {
      const std::uint64_t count = load(perRoute_[r].byCode[c]);
      if (count == 0) continue;
      fmt::format_to(out, "tessra_server_requests_total{{route=\"{}\",code=\"{}\"}} {}\n",
                     routeName(r), c < kCodes.size() ? std::to_string(kCodes[c]) : "other",
                     count);
    }
  }

  fmt::format_to(out,
                 "# HELP tessra_server_request_duration_seconds Time from a request's headers "
                 "to its answer, by route.\n"
                 "# TYPE tessra_server_request_duration_seconds histogram\n");
  for (std::size_t r = 0; r <= routes_; ++r) {
    const PerRoute& slot = perRoute_[r];
    std::uint64_t cumulative = 0;
    std::string buckets;
    // Buckets are written cumulatively, each le counting every answer at or below its bound, so
    // the +Inf line equals the route's total.
    for (std::size_t b = 0; b <= kBucketMicros.size(); ++b) {
      cumulative += load(slot.buckets[b]);
      const std::string bound =
          b < kBucketMicros.size() ? fmt::format("{}", kBucketMicros[b] / 1e6) : "+Inf";
      fmt::format_to(std::back_inserter(buckets),
                     "tessra_server_request_duration_seconds_bucket{{route=\"{}\",le=\"{}\"}} "
                     "{}\n",
                     routeName(r), bound, cumulative);
    }
    // The bucket lines are built aside and dropped when the route's total is zero, so a route with
    // no answers shows no histogram at all.
    if (cumulative == 0) continue;
    text += buckets;
    fmt::format_to(out, "tessra_server_request_duration_seconds_sum{{route=\"{}\"}} {}\n",
                   routeName(r), static_cast<double>(load(slot.sumNanos)) / 1e9);
    fmt::format_to(out, "tessra_server_request_duration_seconds_count{{route=\"{}\"}} {}\n",
                   routeName(r), cumulative);
  }

  fmt::format_to(out,
                 "# HELP tessra_server_open_connections Client connections open now.\n"
                 "# TYPE tessra_server_open_connections gauge\n"
                 "tessra_server_open_connections {}\n",
                 open_.load(std::memory_order_relaxed));
  fmt::format_to(out,
                 "# HELP tessra_server_storage_errors_total Storage failures: requests answered "
                 "503 for them, and bookkeeping writes that failed.\n"
                 "# TYPE tessra_server_storage_errors_total counter\n"
                 "tessra_server_storage_errors_total {}\n",
                 service.storageErrors);
  fmt::format_to(out,
                 "# HELP tessra_server_audit_errors_total Audit lines that could not be "
                 "written.\n"
                 "# TYPE tessra_server_audit_errors_total counter\n"
                 "tessra_server_audit_errors_total {}\n",
                 service.auditErrors);
  return text;
}

}  // namespace tessra::server::http
