#include "GameBuilder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QThread>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "BuildStamp.h"
#include "LogTail.h"

namespace {

constexpr int kShardSize = 50;
constexpr int kKillWaitMs = 2000;
// How long a stopped build's processes get to end on SIGTERM (a compiler driver then removes its
// temporary files) before the rest of their process group is killed.
constexpr int kTermWaitMs = 1000;
constexpr int kLogTailLines = 30;

// A tool that ended by itself can leave processes of its own behind (a compiler driver killed by a signal
// while its cc1 or linker runs): they are stopped with it, before the build goes on or fails, so none of
// them writes the temporary library or an object after the build has moved past them.
void killLeftovers(const QProcess* process) {
    const qint64 group = process->property("group").toLongLong();
    if (group > 0) ::kill(-pid_t(group), SIGKILL);
}

qint64 steadyMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The disc identity the recompiler hashed, from its report; "" when it cannot be read.
QString reportedXbeSha1(const QString& reportPath) {
    QFile file(reportPath);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(file.readAll()).object().value(QStringLiteral("xbe_sha1")).toString();
}

}  // namespace

GameBuilder::GameBuilder(QObject* parent)
    : QObject(parent), clock_(steadyMs), hardwareThreads_(qMax(1, QThread::idealThreadCount())) {
    tick_.setInterval(250);
    connect(&tick_, &QTimer::timeout, this, &GameBuilder::onTick);
    refresh();
}

GameBuilder::~GameBuilder() { stopBuildProcesses(); }

void GameBuilder::setDiscSha1(const QString& sha1) {
    if (sha1 == discSha1_) return;
    discSha1_ = sha1;
    emit discSha1Changed();
    refresh();
}

void GameBuilder::setStatus(const QString& status) {
    if (status == status_) return;
    status_ = status;
    emit statusChanged();
}

void GameBuilder::setError(const QString& error, const QString& details) {
    if (error == error_ && details == errorDetails_) return;
    error_ = error;
    errorDetails_ = details;
    emit errorChanged();
}

void GameBuilder::setProgress(double progress) {
    if (progress == progress_) return;
    progress_ = progress;
    emit progressChanged();
}

void GameBuilder::clearError() {
    if (error_.isEmpty() && errorDetails_.isEmpty()) return;
    error_.clear();
    errorDetails_.clear();
    emit errorChanged();
}

void GameBuilder::refresh() {
    if (stage_ != 0) return;
    paths_ = ToolPaths::resolve();
    bool needed;
    if (paths_.external || !QFileInfo::exists(paths_.gameLib)) {
        needed = !QFileInfo::exists(paths_.gameLib);
    } else {
        needed = readTrimmedLatin1(buildStampPath(paths_)) != computeBuildStamp(paths_);
        if (!needed && !discSha1_.isEmpty())
            needed = readTrimmedLatin1(builtXbeSha1Path(paths_)).toLower() != discSha1_.trimmed().toLower();
    }
    if (needed == needed_) return;
    needed_ = needed;
    emit neededChanged();
}

bool GameBuilder::failPrecheck(const QString& message) {
    setStatus(QString());
    setError(message, QString());
    return false;
}

