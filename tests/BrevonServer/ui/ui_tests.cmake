# The screens' Quick Tests: one executable, one ctest entry per quick_*.qml here, against real daemons on
# 127.0.0.1, in the headless harness on the offscreen platform with the software scene graph.
if(NOT TARGET brevon_ui)
    return()
endif()
find_package(Qt6 6.4 QUIET COMPONENTS QuickTest)
if(NOT Qt6QuickTest_FOUND)
    return()
endif()
add_executable(brevon_ui_tests "${CMAKE_CURRENT_LIST_DIR}/ui_quick_tests.cpp" "${CMAKE_CURRENT_LIST_DIR}/ui_test_support.h"
    "${CMAKE_CURRENT_LIST_DIR}/tab_test_support.h")
set_target_properties(brevon_ui_tests PROPERTIES AUTOMOC ON)
target_link_libraries(brevon_ui_tests PRIVATE brevon_warnings brevon_ui brevon_uiplugin brevon_app_testing Qt6::QuickTest)
add_dependencies(brevon_ui_tests brevon-server brevon-serve-fake)
file(GLOB ui_test_files CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/quick_*.qml")
# Screens whose tests read the clipboard through another X client run under a virtual X server.
set(ui_x11_tests keys wizard_steps panel)
# Screens whose tests save to and read back from the session's keyring run with one.
set(ui_keyring_tests diagnostics)
foreach(file IN LISTS ui_test_files)
    get_filename_component(name "${file}" NAME_WE)
    string(REGEX REPLACE "^quick_" "" name "${name}")
    set(display "")
    if(name IN_LIST ui_x11_tests)
        set(display --xvfb)
    endif()
    set(keyring --no-keyring)
    if(name IN_LIST ui_keyring_tests)
        set(keyring "")
    endif()
    add_test(NAME BrevonServer.ui.${name}
        COMMAND "${CMAKE_CURRENT_LIST_DIR}/../headless.sh" ${keyring} ${display} $<TARGET_FILE:brevon_ui_tests>
            -input "${file}")
    set_tests_properties(BrevonServer.ui.${name} PROPERTIES LABELS "BrevonServer" TIMEOUT 120
        ENVIRONMENT "QT_QUICK_BACKEND=software;QT_QUICK_CONTROLS_STYLE=Basic")
endforeach()
