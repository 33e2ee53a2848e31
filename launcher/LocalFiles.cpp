/*
 * Builds file URLs from local paths and opens them on the desktop.
 */
#include "LocalFiles.h"

#include <QDesktopServices>

QUrl LocalFiles::fileUrl(const QString& path) {
    return QUrl::fromLocalFile(path);
}

bool LocalFiles::open(const QString& path) {
    if (path.isEmpty())
        return false;
    return QDesktopServices::openUrl(fileUrl(path));
}
