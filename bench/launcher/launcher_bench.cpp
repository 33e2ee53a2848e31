// Launcher back-end figures (run by hand; every build uses clang unless ZR4_CC says otherwise):
//   settings   Settings::set with a full settings file, as one slider step does it
//   refresh    GameBuilder::refresh() (on the GUI thread) against sha256sum over the same files
//   build      the builder's whole build of the synthetic game against tarvex lift + scripts/build-game
//   opt        the builder with the recompiler's -O1 left alone against its forced -O2: build time, and
//              the time the lifted entry points of the synthetic game take (against the stand-in runtime)
#include <dlfcn.h>
#include <sys/resource.h>
#include <elf.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "../../tests/lifter/testrt/lifter_testrt.h"
#include "BuildStamp.h"
#include "GameBuilder.h"
#include "Settings.h"

namespace {

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// CPU seconds of this process and of its ended children: a measure of work that a machine shared with
// other jobs disturbs less than the wall time.
double cpuSeconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        getrusage(who, &u);
        total += u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void benchSettings() {
    Settings settings;
    for (const char* key : {"internal_scale", "aspect", "upscaler", "aa", "texture_filter", "anisotropy", "lod_bias",
                            "ssao", "ssao_strength", "bloom", "bloom_strength", "shader_cache"})
        settings.set("graphics", key, 1);
    for (const char* key : {"move_forward", "move_back", "move_left", "move_right", "button_a", "button_b"})
        settings.set("controls.keyboard", key, "W");
    const int steps = 2000;
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < steps; ++i) settings.set("graphics", "sharpening", double(i % 101));
    std::printf("settings: Settings::set %.1f us per step (%d steps, file rewritten each time)\n",
                double(t.nsecsElapsed()) / 1000.0 / steps, steps);
}

void benchRefresh(const QString& home) {
    QDir().mkpath(home + "/data/zr4-native/game");
    QFile lib(home + "/data/zr4-native/game/zr4_game.so");
    lib.open(QIODevice::WriteOnly);
    lib.write("x");
    lib.close();
    GameBuilder builder;
    std::vector<double> refresh, sum;
    const ToolPaths paths = ToolPaths::resolve();
    QStringList files{paths.recompiler, paths.includeDir + "/zr4rt/guest.h"};
    for (const QString& name : QDir(profilesDir(paths)).entryList({"*.toml"}, QDir::Files))
        files << profilesDir(paths) + "/" + name;
    qint64 bytes = 0;
    for (const QString& f : files) bytes += QFileInfo(f).size();
    for (int i = 0; i < 15; ++i) {
        QElapsedTimer t;
        t.start();
        builder.refresh();
        refresh.push_back(t.nsecsElapsed() / 1e6);
        t.restart();
        QProcess p;
        p.start("sha256sum", files);
        p.waitForFinished();
        sum.push_back(t.nsecsElapsed() / 1e6);
    }
    std::printf("refresh: GameBuilder::refresh %.2f ms, sha256sum (child process) %.2f ms, over %.1f MB\n",
                median(refresh), median(sum), bytes / 1e6);
}

// One build by the builder; its wall time in seconds, or -1.
double builderBuild(const QString& iso) {
    GameBuilder builder;
    QSignalSpy finished(&builder, &GameBuilder::finished);
    QElapsedTimer t;
    t.start();
    // Stage times, to see where a difference lies.
    int stage = 0;
    QString stages;
    QObject::connect(&builder, &GameBuilder::progressChanged, [&] {
        if (builder.stage() == stage) return;
        stages += QString(" %1:%2").arg(stage).arg(t.nsecsElapsed() / 1e9, 0, 'f', 2);
        stage = builder.stage();
    });
    if (!builder.build(iso) || !finished.wait(600000) || !finished[0][0].toBool()) {
        std::printf("  build failed: %s\n%s\n", qPrintable(builder.error()), qPrintable(builder.errorDetails()));
        return -1;
    }
    if (qEnvironmentVariableIsSet("BENCH_STAGES")) std::printf("  builder stages ended at%s s\n", qPrintable(stages));
    return t.nsecsElapsed() / 1e9;
}

