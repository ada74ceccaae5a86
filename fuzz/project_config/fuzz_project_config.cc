// Any bytes: the reader returns a record or an error, within bounded time and memory, and a
// record it returns is written back by the writer as text that reads as the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "shared/projectfile/project_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tessra::projectfile::DecodeProjectConfig;
  using tessra::projectfile::EncodeProjectConfig;
  auto config = DecodeProjectConfig(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) return 0;
  auto again = DecodeProjectConfig(EncodeProjectConfig(*config));
  if (!again || !(*again == *config)) {
    std::fprintf(stderr, "written record does not read back: %s\n",
                 again ? "different record" : again.error().message().c_str());
    std::abort();
  }
  return 0;
}
