// Runs the runner's shader precompile mode, which rebuilds every shader and pipeline that earlier runs
// recorded, and turns its progress lines into a progress value and a status line as they arrive.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QProcess>
#include <QString>

class ShaderPrecompiler : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool running READ running NOTIFY runningChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString status READ status NOTIFY statusChanged)

public:
    explicit ShaderPrecompiler(QObject* parent = nullptr);
    ~ShaderPrecompiler() override;

    bool running() const { return process_ != nullptr; }
    double progress() const { return progress_; }
    QString status() const { return status_; }

    Q_INVOKABLE bool start();
    Q_INVOKABLE void cancel();

    // One complete line of the runner's standard output (without its "\n").
    void parsePrecompileLine(const QString& line);

signals:
    void runningChanged();
    void progressChanged();
    void statusChanged();
    void finished(bool ok);

private:
    void readOutput();
    void end(int exitCode, bool crashed);
    void setProgress(double progress);
    void setStatus(const QString& status);
    void release();

    QProcess* process_ = nullptr;
    QByteArray lineBuffer_;
    double progress_ = 0;
    QString status_;
    QString summary_;
};