double scriptBuild(const QString& iso, const QString& work) {
    QDir(work).removeRecursively();
    QElapsedTimer t;
    t.start();
    QProcess lift;
    lift.start(TARVEX_EXE, {"lift", iso, "-o", work + "/gen", "--check-ret", "--shard", "50"});
    lift.waitForFinished(600000);
    if (qEnvironmentVariableIsSet("BENCH_STAGES")) std::printf("  script lift ended at %.2f s\n", t.nsecsElapsed() / 1e9);
    QProcess build;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("ZR4_RUNTIME_LIB", QFileInfo(RUNTIME_LIB).absolutePath());
    env.insert("ZR4_INCLUDE", INCLUDE_DIR);
    build.setProcessEnvironment(env);
    build.start("bash", {BUILD_GAME_SCRIPT, work + "/gen", work + "/game"});
    build.waitForFinished(600000);
    if (lift.exitCode() != 0 || build.exitCode() != 0) return -1;
    return t.nsecsElapsed() / 1e9;
}

// A compiler wrapper that undoes the builder's forced -O2 (its name keeps clang's flags).
QString writeO1Wrapper(const QString& home) {
    const QString wrapper = home + "/bin/clang-O1";
    QDir().mkpath(home + "/bin");
    QFile w(wrapper);
    w.open(QIODevice::WriteOnly);
    w.write("#!/bin/bash\nexec clang \"${@/#-O2/-O1}\"\n");
    w.close();
    w.setPermissions(QFile::ReadOwner | QFile::ExeOwner);
    return wrapper;
}

// Interleaved, so a change in the machine's load hits all three alike: the builder as it is (-O2), the
// builder at the recompiler's own -O1 (what scripts/build-game compiles with), and the script.
void benchBuild(const QString& home) {
    const QString wrapper = writeO1Wrapper(home);
    std::vector<double> wall[3], cpu[3];
    for (int i = 0; i < 5; ++i) {
        for (int k = 0; k < 3; ++k) {
            const double before = cpuSeconds();
            if (k == 1) qputenv("ZR4_CC", wrapper.toUtf8());
            wall[k].push_back(k < 2 ? builderBuild(SYNTH_ISO_PATH) : scriptBuild(SYNTH_ISO_PATH, home + "/script"));
            qunsetenv("ZR4_CC");
            cpu[k].push_back(cpuSeconds() - before);
        }
    }
    std::printf("build: synthetic game, medians of 5: builder -O2 %.2f s (%.2f s CPU), builder -O1 %.2f s "
                "(%.2f s CPU), tarvex lift + scripts/build-game %.2f s (%.2f s CPU)\n",
                median(wall[0]), median(cpu[0]), median(wall[1]), median(cpu[1]), median(wall[2]), median(cpu[2]));
}

bool loadGuestElf(const QByteArray& bytes) {
    Elf32_Ehdr eh;
    if (bytes.size() < qsizetype(sizeof eh)) return false;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    for (unsigned i = 0; i < eh.e_phnum; ++i) {
        Elf32_Phdr ph;
        std::memcpy(&ph, bytes.data() + eh.e_phoff + i * eh.e_phentsize, sizeof ph);
        if (ph.p_type != PT_LOAD) continue;
        std::memcpy(zr4_mem + ph.p_vaddr, bytes.data() + ph.p_offset, ph.p_filesz);
        std::memset(zr4_mem + ph.p_vaddr + ph.p_filesz, 0, ph.p_memsz - ph.p_filesz);
    }
    return true;
}

