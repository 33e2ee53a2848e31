// Tool paths from an injected application folder and the environment, the compiler choice on a PATH of
// the test's own, and the compiler flags adapted to it.
#include <QtTest>

#include "Compiler.h"
#include "GameBuilder.h"
#include "GameIdentifier.h"
#include "GameRunner.h"
#include "LauncherTestHome.h"
#include "ShaderPrecompiler.h"
#include "ToolPaths.h"

// Each test function and each data row gets its own LauncherTestHome through init and cleanup.
// Several tests change the process environment, the working folder or PATH before calling into
// ToolPaths, the compiler search or the four actions.
class ToolPathsTest : public QObject {
    Q_OBJECT

    LauncherTestHome* home_ = nullptr;

    // An executable file (a script that does nothing) in a folder of the test home.
    QString program(const QString& relative) {
        const QString path = home_->path(relative);
        writeBytes(path, "#!/bin/sh\nexit 0\n");
        // Owner-only permissions are enough for the search to count the file as executable; the
        // "not executable" compiler row narrows them to ReadOwner afterwards.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }

private slots:
    // QtTest calls init before and cleanup after every test function and, for data-driven ones,
    // every row.
    void init() { home_ = new LauncherTestHome; }
    void cleanup() { delete home_; }

    void resolve_data() {
        // An entry with nothing after '=' sets the variable to the empty string, which several
        // rows expect to act like an unset variable.
        QTest::addColumn<QStringList>("environment");  // NAME=value, applied over the test home
        QTest::addColumn<QStringList>("expected");     // field=value checked after resolve("/opt/x/bin")

        const QString d = "HOME/data/zr4-native";  // HOME stands for the test home
        // With XDG_DATA_HOME emptied, the data folder falls back to .local/share under the test
        // home's home folder. The tool paths come from the folder passed to resolve: runner and
        // recompiler sit inside it, the include folder and runtime library beside its parent, so
        // /opt/x/bin gives /opt/x/include and /opt/x/lib/libzr4rt.so.
        QTest::newRow("defaults") << QStringList{"XDG_DATA_HOME="} << QStringList{
            "runner=/opt/x/bin/zr4-run", "recompiler=/opt/x/bin/tarvex", "includeDir=/opt/x/include",
            "runtimeLib=/opt/x/lib/libzr4rt.so", "dataDir=HOME/home/.local/share/zr4-native",
            "gameDir=HOME/home/.local/share/zr4-native/game",
            "gameLib=HOME/home/.local/share/zr4-native/game/zr4_game.so",
            "runLog=HOME/home/.local/share/zr4-native/logs/last-run.log",
            "hintsFile=HOME/home/.local/share/zr4-native/build/hints.txt", "external=false"};
        // With no override the row expects the data folder under the test home's data folder; only
        // the fields listed are compared, the others go unchecked.
        QTest::newRow("xdg data home") << QStringList{} << QStringList{"dataDir=" + d, "gameDir=" + d + "/game"};
        // ZR4_DATA_DIR relocates every derived path: the game folder, game library, run log and
        // hints file all hang below it.
        QTest::newRow("data dir moves the rest") << QStringList{"ZR4_DATA_DIR=/data/z"} << QStringList{
            "dataDir=/data/z", "gameDir=/data/z/game", "gameLib=/data/z/game/zr4_game.so",
            "runLog=/data/z/logs/last-run.log", "hintsFile=/data/z/build/hints.txt"};
        // ZR4_RUN_LOG replaces the log path only; the hints file keeps following ZR4_DATA_DIR.
        QTest::newRow("run log alone") << QStringList{"ZR4_DATA_DIR=/data/z", "ZR4_RUN_LOG=/l/r.log"}
                                       << QStringList{"runLog=/l/r.log", "hintsFile=/data/z/build/hints.txt"};
        // An empty ZR4_DATA_DIR counts as unset, so the XDG default stands.
        QTest::newRow("empty data dir is unset") << QStringList{"ZR4_DATA_DIR="} << QStringList{"dataDir=" + d};
        // A game library override marks the library external but leaves the game folder at its
        // default.
        QTest::newRow("external library") << QStringList{"ZR4_GAME_LIB=/g/my.so"}
                                          << QStringList{"gameLib=/g/my.so", "external=true", "gameDir=" + d + "/game"};
        QTest::newRow("empty game lib") << QStringList{"ZR4_GAME_LIB="}
                                        << QStringList{"gameLib=" + d + "/game/zr4_game.so", "external=false"};
        // Overrides are taken as written: no cleaning of "..", "//" or "./", no trailing-slash
        // trim and no turning a relative path absolute.
        QTest::newRow("overrides verbatim") << QStringList{"ZR4_RUN=rel/../run", "ZR4_TARVEX=/t//tarvex",
                                                           "ZR4_INCLUDE=/i/./inc/", "ZR4_RUNTIME_LIB=lib.so"}
                                            << QStringList{"runner=rel/../run", "recompiler=/t//tarvex",
                                                           "includeDir=/i/./inc/", "runtimeLib=lib.so"};
    }
    void resolve() {
        QFETCH(QStringList, environment);
        QFETCH(QStringList, expected);
        // The variables are set before resolve is called, since the rows expect resolve to read
        // the environment at the time of the call.
        for (const QString& entry : environment) {
            // Only the first '=' splits name from value, so a value may itself contain '='.
            const int eq = entry.indexOf('=');
            qputenv(entry.left(eq).toUtf8().constData(), entry.mid(eq + 1).toUtf8());
        }
        const ToolPaths p = ToolPaths::resolve("/opt/x/bin");
        // Fields are looked up by name so a row names only the fields it checks; a name not in
        // this map yields an empty string through value().
        const QMap<QString, QString> actual{
            {"runner", p.runner},   {"recompiler", p.recompiler}, {"includeDir", p.includeDir},
            {"runtimeLib", p.runtimeLib}, {"dataDir", p.dataDir}, {"gameDir", p.gameDir},
            {"gameLib", p.gameLib}, {"runLog", p.runLog},         {"hintsFile", p.hintsFile},
            {"external", p.external ? "true" : "false"}};
        for (const QString& check : expected) {
            const int eq = check.indexOf('=');
            QString want = check.mid(eq + 1);
            // Every "HOME/" is replaced, so a row can mention the test home more than once in one
            // value.
            want.replace("HOME/", home_->path() + "/");
            QCOMPARE(actual.value(check.left(eq)), want);
        }
    }

    // Where the folder is only appended to, as for the runner, ".." stays. Where its parent is
    // taken, the path is cleaned first: /opt/x/bin/../bin2 cleans to /opt/x/bin2, whose parent
    // /opt/x gives /opt/x/include and /opt/x/lib/libzr4rt.so.
    void applicationFolderIsCleanedOnlyWhereItIsJoined() {
        const ToolPaths p = ToolPaths::resolve("/opt/x/bin/../bin2");
        QCOMPARE(p.runner, QString("/opt/x/bin/../bin2/zr4-run"));
        QCOMPARE(p.includeDir, QString("/opt/x/include"));
        QCOMPARE(p.runtimeLib, QString("/opt/x/lib/libzr4rt.so"));
        // Without an argument resolve uses the running program's folder, here the test
        // executable's.
        QCOMPARE(ToolPaths::resolve().runner, QCoreApplication::applicationDirPath() + "/zr4-run");
    }

    void adaptFlags_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QStringList>("flags");
        QTest::addColumn<QStringList>("expected");
        // The flags a caller starts from; each row below shows what adaptCompilerFlags makes of
        // them for one compiler name.
        const QStringList usual{"-std=c11", "-O1", "-fPIC", "-fno-strict-aliasing", "-fwrapv", "-ffp-model=strict",
                                "-mno-red-zone"};
        // For gcc every optimisation level becomes -O2, and -ffp-model=strict is replaced in place
        // by -ffp-contract=off and -frounding-math, keeping the order of the other flags.
        QTest::newRow("gcc") << "/usr/bin/gcc" << usual
                             << QStringList{"-std=c11", "-O2", "-fPIC", "-fno-strict-aliasing", "-fwrapv",
                                            "-ffp-contract=off", "-frounding-math", "-mno-red-zone"};
        // A clang gets the same -O2 but keeps -ffp-model=strict.
        QTest::newRow("clang") << "/usr/bin/clang" << usual
                               << QStringList{"-std=c11", "-O2", "-fPIC", "-fno-strict-aliasing", "-fwrapv",
                                              "-ffp-model=strict", "-mno-red-zone"};
        // Names with a version suffix or a target prefix still count as clang.
        QTest::newRow("clang-18") << "clang-18" << QStringList{"-ffp-model=strict"} << QStringList{"-ffp-model=strict"};
        QTest::newRow("cross clang") << "/x/x86_64-linux-gnu-clang" << QStringList{"-ffp-model=strict"}
                                     << QStringList{"-ffp-model=strict"};
        // The check is on the file name and is case-sensitive: "Clang" and a clang folder holding
        // "cc" are both treated like gcc.
        QTest::newRow("Clang is not clang") << "/x/Clang" << QStringList{"-ffp-model=strict"}
                                            << QStringList{"-ffp-contract=off", "-frounding-math"};
        QTest::newRow("clang folder, cc file") << "/clang/cc" << QStringList{"-ffp-model=strict"}
                                               << QStringList{"-ffp-contract=off", "-frounding-math"};
        // Every -O spelling, including bare -O, -Os, -Ofast and -Og, becomes -O2; lowercase -o is
        // a different flag and is kept.
        QTest::newRow("every -O level") << "gcc" << QStringList{"-O", "-O0", "-O3", "-Os", "-Ofast", "-o", "-Og"}
                                        << QStringList{"-O2", "-O2", "-O2", "-O2", "-O2", "-o", "-O2"};
        // Empty strings are removed and the remaining flags keep their order.
        QTest::newRow("empty flags dropped, order kept") << "clang" << QStringList{"", "-b", "", "-a", ""}
                                                         << QStringList{"-b", "-a"};
    }
    void adaptFlags() {
        QFETCH(QString, program);
        QFETCH(QStringList, flags);
        QFETCH(QStringList, expected);
        // The program name passes through untouched; only the flag list changes.
        const Compiler c = adaptCompilerFlags(program, flags);
        QCOMPARE(c.program, program);
        QCOMPARE(c.flags, expected);
    }

