// Opening the launcher's stored files (settings.toml, build-stamp, hints.txt, a save's SaveMeta.xbx) for
// reading.
#pragma once

#include <QFile>

// Opens the file named by `file` read-only when it is a plain file. A named pipe in its place would block
// the open until some program writes to it, freezing the interface; it, a folder or a device counts as a
// file that cannot be opened.
bool openPlainFile(QFile& file);
