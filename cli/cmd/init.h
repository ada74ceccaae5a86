// The work of `tessra init`, apart from its command record: scaffolds tessra.yaml in the working
// directory.
#pragma once

#include <string_view>

#include "shared/error.h"

namespace tessra::cmd {

// Creates tessra.yaml for `project` with two placeholder secrets, and `api_url` and
// `setup_key` when they are non-empty; then prints what to do next. Fails, printing nothing,
// when `project` is empty or anything named tessra.yaml already exists.
Result<void> RunInit(std::string_view project, std::string_view api_url,
                     std::string_view setup_key);

}  // namespace tessra::cmd
