// The desktop build's program: no console window, tray mode by default.
#include "startup/entry.h"

int main(int argc, char** argv) { return agent::Main(agent::commandLineArgs(argc, argv), /*guiBuild=*/true); }
