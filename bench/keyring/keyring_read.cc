// One keyring read in a process of its own, as `tessra` does it on every authenticated command.
#include <cstdio>

#include "cli/internal/keyring/keyring.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: keyring_read PROJECT\n");
    return 2;
  }
  auto token = tessra::keyring::GetRefreshToken(argv[1]);
  if (!token) {
    std::fprintf(stderr, "%s\n", token.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", token->c_str());
  return 0;
}
