#include "SaveManager.h"

#include "PlainFile.h"
#include "ToolPaths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVariantMap>

#include <fcntl.h>
#include <unistd.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace {

// The runtime writes the game's file names byte for byte, so a save may hold names that are no valid
// UTF-8. Qt's folder walks skip such names; the walks over the files of a save (sizes, backup, delete)
// go through byte paths so that none is left out.
std::filesystem::path bytePath(const QString& path) { return std::filesystem::path(QFile::encodeName(path).toStdString()); }

// Moves a finished copy to its name unless a file is there already. Network and user-space file systems
// may refuse the no-replace move (EINVAL); a hard link fails on an existing name just the same. Some of
// them have no hard links either (EPERM): the name is then looked for before a plain move, which is safe
// because the backup folder is this backup's own, made by it, and nothing else puts files there.
bool moveInWithoutReplacing(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS) return false;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0 || errno != ENOENT) return false;
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// Qt writes no text at all for a year before 1 or past 9999, and the game may give a file any time (some
// file systems keep it): such a year takes ISO 8601's expanded form, a sign and six digits, which QML's
// Date reads. Qt counts no year 0: its year -1 (1 BC) is ISO 8601's year 0.
QString isoText(const QDateTime& time) {
    const QDateTime local = time.toLocalTime();
    if (!local.isValid()) return QString();
    const int year = local.date().year();
    if (year >= 1 && year <= 9999) return local.toString(Qt::ISODate);
    const int isoYear = year < 0 ? year + 1 : year;
    return QLatin1Char(isoYear < 0 ? '-' : '+') +
           QStringLiteral("%1").arg(std::abs(isoYear), 6, 10, QLatin1Char('0')) +
           local.toString(QStringLiteral("-MM-ddTHH:mm:ss"));
}

}  // namespace

SaveManager::SaveManager(QObject* parent) : QObject(parent) {}

QString SaveManager::saveDataDir() {
    const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
    return (xdg.isEmpty() ? ToolPaths::homeFolder() + QStringLiteral("/.local/share") : xdg) + QStringLiteral("/zr4-native");
}

QString SaveManager::savesRoot() const { return saveDataDir() + QStringLiteral("/saves/E/UDATA/") + titleId_; }

void SaveManager::setTitleId(const QString& titleId) {
    const QString lower = titleId.toLower();
    if (lower == titleId_) return;
    titleId_ = lower;
    emit changed();
}

QString SaveManager::readDisplayName(const QString& metaPath) {
    QFile file(metaPath);
    if (!openPlainFile(file)) return QString();
    // The game writes this file, so it is read as untrusted: a bounded prefix, any length, any bytes.
    QByteArray bytes = file.read(4096);
    QString text;
    const bool utf16 = bytes.size() >= 2 && ((uchar(bytes[0]) == 0xFF && uchar(bytes[1]) == 0xFE) || bytes[1] == 0);
    if (utf16) {
        if (bytes.size() % 2) bytes.chop(1);
        text = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.constData()), bytes.size() / 2);
    } else {
        text = QString::fromLatin1(bytes);
    }
    if (text.startsWith(QChar(0xFEFF))) text.remove(0, 1);
    // Split by characters, not a regular expression: a regular expression matches nothing in text that is
    // no valid UTF-16 (half of a pair, or a pair the bounded read cut in two), which then reads as one line.
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        if (line.startsWith(QStringLiteral("Name="), Qt::CaseInsensitive)) return line.mid(5).trimmed();
    }
    return QString();
}

QVariantList SaveManager::saves() const {
    struct Save {
        QDateTime latest;
        QVariantMap map;
    };
    std::vector<Save> found;
    const QDir root(savesRoot());
    for (const QFileInfo& folder : root.entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QDateTime latest = folder.lastModified();
        qint64 bytes = 0;
        std::error_code ec;
        // A folder that cannot be read (another owner, no permission) hides only its own files: the walk
        // goes on past it, so the files after it still count.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 bytePath(folder.filePath()), std::filesystem::directory_options::skip_permission_denied, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            struct stat st {};
            if (!it->is_regular_file(ec) || ::stat(it->path().c_str(), &st) != 0) continue;
            bytes += qint64(st.st_size);
            latest = qMax(latest, QDateTime::fromMSecsSinceEpoch(qint64(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000));
        }
        QString name = readDisplayName(folder.filePath() + QStringLiteral("/SaveMeta.xbx"));
        if (name.isEmpty()) name = folder.fileName();
        found.push_back({latest,
                         {{QStringLiteral("id"), folder.fileName()},
                          {QStringLiteral("name"), name},
                          {QStringLiteral("path"), folder.absoluteFilePath()},
                          {QStringLiteral("bytes"), bytes},
                          {QStringLiteral("modified"), isoText(latest)}}});
    }
    std::sort(found.begin(), found.end(), [](const Save& a, const Save& b) { return a.latest > b.latest; });
    QVariantList list;
    list.reserve(qsizetype(found.size()));
    for (Save& save : found) list.append(save.map);
    return list;
}

bool SaveManager::remove(const QString& path) {
    // Resolved as bytes: a link may lead to a save whose name is no valid UTF-8, and that name decoded
    // into text and encoded back names another folder (or none), which would be deleted in its place.
    std::error_code ec;
    if (path.isEmpty()) return false;
    const std::filesystem::path root = std::filesystem::canonical(bytePath(savesRoot()), ec);
    if (ec) return false;
    const std::filesystem::path canonical = std::filesystem::canonical(bytePath(path), ec);
    if (ec || !std::filesystem::is_directory(canonical, ec)) return false;
    if (canonical.parent_path().native() != root.native()) return false;
    // The canonical folder is removed, not the given path: a link inside the root that resolves to
    // another save would otherwise delete only the link's target through the link.
    std::filesystem::remove_all(canonical, ec);
    const bool removed = !ec;
    emit changed();
    return removed;
}

QString SaveManager::backupAll() const {
    const QString root = savesRoot();
    if (!QFileInfo(root).isDir()) return QString();
    const QString destination = saveDataDir() + QStringLiteral("/save-backups/") +
                                QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    // The folder is made here and now, never taken over: one left by a backup of the same second (or
    // of a time the clock has since gone back past) keeps its own state of the saves.
    if (!QDir().mkpath(QFileInfo(destination).absolutePath()) || !QDir().mkdir(destination)) return QString();
    const std::filesystem::path from = bytePath(root), to = bytePath(destination);
    const std::filesystem::path partial = to.string() + ".copying";
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(from, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) return QString();
        if (!it->is_regular_file(ec)) continue;
        const std::filesystem::path target = to / it->path().lexically_relative(from);
        std::filesystem::create_directories(target.parent_path(), ec);
        if (ec) return QString();
        // No copy replaces an existing file: a second backup in the same second fails instead of mixing
        // two states of the saves. A copy cut short (a full disk) is removed, or it would pass for the save.
        // It is made beside the backup and moved in whole, so neither can a copy that a launcher killed
        // part way had no chance to remove: the save's name holds only finished copies.
        if (!std::filesystem::copy_file(it->path(), partial, std::filesystem::copy_options::none, ec)) {
            std::error_code ignored;
            if (ec != std::errc::file_exists) std::filesystem::remove(partial, ignored);
            return QString();
        }
        if (!moveInWithoutReplacing(partial, target)) {
            std::error_code ignored;
            std::filesystem::remove(partial, ignored);
            return QString();
        }
    }
    if (ec) return QString();
    return destination;
}
