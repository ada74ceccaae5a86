// Build-time program: writes the manual pages of tessra and tessra-server.
//   generate_man_pages OUTPUT_DIR VERSION
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/cmd/execute.h"
#include "cli/manpages/man_page.h"
#include "cli/manpages/server_page.h"
#include "shared/file_io.h"

namespace {

using tessra::Result;

// The page file is the page name plus the section suffix .1. Any page left by an earlier run is
// unlinked first, ignoring the result when there is none, and is then created anew with mode 0644.
Result<void> WritePage(const std::string& dir, const std::string& name, const std::string& page) {
  const std::string path = dir + "/" + name + ".1";
  unlink(path.c_str());
  return tessra::shared::CreateNewFile(path, page, 0644);
}

// Builds the command tree with no arguments, writes one page per documented command, and writes
// the server page last; TRY stops at the first failed write and returns its error.
Result<void> WritePages(const std::string& dir, const std::string& version) {
  tessra::cmd::Tree tree;
  tessra::cmd::Command* root = tessra::cmd::BuildTree(tree, {});
  const std::vector<tessra::cmd::Command*> commands = tessra::manpages::DocumentedCommands(*root);
  // Every page shows the help flag, as every command's help does.
  for (tessra::cmd::Command* command : commands) command->AttachHelpFlag();
  // All help flags are attached before the first page is written, because CommandPage needs them
  // both on the command and on every command it lists.
  for (const tessra::cmd::Command* command : commands) {
    TRY(WritePage(dir, tessra::manpages::PageName(*command),
                  tessra::manpages::CommandPage(*command, version)));
  }
  return WritePage(dir, "tessra-server",
                   tessra::manpages::ServerPage(tessra::server::cmd::Commands(), version));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: generate_man_pages OUTPUT_DIR VERSION\n", stderr);
    return 2;
  }
  // Exit status 2 is used for wrong usage and 1 when any page cannot be written.
  if (auto written = WritePages(argv[1], argv[2]); !written) {
    std::fprintf(stderr, "generate_man_pages: %s\n", written.error().message().c_str());
    return 1;
  }
  return 0;
}
