// The console build's program.
#include "startup/entry.h"

int main(int argc, char** argv) { return agent::Main(agent::commandLineArgs(argc, argv), /*guiBuild=*/false); }
