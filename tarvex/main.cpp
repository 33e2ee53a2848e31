// tarvex: the static recompiler's process entry.
#include <csignal>

#include "cli.h"

int main(int argc, char** argv) {
    // A write past the file-size limit (`ulimit -f`) must fail with EFBIG, so the output writer reports it and
    // removes its temporary, instead of the process ending halfway through a generated file.
    std::signal(SIGXFSZ, SIG_IGN);
    return tarvex::run_main(argc, argv);
}