    // PATH holds only the test's folders; ZR4_CC picks one of them, else clang, then gcc.
    void findCompiler_data() {
        QTest::addColumn<QStringList>("programs");  // created under bin1/ and bin2/
        QTest::addColumn<QString>("cc");
        QTest::addColumn<QString>("expected");      // relative to the test home, or absolute with a leading '/'
        QTest::addColumn<bool>("rewritten");        // -ffp-model=strict spelled out
        // A ZR4_CC naming a program on PATH is used as found; gcc-13 is no clang name, so the
        // flags are rewritten.
        QTest::newRow("ZR4_CC on PATH") << QStringList{"bin2/gcc-13", "bin1/clang"} << "gcc-13" << "bin2/gcc-13" << true;
        // With the same name in both folders, the earlier PATH entry wins.
        QTest::newRow("first PATH match") << QStringList{"bin1/gcc-13", "bin2/gcc-13"} << "gcc-13" << "bin1/gcc-13" << true;
        // An absolute ZR4_CC is taken without checking that the file exists, and its clang name
        // keeps -ffp-model=strict.
        QTest::newRow("absolute unchecked") << QStringList{"bin1/gcc"} << "/nowhere/clang" << "/nowhere/clang" << false;
        // If ZR4_CC is not found, the search falls back to the defaults and prefers clang, even
        // though gcc sits in the folder earlier on PATH.
        QTest::newRow("not on PATH: clang") << QStringList{"bin1/gcc", "bin2/clang"} << "gcc-99" << "bin2/clang" << false;
        QTest::newRow("not on PATH: gcc") << QStringList{"bin1/gcc"} << "gcc-99" << "bin1/gcc" << true;
        QTest::newRow("clang before gcc") << QStringList{"bin1/gcc", "bin2/clang"} << "" << "bin2/clang" << false;
        // A clang without execute permission is passed over for the gcc in the next folder.
        QTest::newRow("not executable") << QStringList{"bin1/clang:noexec", "bin2/gcc"} << "" << "bin2/gcc" << true;
        // With no compiler at all, the result has an empty program and no flags.
        QTest::newRow("none") << QStringList{} << "" << "" << false;
    }
    void findCompiler() {
        QFETCH(QStringList, programs);
        QFETCH(QString, cc);
        QFETCH(QString, expected);
        QFETCH(bool, rewritten);
        // Both folders exist before program() writes into them, also for rows that put nothing in
        // one of them.
        QDir().mkpath(home_->path("bin1"));
        QDir().mkpath(home_->path("bin2"));
        for (const QString& p : programs) {
            const QString path = program(p.section(':', 0, 0));
            // The ":noexec" suffix is cut off for the file name and then removes the execute bit
            // the script was created with.
            if (p.endsWith(":noexec")) QFile::setPermissions(path, QFile::ReadOwner);
        }
        const QByteArray oldPath = qgetenv("PATH");
        // Besides the test's two folders, PATH holds an empty entry between them and a folder that
        // does not exist, and the search has to get past both.
        qputenv("PATH", (home_->path("bin1") + "::" + home_->path("bin2") + ":/nonexistent").toUtf8());
        qputenv("ZR4_CC", cc.toUtf8());
        const Compiler c = ::findCompiler({"-O1", "-ffp-model=strict"});
        // PATH is restored before any comparison, because a failing QCOMPARE returns from the
        // function and would leave the test's PATH in place.
        qputenv("PATH", oldPath);
        // An expected value that is empty or starts with '/' is used as is; anything else is made
        // absolute under the test home.
        QCOMPARE(c.program, expected.isEmpty() || expected.startsWith('/') ? expected : home_->path(expected));
        if (expected.isEmpty()) {
            QVERIFY(c.flags.isEmpty());
        } else {
            // The input -O1 always comes back as -O2; the floating-point flag is rewritten only
            // for non-clang names.
            const QStringList want = rewritten ? QStringList{"-O2", "-ffp-contract=off", "-frounding-math"}
                                               : QStringList{"-O2", "-ffp-model=strict"};
            QCOMPARE(c.flags, want);
        }
    }