bool GameBuilder::build(const QString& isoPath) {
    if (stage_ != 0) return false;
    paths_ = ToolPaths::resolve();
    if (paths_.external) {
        setError(tr("ZR4_GAME_LIB is set: the game is built outside the launcher."), QString());
        return false;
    }
    if (isoPath.isEmpty() || !QFileInfo::exists(isoPath))
        return failPrecheck(tr("The game disc image isn't there any more: %1").arg(isoPath));
    const QFileInfo recompiler(paths_.recompiler);
    if (!recompiler.isFile() || !recompiler.isExecutable())
        return failPrecheck(tr("The recompiler is missing: %1").arg(paths_.recompiler));
    if (!QFileInfo::exists(paths_.includeDir + QStringLiteral("/zr4rt/guest.h")))
        return failPrecheck(tr("The runtime's headers are missing: %1").arg(paths_.includeDir));
    if (!QFileInfo::exists(paths_.runtimeLib))
        return failPrecheck(tr("The game runtime is missing: %1").arg(paths_.runtimeLib));
    compiler_ = findCompiler({});
    if (compiler_.program.isEmpty())
        return failPrecheck(tr("Building the game needs a C compiler. Install clang (or gcc) with your "
                               "distribution's package manager, then try again."));
    clearError();
    stamp_ = computeBuildStamp(paths_);

    const QString gen = paths_.gameDir + QStringLiteral("/gen");
    const QString obj = paths_.gameDir + QStringLiteral("/obj");
    QDir(gen).removeRecursively();
    QDir(obj).removeRecursively();
    // A launcher that quit or was killed during a link left its output: only this build's link may
    // provide the library that is installed.
    QFile::remove(paths_.gameDir + QStringLiteral("/zr4_game.so.tmp"));
    QDir().mkpath(obj);
    QFile::remove(logPath());
    // A log that cannot be removed (the player cannot write it) cannot take this build's lines either:
    // what it holds is never shown as this build's.
    logIsEarlier_ = QFileInfo::exists(logPath());
    appendLog("Building the game from " + isoPath.toUtf8() + "\n");

    stage_ = 1;
    buildStart_ = stageStart_ = now();
    tick_.start();
    progress_ = 0;
    detail_ = tr("Reading the disc and translating its program to C");
    elapsed_ = 0;
    remaining_ = -1;
    emit progressChanged();
    emit buildingChanged();
    setStatus(tr("Recompiling the game's program…"));

    QStringList arguments{QStringLiteral("lift"), isoPath, QStringLiteral("-o"), gen, QStringLiteral("--check-ret"),
                          QStringLiteral("--shard"), QString::number(kShardSize)};
    if (QFileInfo::exists(paths_.hintsFile)) arguments << QStringLiteral("--hints") << paths_.hintsFile;

    stageProcess_ = new QProcess(this);
    connect(stageProcess_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) failBuild(tr("The recompiler couldn't start."));
    });
    connect(stageProcess_, &QProcess::finished, this, &GameBuilder::onRecompileEnd);
    startLoggedProcess(stageProcess_, paths_.recompiler, arguments);
    return true;
}

void GameBuilder::appendLog(const QByteArray& bytes) const {
    QFile log(logPath());
    if (!log.open(QIODevice::WriteOnly | QIODevice::Append)) return;
    log.write(bytes);
    // A tool's output that stops mid-line still ends its line here, so the next "$ " command line
    // starts a line of its own (the log tail tells commands from output by that).
    if (!bytes.isEmpty() && !bytes.endsWith('\n')) log.write("\n");
}

void GameBuilder::startLoggedProcess(QProcess* process, const QString& program, const QStringList& arguments) {
    process->setProcessChannelMode(QProcess::MergedChannels);
    // Each tool leads a process group of its own, so a stop reaches what it started too: a compiler
    // driver's cc1 and as, or the linker clang runs, would otherwise go on working (and write the
    // temporary library again) after the build was cancelled. Out of the launcher's group, the tool no
    // longer gets the terminal's Ctrl+C with it, and a launcher that dies runs no destructor: the tool
    // is told when the launcher is gone (or already was by the time it got here).
    ToolPaths::endWithLauncher(process, SIGTERM, true);
    appendLog(("$ " + program + " " + arguments.join(QLatin1Char(' ')) + "\n").toUtf8());
    process->start(ToolPaths::startable(program), arguments);
    process->setProperty("group", process->processId());
}

void GameBuilder::onRecompileEnd(int exitCode, QProcess::ExitStatus status) {
    if (!stageProcess_) return;
    killLeftovers(stageProcess_);
    appendLog(stageProcess_->readAll());
    stageProcess_->deleteLater();
    stageProcess_ = nullptr;
    if (status == QProcess::CrashExit || exitCode != 0) {
        failBuild(tr("Recompiling the game's program failed (exit %1).").arg(exitCode));
        return;
    }
    startCompileStage();
}

