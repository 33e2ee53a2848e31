// Starts the built game: the runner with the disc, the game library, the data folder and a run log,
// optionally under the MangoHud overlay, with a joined lobby's online variables in its environment.
// One game runs at a time, and a running game outlives the launcher.
#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QVariantMap>

struct LaunchPlan {
    QString program;          // the runner, or MangoHud
    QStringList arguments;
    QString error;            // why the game cannot start; empty when it can
    QString logPath;          // the run log
    QStringList environment;  // NAME=value entries for the game's environment
};

class GameRunner : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(QString errorDetails READ errorDetails NOTIFY errorChanged)
    Q_PROPERTY(QString logPath READ logPath NOTIFY errorChanged)

public:
    explicit GameRunner(QObject* parent = nullptr);
    ~GameRunner() override;

    bool running() const { return process_ != nullptr; }
    QString status() const { return status_; }
    QString error() const { return error_; }
    QString errorDetails() const { return errorDetails_; }
    QString logPath() const { return logPath_; }

    // `online` is empty (offline) or holds "server", "token" and "vaddr".
    Q_INVOKABLE bool play(const QString& isoPath, bool mangohud, const QVariantMap& online);
    Q_INVOKABLE bool play(const QString& isoPath, bool mangohud) { return play(isoPath, mangohud, {}); }
    Q_INVOKABLE void clearError();

    // The checks and the command line of one start, from freshly resolved tool paths.
    static LaunchPlan buildLaunchPlan(const QString& isoPath, bool mangohud, const QVariantMap& online);

signals:
    void runningChanged();
    void statusChanged();
    void errorChanged();
    void finished(int exitCode, bool crashed);

private:
    void setStatus(const QString& status);
    void setError(const QString& error, const QString& details);
    void end(int exitCode, bool crashed);

    QProcess* process_ = nullptr;
    QString status_;
    QString error_;
    QString errorDetails_;
    QString logPath_;
    bool startFailed_ = false;
    // The run log still holds an earlier game's lines, which could not be emptied before this start.
    bool logIsEarlier_ = false;
    QString startError_;
};
