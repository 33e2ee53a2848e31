# The launcher program and its interface: a start-up check of the program itself, and the QML module
# under Qt Quick Test with the real back-end objects and the real recompiler.
if(TARGET zr4-launcher AND TARGET tarvex AND TARGET demo)
  find_package(Qt6 6.4 REQUIRED COMPONENTS Gui Quick QuickTest)

  zr4_add_launcher_test(smoke SOURCES launcher_smoke_test.cpp TIMEOUT 120)
  target_link_libraries(launcher_smoke_test PRIVATE Qt6::Gui)
  target_compile_definitions(launcher_smoke_test PRIVATE ZR4_TEST_LAUNCHER="$<TARGET_FILE:zr4-launcher>")
  add_dependencies(launcher_smoke_test zr4-launcher)

  add_executable(launcher_qml_test launcher_qml_test.cpp)
  set_target_properties(launcher_qml_test PROPERTIES AUTOMOC ON)
  target_link_libraries(launcher_qml_test PRIVATE zr4launcher_shell Qt6::QuickTest Qt6::Test Qt6::Network)
  target_include_directories(launcher_qml_test PRIVATE ${CMAKE_SOURCE_DIR}/runtime/include)
  target_compile_definitions(launcher_qml_test PRIVATE
    QUICK_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}/qml"
    ZR4_TEST_TARVEX="$<TARGET_FILE:tarvex>"
    FAKES_DIR="${CMAKE_CURRENT_SOURCE_DIR}/fakes"
    ZR4_TEST_PROFILES="${ZR4_PROFILES_SOURCE_DIR}"
    ZR4_TEST_INCLUDE="${CMAKE_SOURCE_DIR}/runtime/include"
    ZR4_TEST_RUNTIME_LIB="$<TARGET_FILE:zr4rt>"
    ZR4_TEST_DEMO_ISO="${CMAKE_BINARY_DIR}/tests/support/demo/demo.iso")
  add_dependencies(launcher_qml_test tarvex zr4rt demo)
  add_test(NAME launcher.interface COMMAND launcher_qml_test)
  set_tests_properties(launcher.interface PROPERTIES TIMEOUT 180 ENVIRONMENT QT_QPA_PLATFORM=offscreen)

  # Pictures of every tab on a real X server (Xvfb), kept in the build folder for a person to look at.
  find_program(ZR4_XVFB_RUN xvfb-run)
  if(ZR4_XVFB_RUN)
    add_test(NAME launcher.screenshots
             COMMAND ${ZR4_XVFB_RUN} -a -s "-screen 0 1280x800x24"
                     $<TARGET_FILE:launcher_qml_test> -input ${CMAKE_CURRENT_SOURCE_DIR}/qml/tst_screenshots.qml)
    set_tests_properties(launcher.screenshots PROPERTIES TIMEOUT 120 ENVIRONMENT
                         "QT_QPA_PLATFORM=xcb;ZR4_SCREENSHOT_DIR=${CMAKE_CURRENT_BINARY_DIR}/screenshots")
    file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/screenshots)
  endif()
endif()

# The key capture's names against SDL's own key-name lookup, the runtime's parser for bindings.
if(TARGET zr4launcher_shell)
  find_package(SDL2 REQUIRED)
  zr4_add_launcher_test(keynames SOURCES keynames_test.cpp)
  target_include_directories(launcher_keynames_test PRIVATE ${CMAKE_SOURCE_DIR}/runtime/include)
  target_link_libraries(launcher_keynames_test PRIVATE zr4launcher_shell zr4rt SDL2::SDL2)
endif()

# The main road under a private X server, from an installed tree (slow: two real builds).
if(TARGET zr4-launcher AND TARGET tarvex AND TARGET zr4-run AND TARGET demo AND DEFINED launcher_indirect_ISO)
  add_executable(launcher_mainroad_test launcher_mainroad_test.cpp)
  set_target_properties(launcher_mainroad_test PROPERTIES AUTOMOC ON)
  target_link_libraries(launcher_mainroad_test PRIVATE zr4launcher_shell Qt6::Test)
  target_compile_definitions(launcher_mainroad_test PRIVATE
    ZR4_TEST_PREFIX="${CMAKE_CURRENT_BINARY_DIR}/mainroad-install"
    ZR4_TEST_SCREENSHOTS="${CMAKE_CURRENT_BINARY_DIR}/screenshots"
    ZR4_TEST_CMAKE="${CMAKE_COMMAND}"
    ZR4_TEST_BUILD_DIR="${CMAKE_BINARY_DIR}"
    ZR4_TEST_DEMO_ISO="${CMAKE_BINARY_DIR}/tests/support/demo/demo.iso"
    INDIRECT_ISO="${launcher_indirect_ISO}" INDIRECT_XBE="${launcher_indirect_XBE}")
  add_dependencies(launcher_mainroad_test zr4-launcher tarvex zr4-run zr4rt demo launcher_indirect)
  add_test(NAME launcher.mainroad COMMAND launcher_mainroad_test)
  set_tests_properties(launcher.mainroad PROPERTIES TIMEOUT 900 RUN_SERIAL TRUE)
endif()
