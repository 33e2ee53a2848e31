#include "GameRunner.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

#include "Compiler.h"
#include "LogTail.h"
#include "ToolPaths.h"

GameRunner::GameRunner(QObject* parent) : QObject(parent) {}

GameRunner::~GameRunner() {
    // The game keeps running after the launcher quits: its process object is detached and never
    // destroyed, because destroying it would kill the game.
    if (process_) {
        process_->disconnect(this);
        process_->setParent(nullptr);
        process_ = nullptr;
    }
}

LaunchPlan GameRunner::buildLaunchPlan(const QString& isoPath, bool mangohud, const QVariantMap& online) {
    const ToolPaths paths = ToolPaths::resolve();
    LaunchPlan plan;
    plan.logPath = paths.runLog;
    if (isoPath.isEmpty() || !QFileInfo::exists(isoPath)) {
        plan.error = tr("The game disc image isn't there any more: %1").arg(isoPath);
        return plan;
    }
    const QFileInfo runner(paths.runner);
    if (!runner.isFile() || !runner.isExecutable()) {
        plan.error = tr("The game runtime is missing: %1").arg(paths.runner);
        return plan;
    }
    if (!QFileInfo::exists(paths.gameLib)) {
        plan.error = tr("The game hasn't been recompiled from the disc yet (%1 is missing).").arg(paths.gameLib);
        return plan;
    }
    plan.program = paths.runner;
    plan.arguments = {QStringLiteral("--iso"),      isoPath,         QStringLiteral("--game"), paths.gameLib,
                      QStringLiteral("--data-dir"), paths.dataDir,   QStringLiteral("--log"),  plan.logPath};
    if (!online.isEmpty()) {
        plan.environment = {QStringLiteral("ZR4_NET_SERVER=") + online.value(QStringLiteral("server")).toString(),
                            QStringLiteral("ZR4_NET_TOKEN=") + online.value(QStringLiteral("token")).toString(),
                            QStringLiteral("ZR4_NET_VADDR=") + online.value(QStringLiteral("vaddr")).toString()};
    }
    if (mangohud) {
        const QString overlay = findOnPath(QStringLiteral("mangohud"));
        if (!overlay.isEmpty()) {
            plan.arguments.prepend(ToolPaths::startable(plan.program));
            plan.program = overlay;
        }
    }
    return plan;
}

bool GameRunner::play(const QString& isoPath, bool mangohud, const QVariantMap& online) {
    if (process_) return false;
    const LaunchPlan plan = buildLaunchPlan(isoPath, mangohud, online);
    if (!plan.error.isEmpty()) {
        setStatus(QString());
        setError(plan.error, QString());
        return false;
    }
    clearError();
    QDir().mkpath(QFileInfo(plan.logPath).absolutePath());
    // The runner starts its log afresh, but one that ends before it gets that far (a shared library
    // missing, a bad command line) writes nothing: the tail of an earlier game must not pass for
    // this one's. The log is emptied where it is (through a link the player made), and a path that
    // names no plain file (a FIFO, /dev/null) is left alone.
    // A log that cannot be emptied (the player cannot write it) cannot take this game's lines either:
    // what it holds is never shown as this game's.
    logIsEarlier_ = false;
    if (QFileInfo(plan.logPath).isFile()) {
        QFile earlier(plan.logPath);
        if (earlier.open(QIODevice::WriteOnly | QIODevice::Truncate)) earlier.close();
        else logIsEarlier_ = QFileInfo(plan.logPath).size() > 0;
    }
    logPath_ = plan.logPath;
    startFailed_ = false;

    process_ = new QProcess(this);
    process_->setProcessChannelMode(QProcess::ForwardedChannels);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (plan.environment.isEmpty()) {
        // Values in the launcher's own environment never reach a game that is not playing online.
        for (const char* name : {"ZR4_NET_SERVER", "ZR4_NET_TOKEN", "ZR4_NET_VADDR"})
            environment.remove(QString::fromLatin1(name));
    }
    for (const QString& entry : plan.environment) {
        const qsizetype equals = entry.indexOf(QLatin1Char('='));
        environment.insert(entry.left(equals), entry.mid(equals + 1));
    }
    process_->setProcessEnvironment(environment);
    QProcess* process = process_;
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart || process != process_) return;
        startFailed_ = true;
        startError_ = process->errorString();
        end(-1, true);
    });
    connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus status) {
        if (process != process_) return;
        end(exitCode, status == QProcess::CrashExit);
    });
    process->start(ToolPaths::startable(plan.program), plan.arguments);
    // A start that failed at once has already ended; the caller still sees one start and one finished().
    if (process_ == process) {
        setStatus(tr("The game is running."));
        emit runningChanged();
    }
    return true;
}

void GameRunner::end(int exitCode, bool crashed) {
    if (!process_) return;
    setStatus(QString());
    if (startFailed_) {
        setError(tr("The game couldn't start: %1").arg(startError_), QString());
    } else if (crashed || exitCode != 0) {
        const QString details = logIsEarlier_ ? QString() : readLogTail(logPath_, 30, false);
        setError(crashed ? tr("The game crashed.") : tr("The game stopped with an error (exit code %1).").arg(exitCode),
                 details);
    }
    QProcess* process = process_;
    process_ = nullptr;
    process->disconnect(this);
    process->deleteLater();
    emit runningChanged();
    emit finished(exitCode, exitCode != 0 || crashed);
}

void GameRunner::clearError() {
    if (error_.isEmpty() && errorDetails_.isEmpty()) return;
    error_.clear();
    errorDetails_.clear();
    emit errorChanged();
}

void GameRunner::setStatus(const QString& status) {
    if (status_ == status) return;
    status_ = status;
    emit statusChanged();
}

void GameRunner::setError(const QString& error, const QString& details) {
    if (error_ == error && errorDetails_ == details) return;
    error_ = error;
    errorDetails_ = details;
    emit errorChanged();
}
