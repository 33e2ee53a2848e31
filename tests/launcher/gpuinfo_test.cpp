// The GPU listing in child processes (the loader is found through the environment the process starts
// with): lavapipe with the validation layers, an empty driver list, no loader, and fake loaders.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "LauncherTestHome.h"

// The tests start the child in a separate process with an altered environment, so the loader it
// finds is chosen by these variables and not by this test process.
class GpuInfoTest : public QObject {
    Q_OBJECT

    QJsonObject list(const QMap<QString, QString>& variables) {
        // The system environment is kept as a base, and each entry in variables then overrides or
        // adds one key.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (auto it = variables.begin(); it != variables.end(); ++it) env.insert(it.key(), it.value());
        QProcess child;
        child.setProcessEnvironment(env);
        child.start(LAUNCHER_CHILD, {"gpuinfo"});
        // On a timeout after 60 s or a nonzero exit, the result holds only the "child failed" key,
        // which carries the child's standard error. It has no "gpus" entry, so the checks that
        // follow fail on it.
        if (!child.waitForFinished(60000) || child.exitCode() != 0) return {{"child failed", QString(child.readAllStandardError())}};
        // Output that is not a JSON object gives an empty object here.
        return QJsonDocument::fromJson(child.readAllStandardOutput()).object();
    }

private slots:
    void lavapipe() {
        // Both the newer and the older Vulkan loader variable are set to the same lavapipe
        // manifest, so either loader reads only that driver.
        const QJsonObject out = list({{"VK_DRIVER_FILES", LAVAPIPE_ICD}, {"VK_ICD_FILENAMES", LAVAPIPE_ICD},
                                      {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"}});
        QCOMPARE(out.value("error").toString(), QString());
        const QJsonArray gpus = out.value("gpus").toArray();
        QCOMPARE(gpus.size(), 1);
        const QJsonObject gpu = gpus[0].toObject();
        QVERIFY2(gpu.value("name").toString().startsWith("llvmpipe"), qPrintable(gpu.value("name").toString()));
        QCOMPARE(gpu.value("type").toString(), QString("cpu"));
        // Any patch number is accepted, but the version must be 1.3.
        QVERIFY(QRegularExpression("^1\\.3\\.\\d+$").match(gpu.value("apiVersion").toString()).hasMatch());
        QCOMPARE(gpu.value("maxMsaa").toInt(), 4);
        QCOMPARE(gpu.value("vulkan11").toBool(), true);
    }

    void failures_data() {
        QTest::addColumn<QString>("libraryPath");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("error");
        // An empty library path leaves LD_LIBRARY_PATH unchanged, so the system loader runs and
        // only the missing driver manifest makes it fail.
        QTest::newRow("no driver") << "" << "" << "No Vulkan driver could be started.";
        QTest::newRow("no vkGetInstanceProcAddr") << FAKE_VULKAN_NO_GIPA_DIR << "" << "The Vulkan loader is unusable.";
        QTest::newRow("no vkCreateInstance") << FAKE_VULKAN_DIR << "nocreate" << "The Vulkan loader is unusable.";
        QTest::newRow("no vkEnumeratePhysicalDevices") << FAKE_VULKAN_DIR << "unresolvable" << "No Vulkan GPU was found.";
    }
    void failures() {
        QFETCH(QString, libraryPath);
        QFETCH(QString, mode);
        QFETCH(QString, error);
        // Every row points the driver lists at a file that does not exist. FAKE_VK is empty in the
        // first two rows and picks the fake loader's behaviour in the last two.
        QMap<QString, QString> env{{"VK_DRIVER_FILES", "/nonexistent/none.json"},
                                   {"VK_ICD_FILENAMES", "/nonexistent/none.json"}, {"FAKE_VK", mode}};
        if (!libraryPath.isEmpty()) env.insert("LD_LIBRARY_PATH", libraryPath);
        const QJsonObject out = list(env);
        QCOMPARE(out.value("error").toString(), error);
        // Whichever error is reported, no GPU entries come with it.
        QCOMPARE(out.value("gpus").toArray().size(), 0);
    }

    void fakeDevices() {
        // Putting the fake loader's folder in LD_LIBRARY_PATH makes the child load it, and "table"
        // mode reports a fixed set of three devices.
        const QJsonObject out = list({{"LD_LIBRARY_PATH", FAKE_VULKAN_DIR}, {"FAKE_VK", "table"}});
        QCOMPARE(out.value("error").toString(), QString());
        const QJsonArray gpus = out.value("gpus").toArray();
        QCOMPARE(gpus.size(), 3);
        const auto expect = [&](int i, const QString& name, const QString& type, const QString& version, int msaa,
                                bool vulkan11) {
            const QJsonObject gpu = gpus[i].toObject();
            QCOMPARE(gpu.value("name").toString(), name);
            QCOMPARE(gpu.value("type").toString(), type);
            QCOMPARE(gpu.value("apiVersion").toString(), version);
            QCOMPARE(gpu.value("maxMsaa").toInt(), msaa);
            QCOMPARE(gpu.value("vulkan11").toBool(), vulkan11);
        };
        // The loader's order is kept: integrated before discrete, as enumerated.
        expect(0, "Fake Integrated", "integrated", "1.3.250", 4, true);
        // A device reporting API 1.0.7 is expected to come out with vulkan11 false.
        expect(1, "Fake Discrete", "discrete", "1.0.7", 16, false);
        // A name filling its whole field without a NUL ends at the field's end.
        expect(2, QString(256, 'N'), "other", "1.2.4095", 1, true);
    }
};

QTEST_GUILESS_MAIN(GpuInfoTest)
#include "gpuinfo_test.moc"
