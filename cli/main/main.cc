#include "cli/cmd/root.h"

int main() { tessra::cmd::Execute(); }
