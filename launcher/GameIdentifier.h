// What disc the player has chosen: runs `tarvex identify --json` on it and hands the recompiler's verdict
// to the interface as a map. Also the small path services the disc pickers need: URLs and typed text to
// local paths, the folder a file dialog opens in, and a bounded search for a disc image that was moved.
#pragma once

#include <QObject>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QUrl>
#include <QVariantMap>

#include <optional>

class GameIdentifier : public QObject {
    Q_OBJECT

public:
    explicit GameIdentifier(QObject* parent = nullptr);
    ~GameIdentifier() override;

    // Starts identifying `path` (passed to the recompiler unchanged); a run in progress is dropped
    // without a report. Exactly one finished() follows unless a later identify() supersedes this one.
    Q_INVOKABLE void identify(const QString& path);
    Q_INVOKABLE QString toLocalPath(const QUrl& url) const;
    // Text typed or pasted by the player, as an absolute, cleaned local path ("" stays "").
    Q_INVOKABLE QString normalizePath(const QString& typed);
    Q_INVOKABLE QUrl folderUrlOf(const QString& path) const;
    Q_INVOKABLE bool exists(const QString& path) const;
    // Where a disc image with the same file name lies now (near its old place, in Downloads and Games,
    // on removable media, in the home folder), or "".
    Q_INVOKABLE QString findMoved(const QString& oldPath) const;

    int timeLimit() const { return timeLimit_; }
    // The folders whose sub-folders findMoved searches as removable media: "/run/media/$USER",
    // "/media/$USER" and "/mnt" by default; a test points them at a tree of its own.
    void setMediaFolders(const QStringList& folders) { mediaFolders_ = folders; }

signals:
    void finished(QVariantMap result);

private:
    void onError(QProcess::ProcessError error);
    void onFinished(int exitCode, QProcess::ExitStatus status);
    void onTimeout();
    void fail(const QString& text);
    void stop();

    QProcess* process_ = nullptr;
    QString program_;
    QTimer timeout_;
    bool timedOut_ = false;
    int timeLimit_ = 30000;
    std::optional<QStringList> mediaFolders_;
};