// Every manifest entry point of the synthetic game, called `rounds` times over; seconds, or -1.
double runEntries(const QString& library, int rounds) {
    void* handle = dlopen(library.toUtf8().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return -1;
    auto* table = static_cast<const ZR4FuncEntry*>(dlsym(handle, "zr4_func_table"));
    const uint32_t count = *static_cast<const uint32_t*>(dlsym(handle, "zr4_func_count"));
    const auto manifest = nlohmann::json::parse(readAll(SYNTH_MANIFEST_PATH).toStdString());
    QElapsedTimer t;
    t.start();
    for (int r = 0; r < rounds; ++r) {
        for (const auto& test : manifest.at("tests")) {
            const uint32_t address = test.at("address").get<uint32_t>();
            const ZR4FuncEntry* entry =
                std::find_if(table, table + count, [&](const ZR4FuncEntry& e) { return e.address == address; });
            if (entry == table + count) return -1;
            GuestContext ctx{};
            ctx.eflags = 0x202;
            ctx.fcw = 0x27F;
            ctx.mxcsr = 0x1F80;
            uint32_t sp = 0x00800000u;
            const auto& args = test.at("args");
            for (auto it = args.rbegin(); it != args.rend(); ++it) M32(sp -= 4) = it->get<uint32_t>();
            M32(sp -= 4) = 0xCAFE0000u;
            ctx.r[ESP] = sp;
            zr4t_set_table(table, count);
            if (zr4t_run(entry->fn, &ctx) != 0 || ctx.r[EAX] != test.at("result").get<uint32_t>()) return -1;
        }
    }
    return t.nsecsElapsed() / 1e9;
}

void benchOptimisation(const QString& home) {
    // The builder links against "libzr4rt.so" in the runtime's folder: the stand-in runtime here, so the
    // library can be loaded into this process.
    QDir().mkpath(home + "/testrt");
    QFile::link(TESTRT_LIB, home + "/testrt/libzr4rt.so");
    qputenv("ZR4_RUNTIME_LIB", (home + "/testrt/libzr4rt.so").toUtf8());
    const QString wrapper = writeO1Wrapper(home);
    if (zr4t_open_window() != 0 || !loadGuestElf(readAll(SYNTH_ELF_PATH))) return;

    for (const char* level : {"-O1", "-O2"}) {
        qputenv("ZR4_CC", level == QString("-O1") ? wrapper.toUtf8() : QByteArray("clang"));
        std::vector<double> builds, cpus;
        for (int i = 0; i < 5; ++i) {
            const double cpu = cpuSeconds();
            builds.push_back(builderBuild(SYNTH_ISO_PATH));
            cpus.push_back(cpuSeconds() - cpu);
        }
        const double build = median(builds);
        const QString copy = home + "/game" + level + ".so";
        QFile::copy(ToolPaths::resolve().gameLib, copy);
        runEntries(copy, 5);  // warm
        std::vector<double> runs;
        for (int i = 0; i < 5; ++i) runs.push_back(runEntries(copy, 20000));
        std::printf("opt: %s build %.2f s (%.2f s CPU; medians of 5), 20000 rounds of the synthetic game's entry "
                    "points %.3f s\n", level, build, median(cpus), median(runs));
    }
    qunsetenv("ZR4_CC");
    qputenv("ZR4_RUNTIME_LIB", RUNTIME_LIB);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    QTemporaryDir home;
    for (const char* name : {"ZR4_DATA_DIR", "ZR4_GAME_LIB", "ZR4_RUN_LOG"}) qunsetenv(name);
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
    qputenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8());
    qputenv("ZR4_TARVEX", TARVEX_EXE);
    qputenv("ZR4_INCLUDE", INCLUDE_DIR);
    qputenv("ZR4_RUNTIME_LIB", RUNTIME_LIB);
    qputenv("ZR4_PROFILES", SYNTH_PROFILES);
    const QStringList parts = argc > 1 ? app.arguments().mid(1) : QStringList{"settings", "refresh", "build", "opt"};
    if (parts.contains("settings")) benchSettings();
    if (parts.contains("refresh")) benchRefresh(home.path());
    if (parts.contains("build")) benchBuild(home.path());
    if (parts.contains("opt")) benchOptimisation(home.path());
    return 0;
}
