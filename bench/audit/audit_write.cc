// Audit lines per second through AuditLog::Write from several threads at once, as the loop
// threads write them for every GET, and the processor time each line took (the figure that a
// busy machine disturbs least): what serialising the appends costs. With `work`, each thread
// also spends that many microseconds of processor time on each line, as the rest of a GET does.
//   audit_write FILE [threads] [seconds] [work]
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "server/service/audit_log.h"

using tessra::server::service::AuditLog;
using tessra::server::service::AuditRecord;

int main(int argc, char** argv) {
  if (argc < 2 || argc > 5) {
    std::fprintf(stderr, "usage: audit_write FILE [threads] [seconds] [work]\n");
    return 2;
  }
  const int threads = argc > 2 ? std::atoi(argv[2]) : 2;
  const double seconds = argc > 3 ? std::atof(argv[3]) : 3;
  const auto work = std::chrono::microseconds(argc > 4 ? std::atoi(argv[4]) : 0);
  auto log = AuditLog::Open(argv[1]);
  if (!log) {
    std::fprintf(stderr, "%s\n", log.error().message().c_str());
    return 1;
  }
  std::atomic<bool> stop{false};
  std::atomic<long> lines{0};
  std::atomic<long> failed{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&] {
      long written = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        for (auto until = std::chrono::steady_clock::now() + work;
             std::chrono::steady_clock::now() < until;) {
        }
        // What a GET writes: a fresh id, the time and the names of one read.
        const auto id = tessra::server::service::NewRequestId();
        AuditRecord record{.time = std::chrono::system_clock::now(),
                           .id = id,
                           .phase = "done",
                           .action = "get-secret",
                           .project = "bench",
                           .actor = "dev_5f0c2a9e41d37b86",
                           .secret = "database-url",
                           .status = 200,
                           .remote = "127.0.0.1"};
        if ((*log)->Write(record)) {
          ++written;
        } else {
          ++failed;
        }
      }
      lines += written;
    });
  }
  auto start = std::chrono::steady_clock::now();
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& writer : writers) writer.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  auto micros = [](const timeval& t) { return t.tv_sec * 1e6 + t.tv_usec; };
  double cpu = micros(after.ru_utime) - micros(before.ru_utime) + micros(after.ru_stime) -
               micros(before.ru_stime);
  std::printf("%d threads: %.0f lines/s, %.2f us of processor time a line (%ld failed)\n",
              threads, lines / elapsed, cpu / lines, failed.load());
  return failed == 0 ? 0 : 1;
}
