#include "GameIdentifier.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "ToolPaths.h"

GameIdentifier::GameIdentifier(QObject* parent) : QObject(parent) {
    timeout_.setSingleShot(true);
    connect(&timeout_, &QTimer::timeout, this, &GameIdentifier::onTimeout);
}

GameIdentifier::~GameIdentifier() { stop(); }

void GameIdentifier::identify(const QString& path) {
    stop();
    timedOut_ = false;
    const QString fromEnv = qEnvironmentVariable("ZR4_TARVEX");
    program_ = fromEnv.isEmpty() ? ToolPaths::applicationDir() + QStringLiteral("/tarvex") : fromEnv;
    process_ = new QProcess(this);
    process_->setProcessChannelMode(QProcess::SeparateChannels);
    connect(process_, &QProcess::errorOccurred, this, &GameIdentifier::onError);
    connect(process_, &QProcess::finished, this, &GameIdentifier::onFinished);
    process_->start(program_, {QStringLiteral("identify"), QStringLiteral("--json"), path});
    if (process_) timeout_.start(timeLimit_);
}

void GameIdentifier::onError(QProcess::ProcessError error) {
    if (error != QProcess::FailedToStart || !process_) return;
    fail(tr("Could not start %1: %2").arg(program_, process_->errorString()));
}

void GameIdentifier::onTimeout() {
    if (!process_) return;
    timedOut_ = true;
    process_->kill();
}

void GameIdentifier::onFinished(int exitCode, QProcess::ExitStatus status) {
    if (!process_) return;
    if (timedOut_) {
        fail(tr("Timed out identifying the disc (%1 s)").arg(timeLimit_ / 1000));
        return;
    }
    const QByteArray out = process_->readAllStandardOutput();
    // The whole of standard output must be the one object: a second object or any other text after it
    // does not parse, so nothing but the recompiler's single verdict is ever handed on.
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(out, &parseError);
    if (parseError.error == QJsonParseError::NoError && document.isObject()) {
        QVariantMap result = document.object().toVariantMap();
        if (!result.contains(QStringLiteral("ok"))) result.insert(QStringLiteral("ok"), false);
        stop();
        emit finished(result);
        return;
    }
    QString detail = QString::fromUtf8(process_->readAllStandardError()).trimmed();
    if (detail.isEmpty()) detail = QString::fromUtf8(out).trimmed().left(200);
    fail(tr("tarvex gave an unreadable response (exit %1%2)%3")
             .arg(exitCode)
             .arg(status == QProcess::CrashExit ? tr(", crashed") : QString())
             .arg(detail.isEmpty() ? QString() : QStringLiteral(": ") + detail));
}

void GameIdentifier::fail(const QString& text) {
    stop();
    emit finished(QVariantMap{{QStringLiteral("ok"), false}, {QStringLiteral("error"), text}});
}

void GameIdentifier::stop() {
    timeout_.stop();
    if (!process_) return;
    QProcess* process = process_;
    process_ = nullptr;
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(1000);
    }
    process->deleteLater();
}

QString GameIdentifier::toLocalPath(const QUrl& url) const {
    return url.isLocalFile() ? url.toLocalFile() : url.toString();
}

QString GameIdentifier::normalizePath(const QString& typed) {
    QString text = typed.trimmed();
    if (text.size() > 1 && ((text.startsWith(QLatin1Char('"')) && text.endsWith(QLatin1Char('"'))) ||
                            (text.startsWith(QLatin1Char('\'')) && text.endsWith(QLatin1Char('\''))))) {
        text = text.mid(1, text.size() - 2).trimmed();
    }
    if (text.startsWith(QStringLiteral("file:"))) text = QUrl(text, QUrl::TolerantMode).toLocalFile();
    if (text == QStringLiteral("~"))
        text = QDir::homePath();
    else if (text.startsWith(QStringLiteral("~/")))
        text = QDir::homePath() + text.mid(1);
    if (text.isEmpty()) return QString();
    // A relative path is stored as the disc path and later handed to the recompiler after a subcommand,
    // where a name beginning with "-" would read as an option: it is made absolute against the current
    // folder, which is also the folder it was meant relative to.
    return QDir::cleanPath(QDir::current().absoluteFilePath(text));
}

QUrl GameIdentifier::folderUrlOf(const QString& path) const {
    if (!path.isEmpty()) {
        const QString folder = QFileInfo(path).absolutePath();
        if (QFileInfo(folder).isDir()) return QUrl::fromLocalFile(folder);
    }
    return QUrl::fromLocalFile(QDir::homePath());
}

