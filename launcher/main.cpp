/*
 * Launcher entry point: it hands the command line to runLauncher and exits with its result.
 */
#include "LauncherShell.h"

int main(int argc, char** argv) {
    return runLauncher(argc, argv);
}
