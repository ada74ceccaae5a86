// The manual page of tessra-server, made from its command table's records.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "server/cmd/command.h"

namespace tessra::manpages {

std::string ServerPage(std::span<const server::cmd::Command> commands, std::string_view version);

}  // namespace tessra::manpages