bool GameIdentifier::exists(const QString& path) const { return !path.isEmpty() && QFileInfo::exists(path); }

QString GameIdentifier::findMoved(const QString& oldPath) const {
    const QString wanted = QFileInfo(oldPath).fileName();
    if (wanted.isEmpty()) return QString();
    const QString cleanOld = QDir::cleanPath(oldPath);
    const QString home = QDir::homePath();

    QStringList roots;
    QString folder = QFileInfo(oldPath).absolutePath();
    for (int i = 0; i < 3; ++i) {
        if (QFileInfo(folder).isDir()) roots << folder;
        const QString parent = QFileInfo(folder).absolutePath();
        if (parent == folder) break;  // the file system's root
        folder = parent;
    }
    roots << home + QStringLiteral("/Downloads") << home + QStringLiteral("/Games");
    const QString user = qEnvironmentVariable("USER");
    for (const QString& media : {QStringLiteral("/run/media/") + user, QStringLiteral("/media/") + user,
                                 QStringLiteral("/mnt")}) {
        for (const QString& name : QDir(media).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            roots << media + QLatin1Char('/') + name;
    }
    roots << home;

    constexpr int kMaxDepth = 3;
    constexpr int kMaxFolders = 20000;
    const QByteArray wantedName = QFile::encodeName(wanted);
    QSet<QString> visited;
    int count = 0;
    struct Entry {
        QString path;       // as reached: the result names the file under this path
        QString canonical;  // links resolved; empty when it must still be resolved
        int depth;
    };
    for (const QString& root : roots) {
        std::deque<Entry> queue{{QDir::cleanPath(root), QString(), 0}};
        while (!queue.empty() && count < kMaxFolders) {
            Entry entry = std::move(queue.front());
            queue.pop_front();
            // Links are followed, so a loop or a second way into a folder reaches a canonical path that
            // was seen before and ends there. A plain sub-folder's canonical path is its parent's plus its
            // name, which saves resolving every component again on the GUI thread.
            if (entry.canonical.isEmpty()) entry.canonical = QFileInfo(entry.path).canonicalFilePath();
            if (entry.canonical.isEmpty() || visited.contains(entry.canonical)) continue;
            const QByteArray native = QFile::encodeName(entry.path);
            DIR* dir = nullptr;
            if (entry.depth > 0) {
                // Only readable sub-folders are searched; a root is searched whenever it exists.
                if (entry.depth < kMaxDepth) {
                    dir = opendir(native.constData());
                    if (!dir) continue;
                } else if (access(native.constData(), R_OK) != 0) {
                    continue;
                }
            } else if (entry.depth < kMaxDepth) {
                dir = opendir(native.constData());
            }
            visited.insert(entry.canonical);
            ++count;
            const QString candidate = entry.path + QLatin1Char('/') + wanted;
            struct stat info {};
            bool found = false;
            std::vector<std::pair<QString, bool>> children;  // name, plain folder (no link to resolve)
            if (dir) {
                while (const dirent* item = readdir(dir)) {
                    const char* name = item->d_name;
                    if (wantedName == name) found = true;
                    if (name[0] == '.') continue;  // ".", ".." and hidden folders
                    bool plain = item->d_type == DT_DIR;
                    if (!plain) {
                        if (item->d_type != DT_LNK && item->d_type != DT_UNKNOWN) continue;
                        const QByteArray child = native + '/' + name;
                        if (stat(child.constData(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
                        plain = item->d_type == DT_UNKNOWN && lstat(child.constData(), &info) == 0 && S_ISDIR(info.st_mode);
                    }
                    children.emplace_back(QFile::decodeName(name), plain);
                }
                closedir(dir);
            }
            // A name in the listing may still be a dangling link: the file must exist behind it.
            if ((found || !dir) && stat(QFile::encodeName(candidate).constData(), &info) == 0 &&
                QDir::cleanPath(candidate) != cleanOld)
                return candidate;
            std::sort(children.begin(), children.end());
            const QString prefix = entry.canonical == QLatin1String("/") ? QString() : entry.canonical;
            for (const auto& [name, plain] : children) {
                queue.push_back({entry.path + QLatin1Char('/') + name,
                                 plain ? prefix + QLatin1Char('/') + name : QString(), entry.depth + 1});
            }
        }
        if (count >= kMaxFolders) break;
    }
    return QString();
}
