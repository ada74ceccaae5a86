// tessra-server: the tessra secrets service. Everything it does is a subcommand (server/cmd).
#include "server/cmd/main_program.h"

int main(int argc, char** argv) { return tessra::server::cmd::Main(argc, argv); }
