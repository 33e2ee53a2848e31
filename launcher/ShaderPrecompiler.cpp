/*
 * Runs the runner as a child process in its shader precompile mode and turns what it prints into a
 * progress value and a status line. Standard output is collected in lineBuffer_ and split into
 * whole lines for parsePrecompileLine, which sets the progress and keeps the final summary line.
 * end() then builds the closing status from the exit code and that summary. A non-null process_
 * means a run is going, and every handler compares its own process with process_, so signals from
 * a process already released or cancelled change nothing.
 */
#include "ShaderPrecompiler.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include "ToolPaths.h"

#include <signal.h>

ShaderPrecompiler::ShaderPrecompiler(QObject* parent) : QObject(parent) {}

// Disconnecting before the kill keeps the finished signal from reaching end() while this object is
// being destroyed; no signal of this object is emitted here.
ShaderPrecompiler::~ShaderPrecompiler() {
    if (!process_) return;
    process_->disconnect(this);
    process_->kill();
    process_->waitForFinished(2000);
    delete process_;
    process_ = nullptr;
}

bool ShaderPrecompiler::start() {
    // Only one run at a time: a second start while one runs returns false and changes nothing.
    if (process_) return false;
    const ToolPaths paths = ToolPaths::resolve();
    const QFileInfo runner(paths.runner);
    if (!runner.isFile() || !runner.isExecutable()) {
        setStatus(tr("The game runtime is missing: %1").arg(paths.runner));
        return false;
    }
    const QString logFile = paths.dataDir + QStringLiteral("/logs/precompile-shaders.log");
    QDir().mkpath(QFileInfo(logFile).absolutePath());
    // Clears a partial line and a summary left by an earlier run, so they cannot mix into this
    // one.
    lineBuffer_.clear();
    summary_.clear();
    setProgress(0);
    setStatus(tr("Compiling shaders…"));

    process_ = new QProcess(this);
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    // Standard error is never shown; discarding it keeps a chatty runner from filling a pipe nobody reads.
    process_->setStandardErrorFile(QProcess::nullDevice());
    // Killed with a launcher that dies, as the destructor and cancel would have killed it.
    ToolPaths::endWithLauncher(process_, SIGKILL);
    // The lambdas capture this pointer so that each handler can tell its own process from a later
    // one once process_ has been released or replaced.
    QProcess* process = process_;
    connect(process, &QProcess::readyReadStandardOutput, this, &ShaderPrecompiler::readOutput);
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError error) {
        // Only a failed start ends the run here; other errors are left to the finished handler.
        if (error == QProcess::FailedToStart && process == process_) end(-1, true);
    });
    connect(process, &QProcess::finished, this, [this, process](int exitCode, QProcess::ExitStatus status) {
        if (process != process_) return;
        // Drains output that arrived just before the exit, so the last summary line is parsed
        // before end() reads it.
        readOutput();
        end(exitCode, status == QProcess::CrashExit);
    });
    process->start(ToolPaths::startable(paths.runner),
                   {QStringLiteral("--precompile-shaders"), QStringLiteral("--data-dir"), paths.dataDir,
                    QStringLiteral("--log"), logFile});
    // If end() already handled a failed start during start(), process_ is null and runningChanged
    // was already emitted.
    if (process_ == process) emit runningChanged();
    return true;
}

void ShaderPrecompiler::readOutput() {
    if (!process_) return;
    // A line split across reads waits in lineBuffer_ until its newline arrives. For example,
    // "shaders 3/10\nsha" parses "shaders 3/10" and keeps "sha"; a last line with no newline is
    // never parsed.
    lineBuffer_ += process_->readAllStandardOutput();
    qsizetype newline;
    while ((newline = lineBuffer_.indexOf('\n')) >= 0) {
        const QString line = QString::fromUtf8(lineBuffer_.constData(), newline);
        lineBuffer_.remove(0, newline + 1);
        parsePrecompileLine(line);
    }
}

void ShaderPrecompiler::parsePrecompileLine(const QString& line) {
    static const QRegularExpression step(QStringLiteral("^shaders ([0-9]+)/([0-9]+)$"));
    const QRegularExpressionMatch match = step.match(line.trimmed());
    if (match.hasMatch()) {
        bool doneOk = false, totalOk = false;
        const double done = match.captured(1).toDouble(&doneOk);
        const double total = match.captured(2).toDouble(&totalOk);
        if (!doneOk || !totalOk) return;
        if (total > 0) {
            // A runner that over-reports never pushes the bar past its end.
            setProgress(qMin(1.0, done / total));
            setStatus(tr("Compiling shaders… %1 of %2 pipelines").arg(match.captured(1), match.captured(2)));
        } else {
            // A total of 0 fills the bar but leaves the status as it was.
            setProgress(1);
        }
        return;
    }
    // "shaders ready: 12 pipelines, …" leaves "12 pipelines, …"; the runner's failure lines begin
    // with "shaders:", so their reason becomes the summary.
    if (line.startsWith(QStringLiteral("shaders ready:")) || line.startsWith(QStringLiteral("shaders:")))
        summary_ = line.mid(line.indexOf(QLatin1Char(':')) + 1).trimmed();
}

void ShaderPrecompiler::end(int exitCode, bool crashed) {
    if (!process_) return;
    // A failed start passes -1 with crashed set. With no summary this falls to the last branch and
    // reads "(exit -1)".
    const bool failed = exitCode != 0 || crashed;
    if (failed) {
        // A runner killed by a signal has no exit code: the number the process layer gives is the
        // signal's, which would read as an exit code that the runner never returned.
        if (!summary_.isEmpty())
            setStatus(tr("Precompiling shaders failed: %1").arg(summary_));
        else if (crashed && exitCode != -1)
            setStatus(tr("Precompiling shaders failed: the game runtime crashed."));
        else
            setStatus(tr("Precompiling shaders failed (exit %1).").arg(exitCode));
    } else if (summary_.startsWith(QStringLiteral("0 pipelines"))) {
        setStatus(tr("Nothing to compile yet: shaders are saved as the game uses them. Play a little, then "
                     "precompile after the next update."));
    } else {
        setStatus(tr("Shaders ready: %1").arg(summary_));
    }
    setProgress(failed ? 0 : 1);
    // Released before runningChanged, so running() already reads false in handlers of that signal.
    release();
    emit runningChanged();
    emit finished(!failed);
}

void ShaderPrecompiler::cancel() {
    if (!process_) return;
    // Disconnected first, so the finished signal from the kill does not run end() and the status
    // ends as "Cancelled."
    process_->disconnect(this);
    process_->kill();
    process_->waitForFinished(2000);
    release();
    setProgress(0);
    setStatus(tr("Cancelled."));
    emit runningChanged();
    emit finished(false);
}

// The process is deleted later because release runs inside its own finished handler, where
// deleting it at once would destroy the object that is still emitting.
void ShaderPrecompiler::release() {
    QProcess* process = process_;
    process_ = nullptr;
    process->disconnect(this);
    process->deleteLater();
}

void ShaderPrecompiler::setProgress(double progress) {
    if (progress_ == progress) return;
    progress_ = progress;
    emit progressChanged();
}

void ShaderPrecompiler::setStatus(const QString& status) {
    if (status_ == status) return;
    status_ = status;
    emit statusChanged();
}
