#include "BuildStamp.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include "PlainFile.h"

#ifndef ZR4_SOURCE_PROFILES_DIR
#error "ZR4_SOURCE_PROFILES_DIR must name the repository's profiles folder"
#endif

void hashFile(QCryptographicHash& hash, const QString& path) {
    QFile file(path);
    if (!openPlainFile(file)) return;
    hash.addData(QFileInfo(path).fileName().toUtf8());
    hash.addData(&file);
}

QString profilesDir(const ToolPaths& paths) {
    // The recompiler takes the variable whenever it is set: an empty value makes it open the profile by its
    // bare name in the working folder, which is then the folder whose profiles count.
    if (qEnvironmentVariableIsSet("ZR4_PROFILES")) {
        const QString fromEnv = qEnvironmentVariable("ZR4_PROFILES");
        return fromEnv.isEmpty() ? QStringLiteral(".") : fromEnv;
    }
    // The recompiler finds its profiles from the file it runs from, links resolved: reached through a
    // link in another folder (ZR4_TARVEX=/usr/local/bin/tarvex pointing into /opt) it still reads those
    // of its own installation, and a change to them must show in the stamp.
    const QFileInfo recompiler(paths.recompiler);
    const QString resolved = recompiler.canonicalFilePath();
    const QString folder = resolved.isEmpty() ? recompiler.absolutePath() : QFileInfo(resolved).absolutePath();
    const QString installed = QDir::cleanPath(folder + QStringLiteral("/../share/zr4-native/profiles"));
    // Without that folder (a recompiler run from its build tree) it reads those of the source tree it was
    // built from, as this launcher was: otherwise an edited profile would leave the old library current.
    if (folder != QStringLiteral("/") && QFileInfo(installed).isDir()) return installed;
    return QString::fromUtf8(ZR4_SOURCE_PROFILES_DIR);
}

QString computeBuildStamp(const ToolPaths& paths) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hashFile(hash, paths.recompiler);
    const QString profiles = profilesDir(paths);
    // Without QDir::CaseSensitive the pattern matches X.TOML too; hidden files are not listed.
    QStringList names = QDir(profiles).entryList({QStringLiteral("*.toml")}, QDir::Files, QDir::NoSort);
    // By character code: UTF-16 order would put characters beyond U+FFFF before U+E000..U+FFFF.
    std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return a.toUcs4() < b.toUcs4(); });
    for (const QString& name : names) hashFile(hash, profiles + QLatin1Char('/') + name);
    hashFile(hash, paths.includeDir + QStringLiteral("/zr4rt/guest.h"));
    hashFile(hash, paths.hintsFile);
    return QString::fromLatin1(hash.result().toHex());
}

QString buildStampPath(const ToolPaths& paths) { return paths.gameDir + QStringLiteral("/build-stamp"); }

QString builtXbeSha1Path(const ToolPaths& paths) { return paths.gameDir + QStringLiteral("/build-xbe-sha1"); }

QString readTrimmedLatin1(const QString& path) {
    QFile file(path);
    if (!openPlainFile(file)) return {};
    return QString::fromLatin1(file.readAll()).trimmed();
}
