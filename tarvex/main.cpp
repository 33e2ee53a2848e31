// tarvex: the static recompiler's process entry.
#include "cli.h"

int main(int argc, char** argv) { return tarvex::run_main(argc, argv); }
