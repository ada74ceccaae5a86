// Any strings as field values, secret names and secret keys: what the writer produces reads
// back as the same record.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "shared/projectfile/project_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tessra::projectfile;
  // Five fields separated by 0xFE bytes (rare in text, so the fields themselves vary freely).
  std::vector<std::string> fields(5);
  size_t field = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0xFE && field + 1 < fields.size()) {
      ++field;
    } else {
      fields[field] += static_cast<char>(data[i]);
    }
  }
  const ProjectConfig config{.Project = fields[0],
                             .APIURL = fields[1],
                             .SetupKey = fields[2],
                             .Secrets = {{fields[3], fields[4]}}};
  const std::string text = EncodeProjectConfig(config);
  auto got = DecodeProjectConfig(text);
  if (!got || !(*got == config)) {
    std::fprintf(stderr, "does not read back:\n%s\n%s\n", text.c_str(),
                 got ? "different record" : got.error().message().c_str());
    std::abort();
  }
  return 0;
}