void GameBuilder::startCompileStage() {
    const QString gen = paths_.gameDir + QStringLiteral("/gen");
    QFile flagsFile(gen + QStringLiteral("/cflags.txt"));
    if (!flagsFile.open(QIODevice::ReadOnly)) {
        failBuild(tr("The recompiler wrote no compiler flags."));
        return;
    }
    const QStringList lines = QString::fromUtf8(flagsFile.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    compiler_ = adaptCompilerFlags(compiler_.program, lines);
    compiler_.flags << QStringLiteral("-I") + paths_.includeDir;

    sources_.clear();
    weights_.clear();
    totalBytes_ = doneBytes_ = 0;
    QFileInfoList files =
        QDir(gen).entryInfoList({QStringLiteral("shard_*.c"), QStringLiteral("functions.c")}, QDir::Files, QDir::NoSort);
    // The longest compiles start first, so the last one to end starts as early as it can.
    std::sort(files.begin(), files.end(), [](const QFileInfo& a, const QFileInfo& b) {
        if (a.size() != b.size()) return a.size() > b.size();
        return a.fileName() < b.fileName();
    });
    for (const QFileInfo& file : files) {
        sources_ << gen + QLatin1Char('/') + file.fileName();
        const qint64 weight = qMax<qint64>(1, file.size());
        weights_ << weight;
        totalBytes_ += weight;
    }
    if (sources_.isEmpty()) {
        failBuild(tr("The recompiler wrote no code."));
        return;
    }

    objects_.clear();
    nextJob_ = finishedJobs_ = 0;
    stage_ = 2;
    stageStart_ = now();
    detail_ = tr("%1 of %2 parts").arg(0).arg(sources_.size());
    setProgress(0.05);
    setStatus(tr("Compiling the game (%1)…").arg(QFileInfo(compiler_.program).fileName()));
    const int jobs = qMin<qsizetype>(hardwareThreads_, sources_.size());
    for (int i = 0; i < jobs && stage_ == 2; ++i) startJob();
}

void GameBuilder::startJob() {
    const int index = nextJob_++;
    const QString source = sources_[index];
    const QString object =
        paths_.gameDir + QStringLiteral("/obj/") + QFileInfo(source).completeBaseName() + QStringLiteral(".o");
    objects_ << object;
    auto* process = new QProcess(this);
    jobs_ << process;
    process->setProperty("weight", weights_[index]);
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) onJobEnd(process, -1, true);
    });
    connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus status) {
        onJobEnd(process, exitCode, status == QProcess::CrashExit);
    });
    startLoggedProcess(process, compiler_.program,
                       compiler_.flags + QStringList{QStringLiteral("-c"), source, QStringLiteral("-o"), object});
}

void GameBuilder::onJobEnd(QProcess* process, int exitCode, bool crashed) {
    if (!jobs_.removeOne(process)) return;
    killLeftovers(process);
    appendLog(process->readAll());
    process->disconnect(this);
    process->deleteLater();
    if (crashed || exitCode != 0) {
        failBuild(tr("Compiling the game failed (exit %1).").arg(exitCode));
        return;
    }
    finishedJobs_ += 1;
    doneBytes_ += process->property("weight").toLongLong();
    detail_ = tr("%1 of %2 parts").arg(finishedJobs_).arg(sources_.size());
    setProgress(0.05 + 0.92 * double(doneBytes_) / double(totalBytes_));
    if (nextJob_ < sources_.size())
        startJob();
    else if (jobs_.isEmpty())
        startLinkStage();
}

void GameBuilder::startLinkStage() {
    stage_ = 3;
    stageStart_ = now();
    detail_ = tr("Joining the parts into the game library");
    setProgress(0.97);
    emit progressChanged();
    setStatus(tr("Linking the game…"));

    QStringList arguments = compiler_.flags;
    arguments << QStringLiteral("-shared") << QStringLiteral("-Wl,--no-undefined") << objects_
              << QStringLiteral("-L") + QFileInfo(paths_.runtimeLib).absolutePath() << QStringLiteral("-lzr4rt")
              // No shell runs the linker, so $ORIGIN arrives literally: the library finds the runtime
              // beside itself.
              << QStringLiteral("-Wl,-rpath,$ORIGIN") << QStringLiteral("-o")
              << paths_.gameDir + QStringLiteral("/zr4_game.so.tmp");
    stageProcess_ = new QProcess(this);
    connect(stageProcess_, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error == QProcess::FailedToStart) failBuild(tr("The linker couldn't start."));
    });
    connect(stageProcess_, &QProcess::finished, this, &GameBuilder::onLinkEnd);
    startLoggedProcess(stageProcess_, compiler_.program, arguments);
}

