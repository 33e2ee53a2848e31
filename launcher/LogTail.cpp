#include "LogTail.h"

#include <QFile>
#include <QStringList>

namespace {
constexpr qint64 kTailBytes = 262144;
}

QString readLogTail(const QString& path, int maxLines, bool skipCommands) {
    if (maxLines <= 0) return {};
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return {};
    const qint64 size = file.size();
    const bool cut = size > kTailBytes;
    if (cut && !file.seek(size - kTailBytes)) return {};
    QStringList pieces = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // A read that starts inside the file starts inside a line, most likely.
    if (cut && !pieces.isEmpty()) pieces.removeFirst();
    QStringList lines;
    for (qsizetype i = pieces.size() - 1; i >= 0 && lines.size() < maxLines; --i) {
        QString piece = pieces[i];
        if (piece.endsWith(QLatin1Char('\r'))) piece.chop(1);
        if (piece.trimmed().isEmpty()) continue;
        if (skipCommands && piece.startsWith(QStringLiteral("$ "))) continue;
        lines.prepend(piece);
    }
    return lines.join(QLatin1Char('\n'));
}
