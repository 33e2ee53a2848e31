/*
 * Picks the C compiler that builds the game library and adjusts the recompiler's flags for it.
 * findCompiler tries ZR4_CC, then clang, then gcc on PATH, then hands the program to
 * adaptCompilerFlags.
 */
#include "Compiler.h"

#include <QFileInfo>

QString findOnPath(const QString& name) {
    if (name.isEmpty()) return {};
    // Empty PATH entries are skipped, so they never mean the current folder here.
    const QStringList dirs = qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString& dir : dirs) {
        const QFileInfo candidate(dir + QLatin1Char('/') + name);
        if (candidate.isFile() && candidate.isExecutable()) return candidate.absoluteFilePath();
    }
    return {};
}

Compiler findCompiler(const QStringList& flags) {
    QString program;
    const QString chosen = qEnvironmentVariable("ZR4_CC");
    // A ZR4_CC name not found on PATH leaves program empty, so clang is tried next.
    if (!chosen.isEmpty()) program = chosen.startsWith(QLatin1Char('/')) ? chosen : findOnPath(chosen);
    if (program.isEmpty()) program = findOnPath(QStringLiteral("clang"));
    if (program.isEmpty()) program = findOnPath(QStringLiteral("gcc"));
    if (program.isEmpty()) return {};
    return adaptCompilerFlags(program, flags);
}

Compiler adaptCompilerFlags(const QString& program, const QStringList& flags) {
    // Only the last path component counts: /usr/bin/clang-17 is clang, /opt/clang/bin/gcc is not.
    const bool clang = program.mid(program.lastIndexOf(QLatin1Char('/')) + 1).contains(QStringLiteral("clang"));
    Compiler compiler{program, {}};
    for (const QString& flag : flags) {
        if (flag.isEmpty()) continue;
        if (flag.startsWith(QStringLiteral("-O"))) {
            compiler.flags << QStringLiteral("-O2");
        } else if (!clang && flag == QStringLiteral("-ffp-model=strict")) {
            compiler.flags << QStringLiteral("-ffp-contract=off") << QStringLiteral("-frounding-math");
        } else {
            compiler.flags << flag;
        }
    }
    return compiler;
}
