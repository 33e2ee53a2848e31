// Frame times of the launcher's tabs (run by hand: bench_launcher_tabs; QT_QPA_PLATFORM defaults to
// offscreen). A frame here is one step of the interaction plus a full synchronous render of the window:
//   slider   the Graphics tab's sharpening slider moved one step at a time from 0 to 100 and back, every
//            step storing the value (settings.toml rewritten), as a drag does
//   saves    the Saves tab's refresh() over 200 saves of 4 files each, then the list drawn
// Reported as median and worst against 16.7 ms (60 fps).
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "LauncherShell.h"

namespace {

void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    std::printf("%-8s %4zu frames  median %6.2f ms  worst %6.2f ms  (60 fps frame: 16.67 ms)\n", what, ms.size(),
                ms[ms.size() / 2], ms.back());
}

QQuickItem* findNamed(QObject* root, const char* name) { return root->findChild<QQuickItem*>(QString::fromLatin1(name)); }

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    for (const char* v : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) qputenv(v, home.path().toUtf8());
    QGuiApplication app(argc, argv);

    // 200 saves of 4 files each where the save manager looks.
    const QString saves = home.path() + "/zr4-native/saves/E/UDATA/7e3f0019";
    for (int i = 0; i < 200; ++i) {
        const QString dir = saves + QStringLiteral("/save%1").arg(i, 3, 10, QLatin1Char('0'));
        QDir().mkpath(dir);
        QFile meta(dir + "/SaveMeta.xbx");
        meta.open(QIODevice::WriteOnly);
        meta.write(QStringLiteral("Name=Save %1\n").arg(i).toUtf8());
        for (int f = 0; f < 3; ++f) {
            QFile data(dir + QStringLiteral("/data%1.bin").arg(f));
            data.open(QIODevice::WriteOnly);
            data.write(QByteArray(4096, 'x'));
        }
    }

    LauncherBackEnd backEnd;
    registerLauncherTypes();
    QQmlEngine engine;
    engine.addImportPath(QString::fromLatin1(kLauncherImportPath));
    publishBackEnd(engine.rootContext(), backEnd, QString());

    QQuickWindow window;
    window.resize(1100, 760);
    window.show();
    auto load = [&](const char* type) {
        QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/ZR4Launcher/qml/%1.qml").arg(type)));
        auto* item = qobject_cast<QQuickItem*>(component.create());
        if (!item) {
            std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
            std::exit(1);
        }
        item->setParentItem(window.contentItem());
        item->setSize(QSizeF(1100, 760));
        window.grabWindow();
        return item;
    };

    {
        QQuickItem* tab = load("GraphicsTab");
        // The first slider of the tab is the sharpening one.
        QQuickItem* slider = findNamed(tab, "settingSlider");
        std::vector<double> ms;
        for (int pass = 0; pass < 2; ++pass) {
            for (int step = 0; step <= 100; ++step) {
                QElapsedTimer t;
                t.start();
                slider->setProperty("value", pass == 0 ? step : 100 - step);
                QMetaObject::invokeMethod(slider, "moved");
                QCoreApplication::processEvents();
                window.grabWindow();
                ms.push_back(t.nsecsElapsed() / 1e6);
            }
        }
        report("slider", ms);
        delete tab;
    }
    {
        QQuickItem* tab = load("SavesTab");
        std::vector<double> ms;
        for (int i = 0; i < 30; ++i) {
            QElapsedTimer t;
            t.start();
            QMetaObject::invokeMethod(tab, "refresh");
            QCoreApplication::processEvents();
            window.grabWindow();
            ms.push_back(t.nsecsElapsed() / 1e6);
        }
        if (tab->property("saves").toList().size() != 200) {
            std::fprintf(stderr, "saves: expected 200, listed %lld\n", (long long)tab->property("saves").toList().size());
            return 1;
        }
        report("saves", ms);
        delete tab;
    }
    return 0;
}
