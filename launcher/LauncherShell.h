// The launcher's start-up: the back-end objects, what the interface sees of them, and the window.
// Shared by the program and by the interface tests, which publish the same objects the same way.
#pragma once
#include "GameBuilder.h"
#include "GameIdentifier.h"
#include "GameRunner.h"
#include "GpuInfo.h"
#include "LobbyClient.h"
#include "SaveManager.h"
#include "Settings.h"
#include "ShaderPrecompiler.h"

#include <QString>

class QQmlContext;

// The eight objects, created in member order and destroyed in the reverse one.
struct LauncherBackEnd {
    Settings settings;
    GameIdentifier identifier;
    GameRunner game;
    GameBuilder builder;
    ShaderPrecompiler shaders;
    GpuInfo gpuInfo;
    SaveManager saveManager;
    LobbyClient lobby;
};

// The game-library interface version the runtime accepts.
int launcherRuntimeAbi();
// The launcher icon in the user's data folder, or "" when there is none.
QString launcherIconPath();
// The icon's "file:" URL as text, or "".
QString launcherArtLogo();
// LobbyClient's enumeration for the interface (the type itself cannot be created there), and the
// application-wide rule that a key held on a focused button presses it once.
void registerLauncherTypes();
// The ten context properties, in their fixed order.
void publishBackEnd(QQmlContext* context, LauncherBackEnd& backEnd, const QString& artLogo);
// Where the interface's main component lives in the resources.
inline constexpr const char* kLauncherMainUrl = "qrc:/qt/qml/ZR4Launcher/qml/Main.qml";
inline constexpr const char* kLauncherImportPath = "qrc:/qt/qml";
// The whole program: returns the exit code.
int runLauncher(int argc, char** argv);
