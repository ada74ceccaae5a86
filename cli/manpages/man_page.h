// Manual pages of tessra's commands, made from the same records that print `--help`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/cmd/command.h"

namespace tessra::manpages {

// "tessra-secret-get" for `tessra secret get`: the page's name and its file's stem.
std::string PageName(const cmd::Command& command);

// The commands that get a page, the root first, then each command before its children (name
// order): every command but the hidden ones.
std::vector<cmd::Command*> DocumentedCommands(cmd::Command& root);

// The page of `command` in section 1. The command and every command it lists must carry their
// help flags (cmd::Command::AttachHelpFlag), as they do when their help is shown.
std::string CommandPage(const cmd::Command& command, std::string_view version);

}  // namespace tessra::manpages
