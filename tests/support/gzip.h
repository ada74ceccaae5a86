// gzip streams for test servers that send compressed bodies.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tessra::test_support {

// One gzip member at the best compression, made piece by piece so that a huge body never has
// to be in memory at once.
class GzipStream {
 public:
  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // The compressed bytes that are ready after `data` (often none).
  std::string Add(std::string_view data);
  // The rest of the member, its trailer included.
  std::string Finish();

 private:
  struct State;
  std::string Deflate(std::string_view data, int flush);

  std::unique_ptr<State> state_;
};

// `data` as one whole gzip member.
std::string Gzip(std::string_view data);

}  // namespace tessra::test_support
