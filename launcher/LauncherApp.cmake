# zr4-launcher: the shell (main.cpp, LauncherShell) and the QML module ZR4Launcher, compiled ahead of time
# into a static backing library that the program and the interface tests link alike.
find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Qml Quick QuickControls2)
qt_standard_project_setup()

set_source_files_properties(qml/Theme.qml PROPERTIES QT_QML_SINGLETON_TYPE TRUE)
qt_add_library(zr4launcher_qml STATIC)
# Qt 6.4 gives neither the /qt/qml prefix nor loading by module name: the prefix is set here, the
# shell adds the import path and loads Main by URL.
qt_add_qml_module(zr4launcher_qml
  URI ZR4Launcher
  VERSION 1.0
  RESOURCE_PREFIX /qt/qml
  TYPEINFO zr4-launcher.qmltypes
  QML_FILES
    qml/Main.qml qml/SetupPage.qml qml/MainPage.qml qml/Panel.qml qml/Placeholder.qml qml/Theme.qml
    qml/SectionTitle.qml qml/SettingCombo.qml qml/SettingSlider.qml qml/SettingSwitch.qml
    qml/KeyBinding.qml qml/GraphicsTab.qml qml/ControlsTab.qml qml/CheatsTab.qml qml/SavesTab.qml
    qml/OnlineTab.qml qml/AccentButton.qml qml/PlayTab.qml qml/DiscPicker.qml qml/GameplayTab.qml
    qml/ErrorBox.qml
  SOURCES LocalFiles.h LocalFiles.cpp KeyNames.h KeyNames.cpp
  RESOURCES assets/background-default.svg)
# SDL's own key-name lookup decides which captured keys the runtime can parse.
find_package(SDL2 REQUIRED)
target_link_libraries(zr4launcher_qml PRIVATE Qt6::Quick SDL2::SDL2)

add_library(zr4launcher_shell STATIC LauncherShell.cpp)
set_target_properties(zr4launcher_shell PROPERTIES AUTOMOC ON)
target_compile_definitions(zr4launcher_shell PRIVATE ZR4RT_ABI_INCLUDE="${CMAKE_SOURCE_DIR}/runtime/include/zr4rt/guest.h")
target_include_directories(zr4launcher_shell PUBLIC ${CMAKE_CURRENT_SOURCE_DIR} PRIVATE ${CMAKE_SOURCE_DIR}/runtime/include)
target_link_libraries(zr4launcher_shell PUBLIC zr4launcher_core zr4launcher_qmlplugin zr4launcher_qml
                      Qt6::Gui Qt6::Qml Qt6::Quick Qt6::QuickControls2)

qt_add_executable(zr4-launcher main.cpp)
target_link_libraries(zr4-launcher PRIVATE zr4launcher_shell)
install(TARGETS zr4-launcher RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
