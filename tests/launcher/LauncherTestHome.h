// Every launcher test runs in a home of its own: HOME and the XDG folders point into a temporary folder,
// and no ZR4_* variable of the calling shell leaks into the paths the launcher resolves.
#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>
#include <system_error>

#include <signal.h>
#include <unistd.h>

class LauncherTestHome {
public:
    LauncherTestHome() {
        for (const char* name : {"ZR4_RUN", "ZR4_TARVEX", "ZR4_INCLUDE", "ZR4_RUNTIME_LIB", "ZR4_DATA_DIR",
                                 "ZR4_GAME_LIB", "ZR4_RUN_LOG", "ZR4_CC", "ZR4_PROFILES"})
            qunsetenv(name);
        for (const char* folder : {"home", "config", "data", "cache"}) QDir().mkpath(path(folder));
        qputenv("HOME", path("home").toUtf8());
        qputenv("XDG_CONFIG_HOME", path("config").toUtf8());
        qputenv("XDG_DATA_HOME", path("data").toUtf8());
        qputenv("XDG_CACHE_HOME", path("cache").toUtf8());
    }
    // Qt cannot name a file whose name is no valid UTF-8 (the save tests make such saves), so its own removal
    // would leave the whole home behind: it goes by its bytes first.
    ~LauncherTestHome() {
        std::error_code ignored;
        std::filesystem::remove_all(QFile::encodeName(dir_.path()).toStdString(), ignored);
    }
    LauncherTestHome(const LauncherTestHome&) = delete;
    LauncherTestHome& operator=(const LauncherTestHome&) = delete;
    QString path(const QString& relative = QString()) const {
        return relative.isEmpty() ? dir_.path() : dir_.path() + QLatin1Char('/') + relative;
    }
    // The launcher's data folder as resolved with these variables.
    QString dataDir() const { return path("data/zr4-native"); }

private:
    QTemporaryDir dir_;
};

inline QByteArray readBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeBytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

struct RunResult {
    int exitCode = -1;
    QByteArray out;
};

// Runs a program to its end with stdout and stderr merged.
inline RunResult runProgram(const QString& program, const QStringList& arguments, int timeoutMs = 120000,
                            const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment()) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return {-1, process.readAll()};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1, process.readAll()};
}

// Starts `launcherChild` with `arguments` as a job of its own (as a shell starts it), waits until the tool it
// starts has written its pid as the first line of `pidFile` and, when `toolExec` is given, until that pid runs
// `toolExec`; then ends the launcher with `signalNumber` (to its whole group when `wholeGroup`, as the
// terminal's Ctrl+C) and checks that the tool does not run on. The tool is killed if it did.
inline void checkToolEndsWithLauncher(const QString& launcherChild, const QStringList& arguments,
                                      const QString& pidFile, const QByteArray& toolExec, bool wholeGroup,
                                      int signalNumber) {
    QProcess launcher;
    launcher.setChildProcessModifier([] { ::setpgid(0, 0); });
    launcher.start(launcherChild, arguments);
    QVERIFY(launcher.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(!readBytes(pidFile).trimmed().isEmpty(), 20000);
    const pid_t tool = pid_t(readBytes(pidFile).split('\n').value(0).trimmed().toLongLong());
    QVERIFY(tool > 0);
    const QString cmdline = "/proc/" + QString::number(tool) + "/cmdline";
    if (!toolExec.isEmpty()) QTRY_VERIFY_WITH_TIMEOUT(readBytes(cmdline).startsWith(toolExec), 10000);
    // Gone, or a zombie until its new parent reaps it: in no case still running.
    const auto ended = [&] { return !QFileInfo::exists(cmdline) || readBytes(cmdline).isEmpty(); };
    const auto leaveNothing = qScopeGuard([&] { if (!ended()) ::kill(tool, SIGKILL); });
    const pid_t pid = pid_t(launcher.processId());
    ::kill(wholeGroup ? -pid : pid, signalNumber);
    QVERIFY(launcher.waitForFinished(10000));
    QCOMPARE(launcher.exitStatus(), QProcess::CrashExit);
    QTRY_VERIFY_WITH_TIMEOUT(ended(), 5000);
}
