// Builds the game library zr4_game.so from the player's disc with child processes only: the recompiler
// writes the game as C, the system C compiler compiles every file (as many at once as there are hardware
// threads, largest first), and links them against the runtime into a temporary file that then replaces
// the library. Everything each process prints goes to build.log in the game folder.
#pragma once

#include <QList>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

#include "Compiler.h"
#include "ToolPaths.h"

class GameBuilder : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool building READ building NOTIFY buildingChanged)
    Q_PROPERTY(bool needed READ needed NOTIFY neededChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(int stage READ stage NOTIFY progressChanged)
    Q_PROPERTY(int stageCount READ stageCount CONSTANT)
    Q_PROPERTY(QString detail READ detail NOTIFY progressChanged)
    Q_PROPERTY(int elapsed READ elapsed NOTIFY progressChanged)
    Q_PROPERTY(int remaining READ remaining NOTIFY progressChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(QString errorDetails READ errorDetails NOTIFY errorChanged)
    Q_PROPERTY(QString logPath READ logPath NOTIFY errorChanged)
    // The SHA-1 of default.xbe on the disc the window identified ("" when none): a library built from
    // another executable must be built again even when every other input is unchanged.
    Q_PROPERTY(QString discSha1 READ discSha1 WRITE setDiscSha1 NOTIFY discSha1Changed)

public:
    using Clock = std::function<qint64()>;  // monotonic milliseconds

    explicit GameBuilder(QObject* parent = nullptr);
    ~GameBuilder() override;

    bool building() const { return stage_ != 0; }
    bool needed() const { return needed_; }
    double progress() const { return progress_; }
    QString status() const { return status_; }
    int stage() const { return stage_; }
    int stageCount() const { return 3; }
    QString detail() const { return detail_; }
    int elapsed() const { return elapsed_; }
    int remaining() const { return remaining_; }
    QString error() const { return error_; }
    QString errorDetails() const { return errorDetails_; }
    QString logPath() const { return paths_.gameDir + QStringLiteral("/build.log"); }
    QString discSha1() const { return discSha1_; }
    void setDiscSha1(const QString& sha1);

    Q_INVOKABLE void refresh();
    Q_INVOKABLE bool build(const QString& isoPath);
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void clearError();

    // The 250 ms tick's work: elapsed time, the eased progress of stages 1 and 3, the estimate of stage 2.
    void onTick();
    // The stopwatches' time source (steady clock by default); a test steps its own.
    void setClock(Clock clock) { clock_ = std::move(clock); }
    // How many compilers run at once at most (the hardware threads by default, at least 1).
    void setHardwareThreads(int threads) { hardwareThreads_ = threads < 1 ? 1 : threads; }

signals:
    void buildingChanged();
    void neededChanged();
    void progressChanged();
    void statusChanged();
    void errorChanged();
    void finished(bool ok);
    void discSha1Changed();

private:
    void setStatus(const QString& status);
    void setError(const QString& error, const QString& details);
    void setProgress(double progress);
    void appendLog(const QByteArray& bytes) const;
    void startLoggedProcess(QProcess* process, const QString& program, const QStringList& arguments);
    void onRecompileEnd(int exitCode, QProcess::ExitStatus status);
    void startCompileStage();
    void startJob();
    void onJobEnd(QProcess* process, int exitCode, bool crashed);
    void startLinkStage();
    void onLinkEnd(int exitCode, QProcess::ExitStatus status);
    void failBuild(const QString& message);
    void endBuild(const QString& status);
    void stopBuildProcesses();
    bool failPrecheck(const QString& message);
    qint64 now() const { return clock_(); }

    ToolPaths paths_;
    int stage_ = 0;
    bool needed_ = true;
    double progress_ = 0;
    QString status_, detail_, error_, errorDetails_;
    int elapsed_ = 0;
    int remaining_ = -1;
    QTimer tick_;
    Clock clock_;
    qint64 buildStart_ = 0, stageStart_ = 0;
    qint64 totalBytes_ = 0, doneBytes_ = 0;
    QList<qint64> weights_;
    QString stamp_;
    // The build log still holds an earlier build's lines: it could not be removed when this build began.
    bool logIsEarlier_ = false;
    Compiler compiler_;
    QStringList sources_, objects_;
    int nextJob_ = 0, finishedJobs_ = 0;
    QProcess* stageProcess_ = nullptr;
    QList<QProcess*> jobs_;
    QString discSha1_;
    int hardwareThreads_;
};
