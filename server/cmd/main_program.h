// tessra-server's command line: dispatches to a subcommand and turns its outcome into an exit
// status.
#pragma once

namespace tessra::server::cmd {

int Main(int argc, char** argv);

}  // namespace tessra::server::cmd
