#include "cli/cmd/root.h"

namespace tessra::cmd {

void Execute() {}

}  // namespace tessra::cmd
