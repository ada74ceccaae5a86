// Fetches N secrets one after another through the client, as `run` does; used by run.sh.
//   client_bench <base-url> <count>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cli/internal/client/client.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: client_bench <base-url> <count>\n");
    return 2;
  }
  const auto api = tessra::client::New(argv[1], "bench-token");
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    auto value = api.GetSecret("bench", "KEY_" + std::to_string(i));
    if (!value) {
      std::fprintf(stderr, "%s\n", value.error().message().c_str());
      return 1;
    }
  }
  return 0;
}
