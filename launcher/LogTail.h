// The last lines of a build or run log, for the error details the interface shows.
#pragma once

#include <QString>

// At most maxLines non-empty lines from the end of the file, in file order, joined by "\n"; only the
// last 256 KiB are read. With skipCommands, lines beginning with "$ " (the builder's command lines) are
// left out.
QString readLogTail(const QString& path, int maxLines, bool skipCommands);
