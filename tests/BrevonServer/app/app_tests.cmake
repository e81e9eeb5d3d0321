# The app entry's tests: their own executable with a QApplication (windows, the tray, shortcuts), run in the
# headless harness; the second launch runs the real brevon-halcyra.
if(NOT TARGET brevon-halcyra)
    return()
endif()
find_package(Qt6 6.4 QUIET COMPONENTS Test)
add_executable(brevon_app_entry_tests "${CMAKE_CURRENT_LIST_DIR}/halcyra_app_tests.cpp")
set_target_properties(brevon_app_entry_tests PROPERTIES AUTOMOC ON)
target_link_libraries(brevon_app_entry_tests PRIVATE brevon_warnings brevon_app_entry brevon_app_testing GTest::gtest
    Qt6::Test)
target_compile_definitions(brevon_app_entry_tests PRIVATE
    BREVON_HALCYRA_PROGRAM="$<TARGET_FILE:brevon-halcyra>")
add_dependencies(brevon_app_entry_tests brevon-halcyra brevon-server)
set_target_properties(brevon_app_entry_tests PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../headless.sh")
gtest_discover_tests(brevon_app_entry_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-*TrayIcon*"
    PROPERTIES LABELS "BrevonServer" ENVIRONMENT "QT_QUICK_BACKEND=software;QT_QUICK_CONTROLS_STYLE=Basic")
# The tray needs an X server with a tray host: the harness's Xvfb and trayer (started by the case).
add_test(NAME BrevonServer.TrayIcon COMMAND "${CMAKE_CURRENT_LIST_DIR}/../headless.sh" --xvfb
    $<TARGET_FILE:brevon_app_entry_tests> --gtest_filter=*TrayIcon*)
set_tests_properties(BrevonServer.TrayIcon PROPERTIES LABELS "BrevonServer"
    ENVIRONMENT "QT_QUICK_BACKEND=software;QT_QUICK_CONTROLS_STYLE=Basic")
