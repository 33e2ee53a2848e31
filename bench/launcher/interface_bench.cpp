// The launcher's interface: start-up to the first frame (the start-up check run of the real program,
// which quits once Main has been created and shown) against 1 s, and the frame times of the panel's
// 200 ms slide-in with its blur under a private X server against 60 fps. Plain timer; run by hand:
// bench_launcher_interface [startup|slide].
#include "LauncherShell.h"

#include "../../tests/display/xvfb.hpp"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Wall time of `zr4-launcher` with ZR4_LAUNCHER_SMOKE=1, from start to exit, on the given platform.
void startup(const char* platform, const QString& home) {
    std::vector<double> ms;
    for (int i = 0; i < 7; ++i) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", platform);
        env.insert("ZR4_LAUNCHER_SMOKE", "1");
        env.insert("HOME", home);
        env.insert("XDG_CONFIG_HOME", home + "/config");
        env.insert("XDG_DATA_HOME", home + "/data");
        env.insert("XDG_CACHE_HOME", home + "/cache");
        p.setProcessEnvironment(env);
        QElapsedTimer t;
        t.start();
        p.start(QStringLiteral(LAUNCHER_EXE), {});
        p.waitForFinished(60000);
        ms.push_back(double(t.nsecsElapsed()) / 1e6);
        if (p.exitCode() != 0)
            std::printf("  run %d: exit %d\n", i, p.exitCode());
    }
    std::printf("startup (%s): median %.0f ms, min %.0f ms over %zu runs (target < 1000 ms)\n", platform, median(ms),
                *std::min_element(ms.begin(), ms.end()), ms.size());
}

// Frame intervals while the setup page's panel slides in.
int slide(int argc, char** argv) {
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    registerLauncherTypes();
    std::vector<double> all;
    for (int round = 0; round < 5; ++round) {
        auto backEnd = std::make_unique<LauncherBackEnd>();
        QQmlApplicationEngine engine;
        engine.addImportPath(QString::fromLatin1(kLauncherImportPath));
        publishBackEnd(engine.rootContext(), *backEnd, QString());
        QElapsedTimer t;
        std::vector<qint64> swaps;
        QObject::connect(&engine, &QQmlApplicationEngine::objectCreated, [&](QObject* root, const QUrl&) {
            auto* window = qobject_cast<QQuickWindow*>(root);
            if (!window)
                return;
            QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { swaps.push_back(t.nsecsElapsed()); },
                             Qt::DirectConnection);
        });
        t.start();
        engine.load(QUrl(QString::fromLatin1(kLauncherMainUrl)));
        QTimer::singleShot(600, &app, &QCoreApplication::quit);
        app.exec();
        // The slide-in runs 200 ms from the first frame; take the intervals inside it.
        if (swaps.size() < 2)
            continue;
        const qint64 first = swaps.front();
        std::vector<double> intervals;
        for (size_t i = 1; i < swaps.size() && swaps[i] - first <= 200'000'000; ++i)
            intervals.push_back(double(swaps[i] - swaps[i - 1]) / 1e6);
        std::printf("  round %d: %zu frames in the slide-in, median %.1f ms, worst %.1f ms, first frame at %.0f ms\n", round,
                    intervals.size(), median(intervals),
                    intervals.empty() ? 0.0 : *std::max_element(intervals.begin(), intervals.end()), double(first) / 1e6);
        all.insert(all.end(), intervals.begin(), intervals.end());
    }
    std::sort(all.begin(), all.end());
    if (!all.empty())
        std::printf("slide-in with blur: median %.1f ms (%.0f fps), 95th percentile %.1f ms (target 16.7 ms)\n", median(all),
                    1000.0 / median(all), all[all.size() * 95 / 100]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const QString what = argc > 1 ? QString::fromLatin1(argv[1]) : QString();
    QTemporaryDir home;
    setenv("HOME", home.path().toUtf8().constData(), 1);
    setenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8().constData(), 1);
    setenv("XDG_DATA_HOME", (home.path() + "/data").toUtf8().constData(), 1);
    setenv("XDG_CACHE_HOME", (home.path() + "/cache").toUtf8().constData(), 1);
    zr4test::Xvfb xvfb;
    if (!xvfb.ok()) {
        std::fprintf(stderr, "no Xvfb\n");
        return 1;
    }
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    if (what.isEmpty() || what == QLatin1String("startup")) {
        startup("offscreen", home.path());
        startup("xcb", home.path());
    }
    if (what.isEmpty() || what == QLatin1String("slide")) {
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        slide(argc > 1 ? 1 : argc, argv);
    }
    return 0;
}
