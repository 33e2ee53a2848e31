/*
 * Works out the launcher's tool, library and data paths: each may be overridden by its environment
 * variable, and otherwise lies beside the running executable or under the XDG data folder. Game,
 * log and hints paths follow dataDir. startable and endWithLauncher prepare a QProcess so that it
 * runs the checked file and cannot outlive the launcher.
 */
#include "ToolPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QProcess>

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

// An unset or empty variable keeps the default; any other value is taken verbatim.
QString overridden(const char* name, const QString& fallback) {
    // ZR4_RUN="" therefore keeps the path beside the executable.
    const QString value = qEnvironmentVariable(name);
    return value.isEmpty() ? fallback : value;
}

QString dataHome() {
    // When XDG_DATA_HOME is unset or empty and HOME is also unset, dataDir becomes
    // "./.local/share/zr4-native".
    const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
    if (!xdg.isEmpty()) return xdg;
    return ToolPaths::homeFolder() + QStringLiteral("/.local/share");
}

}  // namespace

QString ToolPaths::homeFolder() {
    const QString home = qEnvironmentVariable("HOME");
    return home.isEmpty() ? QStringLiteral(".") : home;
}

QString ToolPaths::applicationDir() {
    // Read afresh at every call: QCoreApplication keeps its first answer, so an installation moved while
    // the launcher runs would go on being looked for where it was.
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).symLinkTarget();
    if (!exe.isEmpty()) return QFileInfo(exe).absolutePath();
    // When /proc/self/exe cannot be read and no application object exists yet, the result is
    // empty.
    return QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
}

QString ToolPaths::startable(const QString& program) {
    // "zr4-run" becomes "./zr4-run"; "bin/tarvex" and "" stay as they are.
    return program.isEmpty() || program.contains(QLatin1Char('/')) ? program : QStringLiteral("./") + program;
}

void ToolPaths::endWithLauncher(QProcess* process, int signal, bool ownGroup) {
    // Taken in the launcher, since inside the child getpid would return the child's own id.
    const pid_t launcher = ::getpid();
    // The modifier runs in the child after the fork and before the exec.
    process->setChildProcessModifier([launcher, signal, ownGroup] {
        if (ownGroup) ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, signal);
        // Checked after prctl: a launcher that died before it would never send the signal, and the
        // child would have been given a new parent.
        if (::getppid() != launcher) ::_exit(127);
    });
}

ToolPaths ToolPaths::resolve() { return resolve(applicationDir()); }

ToolPaths ToolPaths::resolve(const QString& app) {
    ToolPaths p;
    p.runner = overridden("ZR4_RUN", app + QStringLiteral("/zr4-run"));
    p.recompiler = overridden("ZR4_TARVEX", app + QStringLiteral("/tarvex"));
    // cleanPath folds the "..", so an app folder "/a/bin" gives "/a/include".
    p.includeDir = overridden("ZR4_INCLUDE", QDir::cleanPath(app + QStringLiteral("/../include")));
    p.runtimeLib = overridden("ZR4_RUNTIME_LIB", QDir::cleanPath(app + QStringLiteral("/../lib/libzr4rt.so")));
    p.dataDir = overridden("ZR4_DATA_DIR", dataHome() + QStringLiteral("/zr4-native"));
    p.gameDir = p.dataDir + QStringLiteral("/game");
    const QString externalLib = qEnvironmentVariable("ZR4_GAME_LIB");
    p.external = !externalLib.isEmpty();
    // With ZR4_GAME_LIB set, gameLib points outside gameDir and external marks it as never built
    // here.
    p.gameLib = p.external ? externalLib : p.gameDir + QStringLiteral("/zr4_game.so");
    p.runLog = overridden("ZR4_RUN_LOG", p.dataDir + QStringLiteral("/logs/last-run.log"));
    p.hintsFile = p.dataDir + QStringLiteral("/build/hints.txt");
    return p;
}
