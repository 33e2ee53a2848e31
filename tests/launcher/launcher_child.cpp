// A launcher process for the tests that need one of their own: "gpuinfo" lists the GPUs with the
// environment it was given (a fake loader on LD_LIBRARY_PATH, an ICD list) and prints them as JSON;
// "play DISC" starts the game through a GameRunner and quits while the game still runs; "play-to-end DISC"
// plays until the game ends and prints the runner's error and details as JSON; "build DISC" starts a build
// and runs until it ends or a signal ends the process; "build-to-end DISC" does the same and then prints the
// builder's error and details as JSON; "precompile" starts a shader precompile and "identify PATH" identifies
// a disc, each running until that ends or a signal ends the process; "moved-tree FROM TO ACTION DISC" looks
// its tools up, renames its installation FROM to TO, then runs ACTION (build, identify, play or precompile)
// on DISC to its end.
#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <cstdio>

#include "GameBuilder.h"
#include "GameIdentifier.h"
#include "GameRunner.h"
#include "GpuInfo.h"
#include "ShaderPrecompiler.h"
#include "ToolPaths.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == "gpuinfo") {
        const GpuInfo info;
        const QJsonObject out{{"error", info.error()}, {"gpus", QJsonValue::fromVariant(info.gpus())}};
        std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
        return 0;
    }
    if (args.value(1) == "play") {
        GameRunner runner;
        if (!runner.play(args.value(2), false)) return 3;
        // Let the game start, then quit with it still running.
        QTimer::singleShot(300, &app, &QCoreApplication::quit);
        app.exec();
        return runner.running() ? 0 : 4;
    }
    if (args.value(1) == "play-to-end") {
        GameRunner runner;
        QObject::connect(&runner, &GameRunner::finished, &app, &QCoreApplication::quit);
        if (!runner.play(args.value(2), false)) return 3;
        if (runner.running()) app.exec();
        const QJsonObject out{{"error", runner.error()}, {"details", runner.errorDetails()}};
        std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
        return 0;
    }
    if (args.value(1) == "build" || args.value(1) == "build-to-end") {
        GameBuilder builder;
        QObject::connect(&builder, &GameBuilder::finished, &app, &QCoreApplication::quit);
        if (!builder.build(args.value(2))) return 3;
        const int code = app.exec();
        if (args.value(1) == "build") return code;
        const QJsonObject out{{"error", builder.error()}, {"details", builder.errorDetails()}};
        std::fputs(QJsonDocument(out).toJson(QJsonDocument::Compact).constData(), stdout);
        return 0;
    }
    if (args.value(1) == "precompile") {
        ShaderPrecompiler precompiler;
        QObject::connect(&precompiler, &ShaderPrecompiler::finished, &app, &QCoreApplication::quit);
        if (!precompiler.start()) return 3;
        return app.exec();
    }
    if (args.value(1) == "identify") {
        GameIdentifier identifier;
        QObject::connect(&identifier, &GameIdentifier::finished, &app, &QCoreApplication::quit);
        identifier.identify(args.value(2));
        return app.exec();
    }
    if (args.value(1) == "moved-tree") {
        ToolPaths::resolve();
        if (!QDir().rename(args.value(2), args.value(3))) return 5;
        const QString action = args.value(4), disc = args.value(5);
        GameBuilder builder;
        GameIdentifier identifier;
        GameRunner game;
        ShaderPrecompiler shaders;
        QObject::connect(&builder, &GameBuilder::finished, &app, &QCoreApplication::quit);
        QObject::connect(&identifier, &GameIdentifier::finished, &app, &QCoreApplication::quit);
        QObject::connect(&game, &GameRunner::finished, &app, &QCoreApplication::quit);
        QObject::connect(&shaders, &ShaderPrecompiler::finished, &app, &QCoreApplication::quit);
        bool started = true;
        if (action == "build") started = builder.build(disc);
        if (action == "identify") identifier.identify(disc);
        if (action == "play") started = game.play(disc, false);
        if (action == "precompile") started = shaders.start();
        if (!started) return 3;
        return app.exec();
    }
    return 2;
}
