#include "LogTail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QStringList>

#include <cerrno>

namespace {
constexpr qint64 kTailBytes = 262144;
}

QString readLogTail(const QString& path, int maxLines, bool skipCommands) {
    if (maxLines <= 0) return {};
    // Only a regular file has an end to read: a pipe (a log path of /dev/stderr while the launcher's own
    // output goes to one) or a device would block the interface or never end. Opening without blocking
    // keeps a named pipe with no writer from stalling the open itself.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {};
    }
    const qint64 size = st.st_size;
    const bool cut = size > kTailBytes;
    // A log still being written may have grown since: the read stops at the tail's length all the same.
    QByteArray bytes(kTailBytes, Qt::Uninitialized);
    qint64 got = 0;
    const off_t start = cut ? off_t(size - kTailBytes) : 0;
    while (got < kTailBytes) {
        const ssize_t n = ::pread(fd, bytes.data() + got, size_t(kTailBytes - got), start + off_t(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    ::close(fd);
    bytes.truncate(got);
    QStringList pieces = QString::fromUtf8(bytes).split(QLatin1Char('\n'));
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