    // ZR4_TARVEX or ZR4_RUN set to a bare name: the checks and the build stamp look at that file in the
    // working folder, so that file is the one each action starts, not a namesake found on PATH.
    void bareNameStartsTheFileInTheWorkingFolder_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("variable");
        QTest::addColumn<QString>("name");
        QTest::newRow("build") << "build" << "ZR4_TARVEX" << "tarvex";
        QTest::newRow("identify") << "identify" << "ZR4_TARVEX" << "tarvex";
        QTest::newRow("play") << "play" << "ZR4_RUN" << "zr4-run";
        QTest::newRow("precompile") << "precompile" << "ZR4_RUN" << "zr4-run";
    }
    void bareNameStartsTheFileInTheWorkingFolder() {
        QFETCH(QString, action);
        QFETCH(QString, variable);
        QFETCH(QString, name);
        const QString record = home_->path("ran.txt");
        // The same script name goes into work/ and into bin/, the only folder on PATH. Each copy
        // writes its own folder name into ran.txt, so the record shows which one ran.
        for (const QString& where : {QString("work/"), QString("bin/")}) {
            const QString program = home_->path(where + name);
            writeBytes(program, "#!/bin/sh\necho " + where.toUtf8() + " > \"" + record.toUtf8() + "\"\n");
            QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        // These are the fixtures the actions need: a disc image, the guest header under the
        // include override and a library file.
        writeBytes(home_->path("disc.iso"), "iso");
        writeBytes(home_->path("inc/zr4rt/guest.h"), "");
        writeBytes(home_->path("zr4_game.so"), "");
        qputenv("ZR4_INCLUDE", home_->path("inc").toUtf8());
        qputenv("ZR4_RUNTIME_LIB", home_->path("zr4_game.so").toUtf8());
        // /bin/true exits 0 without output, so any compile step an action takes succeeds without
        // building anything.
        qputenv("ZR4_CC", "/bin/true");
        qputenv(variable.toUtf8().constData(), name.toUtf8());
        const QString oldCwd = QDir::currentPath();
        const QByteArray oldPath = qgetenv("PATH");
        // The guard restores the working folder and PATH however the function ends, including an
        // early return from a failed QVERIFY.
        const auto restore = qScopeGuard([&] {
            QDir::setCurrent(oldCwd);
            qputenv("PATH", oldPath);
        });
        QDir::setCurrent(home_->path("work"));
        qputenv("PATH", home_->path("bin").toUtf8());

        GameBuilder builder;
        GameIdentifier identifier;
        GameRunner game;
        ShaderPrecompiler shaders;
        // Only one action runs per row, so exactly one of these spies should record a finished
        // signal.
        QSignalSpy built(&builder, &GameBuilder::finished), identified(&identifier, &GameIdentifier::finished),
            played(&game, &GameRunner::finished), precompiled(&shaders, &ShaderPrecompiler::finished);
        if (action == "build") QVERIFY(builder.build(home_->path("disc.iso")));
        if (action == "identify") identifier.identify(home_->path("disc.iso"));
        if (action == "play") {
            qputenv("ZR4_GAME_LIB", home_->path("zr4_game.so").toUtf8());
            QVERIFY(game.play(home_->path("disc.iso"), false));
        }
        if (action == "precompile") QVERIFY(shaders.start());
        // Waits up to 10 seconds, processing events, until the started action reports it finished.
        QTRY_COMPARE_WITH_TIMEOUT(built.size() + identified.size() + played.size() + precompiled.size(), 1, 10000);
        // echo writes the folder name plus a newline, so "work/\n" means the copy in the working
        // folder ran and the PATH namesake did not.
        QCOMPARE(readBytes(record), QByteArray("work/\n"));
    }

    // An installation moved while the launcher runs: the next action looks for every tool in the moved
    // tree (the launcher program, its fake tools, header and library all move with it).
    void movedInstallationTakesEffectAtTheNextAction_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("tool");
        QTest::newRow("build") << "build" << "tarvex";
        QTest::newRow("identify") << "identify" << "tarvex";
        QTest::newRow("play") << "play" << "zr4-run";
        QTest::newRow("precompile") << "precompile" << "zr4-run";
    }
    void movedInstallationTakesEffectAtTheNextAction() {
        QFETCH(QString, action);
        QFETCH(QString, tool);
        const QString record = home_->path("ran.txt");
        // Both tree paths contain a space, so every tool path must reach the process as a single
        // argument.
        const QString before = home_->path("opt/zr4 old"), after = home_->path("opt/zr4 new");
        for (const QString& name : {QString("tarvex"), QString("zr4-run")}) {
            // $0 is the path the script was started by, which the test compares against the new
            // tree.
            writeBytes(before + "/bin/" + name, "#!/bin/sh\necho \"$0\" > \"" + record.toUtf8() + "\"\n");
            QFile::setPermissions(before + "/bin/" + name, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        writeBytes(before + "/include/zr4rt/guest.h", "");
        writeBytes(before + "/lib/libzr4rt.so", "");
        // The launcher child is copied into the old tree's bin folder, so at start its program
        // folder lies in the old tree.
        QVERIFY(QFile::copy(QStringLiteral(LAUNCHER_CHILD), before + "/bin/zr4-launcher"));
        writeBytes(home_->path("disc.iso"), "iso");
        writeBytes(home_->path("zr4_game.so"), "");
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Removing every path override makes each tool path come from the launcher's own folder;
        // ZR4_CC=/bin/true keeps any compile step from doing work.
        for (const char* name : {"ZR4_TARVEX", "ZR4_RUN", "ZR4_INCLUDE", "ZR4_RUNTIME_LIB", "ZR4_GAME_LIB"})
            env.remove(name);
        env.insert("ZR4_CC", "/bin/true");
        if (action == "play") env.insert("ZR4_GAME_LIB", home_->path("zr4_game.so"));

        // The child is given both tree paths, the action and the disc. The row passes only if the
        // record shows the tool started from the new tree, that is, if paths are resolved again
        // when the action runs.
        const RunResult run = runProgram(before + "/bin/zr4-launcher",
                                         {"moved-tree", before, after, action, home_->path("disc.iso")}, 20000, env);
        // The exit code and the child's output go into the failure message.
        QVERIFY2(run.exitCode == 0, ("exit " + QByteArray::number(run.exitCode) + ": " + run.out).constData());
        QCOMPARE(readBytes(record), (after + "/bin/" + tool + "\n").toUtf8());
    }

    // The tree `cmake --install` lays out must hold the runtime's library and header where the defaults
    // look for them, whatever prefix the project was configured for: the project is configured as a
    // player installing it would (no tests, benchmarks left at their default) for the prefix in a scratch
    // folder, and the runtime's real install rules put the built library in place.
    void installedTreeHoldsTheDefaultPaths_data() {
        QTest::addColumn<QString>("prefix");
        QTest::newRow("default prefix") << "/usr/local";
        QTest::newRow("distribution prefix") << "/usr";
    }
    void installedTreeHoldsTheDefaultPaths() {
        QFETCH(QString, prefix);
        const QString scratch = home_->path("configured");
        // Configured with the cmake, generator and compilers given to the test through
        // compile-time macros, with tests switched off and this row's install prefix.
        const RunResult configure = runProgram(
            QStringLiteral(ZR4_TEST_CMAKE),
            {"-S", ZR4_TEST_SOURCE_DIR, "-B", scratch, "-G", ZR4_TEST_GENERATOR, "-DCMAKE_INSTALL_PREFIX=" + prefix,
             "-DZR4_BUILD_TESTS=OFF", "-DCMAKE_C_COMPILER=" ZR4_TEST_C_COMPILER,
             "-DCMAKE_CXX_COMPILER=" ZR4_TEST_CXX_COMPILER});
        QVERIFY2(configure.exitCode == 0, configure.out.constData());
        // Every library a target of that tree links is one of its own targets: a name left over from the
        // tests would reach the linker as a bare -l flag and stop the build before anything is installed.
        if (QStringLiteral(ZR4_TEST_GENERATOR) == "Ninja") {
            const QString rules = QString::fromUtf8(readBytes(scratch + "/build.ninja"));
            QVERIFY(rules.contains("zr4-launcher"));
            QStringList bare;
            // Collects each distinct -lzr4 flag preceded by whitespace in the generated rules; any
            // such flag fails the test and is listed in the message.
            for (const QRegularExpressionMatch& m : QRegularExpression("\\s(-lzr4\\S*)").globalMatch(rules))
                if (!bare.contains(m.captured(1))) bare << m.captured(1);
            QVERIFY2(bare.isEmpty(), qPrintable(bare.join(' ')));
        }
        // The runtime's install script takes the library from the scratch tree's runtime folder.
        QVERIFY(QFile::copy(QStringLiteral(ZR4_TEST_RUNTIME_LIB), scratch + "/runtime/libzr4rt.so"));
        // The prefix is appended to a staging folder, so /usr/local gives the test home's
        // stage/usr/local and nothing is written into the real prefix.
        const QString root = home_->path("stage") + prefix;
        // cmake -P runs the runtime's install script alone, with the install prefix overridden to
        // the staging root.
        const RunResult install = runProgram(QStringLiteral(ZR4_TEST_CMAKE),
                                             {"-DCMAKE_INSTALL_PREFIX=" + root, "-P", scratch + "/runtime/cmake_install.cmake"});
        QVERIFY2(install.exitCode == 0, install.out.constData());

        // The defaults computed from the staged bin folder must point at files the install
        // actually placed.
        const ToolPaths paths = ToolPaths::resolve(root + "/bin");
        QVERIFY2(QFileInfo(paths.runtimeLib).isFile(), qPrintable(paths.runtimeLib));
        QVERIFY(QFileInfo(paths.includeDir + "/zr4rt/guest.h").isFile());
    }
};

// QTEST_GUILESS_MAIN builds a QCoreApplication, which gives resolve() the program folder in the
// no-argument case.
QTEST_GUILESS_MAIN(ToolPathsTest)
#include "toolpaths_test.moc"
