// Every launcher test runs in a home of its own: HOME and the XDG folders point into a temporary folder,
// and no ZR4_* variable of the calling shell leaks into the paths the launcher resolves.
#pragma once

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QtTest>

#include <filesystem>
#include <system_error>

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
