#include "GameIdentifier.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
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
    // Killed with a launcher that dies, as the destructor would have killed it.
    ToolPaths::endWithLauncher(process_, SIGKILL);
    process_->start(ToolPaths::startable(program_), {QStringLiteral("identify"), QStringLiteral("--json"), path});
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
    if (detail.isEmpty()) {
        // 200 characters, not UTF-16 units: a character beyond U+FFFF is never cut in half.
        const QList<uint> text = QString::fromUtf8(out).trimmed().toUcs4();
        detail = QString::fromUcs4(reinterpret_cast<const char32_t*>(text.constData()),
                                   qMin<qsizetype>(text.size(), 200));
    }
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
    // "." and ".." name no file: every folder would "hold" them.
    if (wanted.isEmpty() || wanted == QLatin1String(".") || wanted == QLatin1String("..")) return QString();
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
    const QStringList media = mediaFolders_.value_or(
        QStringList{QStringLiteral("/run/media/") + user, QStringLiteral("/media/") + user, QStringLiteral("/mnt")});
    for (const QString& mediaFolder : media) {
        for (const QString& name : QDir(mediaFolder).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            roots << mediaFolder + QLatin1Char('/') + name;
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
        int candidate;      // whether the wanted name exists in it: 1, 0, or -1 when not yet known
    };
    for (const QString& root : roots) {
        std::deque<Entry> queue{{QDir::cleanPath(root), QString(), 0, -1}};
        while (!queue.empty() && count < kMaxFolders) {
            Entry entry = std::move(queue.front());
            queue.pop_front();
            // Links are followed, so a loop or a second way into a folder reaches a canonical path that
            // was seen before and ends there. A plain sub-folder's canonical path is its parent's plus its
            // name, which saves resolving every component again on the GUI thread.
            if (entry.canonical.isEmpty()) entry.canonical = QFileInfo(entry.path).canonicalFilePath();
            if (entry.canonical.isEmpty() || visited.contains(entry.canonical)) continue;
            visited.insert(entry.canonical);
            ++count;
            const QString candidate = entry.path + QLatin1Char('/') + wanted;
            struct stat info {};
            struct Child {
                QString name;
                int candidate;  // as Entry::candidate
                bool plain;     // a folder itself, not a link to one
                bool operator<(const Child& other) const { return name < other.name; }
            };
            std::vector<Child> children;
            bool listed = false;
            bool sawName = false;
            if (entry.depth < kMaxDepth) {
                if (DIR* dir = opendir(QFile::encodeName(entry.path).constData())) {
                    listed = true;
                    const int fd = dirfd(dir);
                    while (const dirent* item = readdir(dir)) {
                        const char* name = item->d_name;
                        if (wantedName == name) sawName = true;
                        if (name[0] == '.') continue;  // ".", ".." and hidden folders
                        // Sub-folders are checked relative to this one, which spares the kernel a walk
                        // down the whole path for each of them.
                        const unsigned char type = item->d_type;
                        if (type != DT_DIR && type != DT_LNK && type != DT_UNKNOWN) continue;
                        if (type != DT_DIR && (fstatat(fd, name, &info, 0) != 0 || !S_ISDIR(info.st_mode))) continue;
                        if (faccessat(fd, name, R_OK, 0) != 0) continue;  // only readable sub-folders
                        Child child{QFile::decodeName(name), -1, type == DT_DIR};
                        if (type == DT_UNKNOWN)
                            child.plain = fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
                        if (entry.depth + 1 == kMaxDepth) {
                            const QByteArray inside = QByteArray(name) + '/' + wantedName;
                            child.candidate = fstatat(fd, inside.constData(), &info, 0) == 0 ? 1 : 0;
                        }
                        children.push_back(std::move(child));
                    }
                    closedir(dir);
                    std::sort(children.begin(), children.end());
                }
            }
            // A name seen in the listing may still be a dangling link: the file behind it must exist.
            // A folder of the last level was checked from its parent's listing.
            if (listed)
                entry.candidate = sawName && stat(QFile::encodeName(candidate).constData(), &info) == 0 ? 1 : 0;
            else if (entry.candidate < 0)
                entry.candidate = stat(QFile::encodeName(candidate).constData(), &info) == 0 ? 1 : 0;
            if (entry.candidate == 1 && QDir::cleanPath(candidate) != cleanOld) return candidate;
            const QString prefix = entry.canonical == QLatin1String("/") ? QString() : entry.canonical;
            for (const Child& child : children) {
                queue.push_back({entry.path + QLatin1Char('/') + child.name,
                                 child.plain ? prefix + QLatin1Char('/') + child.name : QString(), entry.depth + 1,
                                 child.candidate});
            }
        }
        if (count >= kMaxFolders) break;
    }
    return QString();
}
