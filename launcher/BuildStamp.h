// The build stamp: one SHA-256 over everything a built game library depends on besides the disc (the
// recompiler, its profiles, the runtime's guest header and the hints file of missed entry points).
// A successful build stores it beside the library; a different current stamp asks for a rebuild.
#pragma once

#include <QCryptographicHash>
#include <QString>

#include "ToolPaths.h"

// Feeds the file's name (last component only) and then its bytes; nothing when it cannot be opened.
void hashFile(QCryptographicHash& hash, const QString& path);
// The folder the recompiler reads its profiles from: ZR4_PROFILES, else beside the recompiler, else (no
// such folder) the source tree's.
QString profilesDir(const ToolPaths& paths);
// 64 lower-case hex digits.
QString computeBuildStamp(const ToolPaths& paths);

// Files in the game folder that describe the installed library.
QString buildStampPath(const ToolPaths& paths);
// The SHA-1 of the default.xbe the installed library was built from (the disc's identity, which the
// stamp does not cover).
QString builtXbeSha1Path(const ToolPaths& paths);
// A small text file read as Latin-1 and trimmed; "" when it cannot be opened.
QString readTrimmedLatin1(const QString& path);
