/*
 * Program entry point; it hands all the work to cmd::Execute.
 */
#include "cli/cmd/execute.h"

int main() { tessra::cmd::Execute(); }
