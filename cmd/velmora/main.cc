// velmora: the server program and its command line.
#include "cmd/velmora/commands.h"

int main(int argc, char** argv) { return velmora::cli::Main(argc, argv); }