void GameBuilder::onLinkEnd(int exitCode, QProcess::ExitStatus status) {
    if (!stageProcess_) return;
    killLeftovers(stageProcess_);
    appendLog(stageProcess_->readAll());
    stageProcess_->deleteLater();
    stageProcess_ = nullptr;
    const QString temporary = paths_.gameDir + QStringLiteral("/zr4_game.so.tmp");
    if (status == QProcess::CrashExit || exitCode != 0 || !QFileInfo::exists(temporary)) {
        failBuild(tr("Linking the game failed (exit %1).").arg(exitCode));
        return;
    }
    // The disc identity of the previous library goes first: a launcher ended between the move below and
    // the writes after it would otherwise leave this library vouched for as that disc's build, under a
    // stamp that a rebuild for another disc does not change. A missing identity asks for a rebuild.
    QFile::remove(builtXbeSha1Path(paths_));
    if (QFileInfo::exists(builtXbeSha1Path(paths_))) {
        failBuild(tr("Couldn't write %1.").arg(builtXbeSha1Path(paths_)));
        return;
    }
    // rename(2) replaces the library in one step: a failed move leaves the previous library in place.
    if (std::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(paths_.gameLib).constData()) != 0) {
        failBuild(tr("Couldn't write %1.").arg(paths_.gameLib));
        return;
    }
    QFile stampFile(buildStampPath(paths_));
    if (stampFile.open(QIODevice::WriteOnly | QIODevice::Truncate)) stampFile.write(stamp_.toLatin1() + "\n");
    stampFile.close();
    const QString xbeSha1 = reportedXbeSha1(paths_.gameDir + QStringLiteral("/gen/report.json"));
    QFile sha1File(builtXbeSha1Path(paths_));
    if (sha1File.open(QIODevice::WriteOnly | QIODevice::Truncate)) sha1File.write(xbeSha1.toLatin1() + "\n");
    sha1File.close();
    // The library now matches the disc the saved path holds, whatever the window identified there earlier
    // (a disc copied over the saved one while the launcher was open): judged against the older identity,
    // every build would ask for one more.
    if (!discSha1_.isEmpty() && !xbeSha1.isEmpty() && xbeSha1.toLower() != discSha1_.trimmed().toLower()) {
        discSha1_ = xbeSha1;
        emit discSha1Changed();
    }
    QDir(paths_.gameDir + QStringLiteral("/gen")).removeRecursively();
    QDir(paths_.gameDir + QStringLiteral("/obj")).removeRecursively();
    appendLog(("Built " + paths_.gameLib + "\n").toUtf8());

    stage_ = 0;
    tick_.stop();
    detail_.clear();
    remaining_ = -1;
    setProgress(1);
    setStatus(QString());
    emit buildingChanged();
    refresh();
    emit finished(true);
}

void GameBuilder::failBuild(const QString& message) {
    if (stage_ == 0) return;
    endBuild(QString());
    setError(message, logIsEarlier_ ? QString() : readLogTail(logPath(), kLogTailLines, true));
    emit buildingChanged();
    refresh();
    emit finished(false);
}

void GameBuilder::cancel() {
    if (stage_ == 0) return;
    endBuild(tr("Building was cancelled."));
    emit buildingChanged();
    refresh();
    emit finished(false);
}

// What a failure and a cancel share: every process stopped, the temporary library gone, progress reset.
void GameBuilder::endBuild(const QString& status) {
    stopBuildProcesses();
    QFile::remove(paths_.gameDir + QStringLiteral("/zr4_game.so.tmp"));
    stage_ = 0;
    tick_.stop();
    detail_.clear();
    remaining_ = -1;
    setProgress(0);
    setStatus(status);
}

void GameBuilder::stopBuildProcesses() {
    QList<QProcess*> processes = jobs_;
    if (stageProcess_) processes << stageProcess_;
    jobs_.clear();
    stageProcess_ = nullptr;
    // Disconnected first, so no end or error event of a stopped process reaches the builder later.
    QList<qint64> groups;
    for (QProcess* process : processes) {
        process->disconnect(this);
        const qint64 pid = process->processId();
        groups << pid;
        if (pid > 0) ::kill(-pid_t(pid), SIGTERM);
    }
    const qint64 deadline = steadyMs() + kTermWaitMs;
    for (QProcess* process : processes) process->waitForFinished(int(std::max<qint64>(0, deadline - steadyMs())));
    for (qsizetype i = 0; i < processes.size(); ++i) {
        if (groups[i] > 0) ::kill(-pid_t(groups[i]), SIGKILL);
        processes[i]->kill();
        processes[i]->waitForFinished(kKillWaitMs);
        processes[i]->deleteLater();
    }
}

void GameBuilder::onTick() {
    if (stage_ == 0) return;
    const qint64 nowMs = now();
    elapsed_ = int((nowMs - buildStart_) / 1000);
    const double t = double(nowMs - stageStart_) / 1000.0;
    if (stage_ == 1) {
        progress_ = 0.05 * (1 - std::exp(-t / 3));
        remaining_ = -1;
    } else if (stage_ == 3) {
        progress_ = 0.97 + 0.025 * (1 - std::exp(-t / 3));
        remaining_ = qMax(1, 3 - int(t));
    } else if (t >= 3 && doneBytes_ > 0) {
        const double rate = double(doneBytes_) / t;
        // A tiny part done after a long time makes an estimate beyond an int: it is held at the largest
        // one, as converting it would be undefined (and comes out negative, "no estimate").
        const double estimate = std::ceil(double(totalBytes_ - doneBytes_) / rate) + 3;
        remaining_ = estimate < double(std::numeric_limits<int>::max()) ? int(estimate)
                                                                          : std::numeric_limits<int>::max();
    }
    emit progressChanged();
}
