// The paths every launcher action works from, computed afresh at the start of each action so that a
// changed environment or a moved installation takes effect at the next one.
#pragma once

#include <QString>

class QProcess;

struct ToolPaths {
    QString runner;      // zr4-run
    QString recompiler;  // tarvex
    QString includeDir;  // holds zr4rt/guest.h
    QString runtimeLib;  // libzr4rt.so
    QString dataDir;
    QString gameDir;
    QString gameLib;
    QString runLog;
    QString hintsFile;
    bool external = false;  // the game library comes from ZR4_GAME_LIB and is never built here

    // From the folder of the running executable.
    static ToolPaths resolve();
    // From a given application folder (absolute, no trailing separator).
    static ToolPaths resolve(const QString& applicationDir);

    // The program as a process start must be given it to start the very file that a check of `program`
    // looked at: a bare name ("tarvex") is searched on PATH by the start, but names a file in the working
    // folder for every check and for the build stamp.
    static QString startable(const QString& program);

    // Ties a tool not yet started to the launcher: a launcher ended by a signal runs no destructor, so
    // the tool is sent `signal` when the launcher is gone (and ends at once when it already was by the
    // time the tool got going). With `ownGroup` the tool also leads a process group of its own.
    static void endWithLauncher(QProcess* process, int signal, bool ownGroup = false);

    // The folder that holds the running executable.
    static QString applicationDir();

    // The home folder as the runtime takes it: HOME, or the working folder when HOME is unset or empty
    // (the game, started from here, then finds the same settings and data).
    static QString homeFolder();
};
