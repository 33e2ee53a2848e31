// Launcher back-end figures for the start-up and the Saves tab (run by hand: bench_launcher_backend
// [gpu|moved|saves]; plain timer, medians):
//   gpu    GpuInfo construction (loader, instance, listing, unload) on lavapipe and with every installed
//          driver, as the launcher does it on the GUI thread before its window shows (target 100 ms)
//   moved  the worst findMoved: nothing found, the 20000-folder limit reached (target 100 ms)
//   saves  SaveManager::saves() over 200 saves of 4 files each
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "GameIdentifier.h"
#include "GpuInfo.h"
#include "SaveManager.h"

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

template <typename F>
double medianMs(int runs, F&& f) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer t;
        t.start();
        f();
        times.push_back(t.nsecsElapsed() / 1e6);
    }
    return median(times);
}

void benchGpu() {
    // The loader reads the driver list when the instance is made, so both set-ups run in this process.
    setenv("VK_ICD_FILENAMES", "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json", 1);
    int count = 0;
    const double lavapipe = medianMs(21, [&] { count = int(GpuInfo().gpus().size()); });
    std::printf("gpu: GpuInfo() on lavapipe: median %.1f ms (%d device)\n", lavapipe, count);
    unsetenv("VK_ICD_FILENAMES");
    const double all = medianMs(21, [&] { count = int(GpuInfo().gpus().size()); });
    std::printf("gpu: GpuInfo() with every installed driver: median %.1f ms (%d devices)\n", all, count);
}

void benchMoved() {
    QTemporaryDir home;
    setenv("HOME", QFile::encodeName(home.path()).constData(), 1);
    // 25 x 25 x 32 folders below the home folder: 20650 with the levels above, more than the limit.
    int made = 0;
    for (int a = 0; a < 25; ++a)
        for (int b = 0; b < 25; ++b)
            for (int c = 0; c < 32; ++c, ++made)
                QDir().mkpath(QStringLiteral("%1/a%2/b%3/c%4").arg(home.path()).arg(a).arg(b).arg(c));
    GameIdentifier identifier;
    identifier.setMediaFolders({});  // only the tree made here
    QString found = QStringLiteral("?");
    const double ms = medianMs(7, [&] { found = identifier.findMoved(QStringLiteral("/nonexistent/a/b/c/disc.iso")); });
    std::printf("moved: findMoved over %d+ folders, not found: median %.1f ms (result \"%s\")\n", made, ms,
                qPrintable(found));
}

void benchSaves() {
    QTemporaryDir data;
    setenv("XDG_DATA_HOME", QFile::encodeName(data.path()).constData(), 1);
    SaveManager manager;
    for (int i = 0; i < 200; ++i) {
        const QString folder = manager.savesRoot() + QStringLiteral("/save%1").arg(i, 3, 10, QLatin1Char('0'));
        QDir().mkpath(folder + QStringLiteral("/data"));
        auto write = [](const QString& path, const QByteArray& bytes) {
            QFile f(path);
            if (f.open(QIODevice::WriteOnly)) f.write(bytes);
        };
        write(folder + QStringLiteral("/SaveMeta.xbx"), QStringLiteral("Name=Save %1\r\n").arg(i).toUtf8());
        write(folder + QStringLiteral("/SaveImage.xbx"), QByteArray(8192, 'i'));
        write(folder + QStringLiteral("/data/game.dat"), QByteArray(65536, 'g'));
        write(folder + QStringLiteral("/data/.state"), QByteArray(100, 's'));
    }
    int count = 0;
    const double ms = medianMs(11, [&] { count = int(manager.saves().size()); });
    std::printf("saves: saves() over %d saves: median %.1f ms\n", count, ms);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QString only = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (only.isEmpty() || only == QLatin1String("gpu")) benchGpu();
    if (only.isEmpty() || only == QLatin1String("moved")) benchMoved();
    if (only.isEmpty() || only == QLatin1String("saves")) benchSaves();
    return 0;
}
