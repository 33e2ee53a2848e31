// The system C compiler that builds the game library, and the recompiler's flags adapted to it.
#pragma once

#include <QString>
#include <QStringList>

struct Compiler {
    QString program;    // absolute path, empty when no compiler was found
    QStringList flags;  // what every compile and the link start with
};

// ZR4_CC (a name searched on PATH, or an absolute path taken as it is), else clang, else gcc on PATH.
Compiler findCompiler(const QStringList& flags);
// Every optimisation level becomes -O2; compilers other than clang get -ffp-model=strict spelled out.
Compiler adaptCompilerFlags(const QString& program, const QStringList& flags);
// The absolute path of the first executable file called `name` in PATH's folders, or "".
QString findOnPath(const QString& name);
