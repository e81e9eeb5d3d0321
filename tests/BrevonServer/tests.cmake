# The app's tests: built only with the app, linked with its library (and so with Qt), run inside the
# headless harness (private bus, real keyring, offscreen display). Discovered cases exclude groups that
# need another setting: Slow* (the slow label) and NoSecretService* (a bus without the keyring), and
# HelperProcess*, the other halves of cases that run this executable as a second process, and UserSystemd*,
# which need the user's own service manager.
if(TARGET brevon_app)
    find_package(Qt6 6.4 QUIET COMPONENTS Gui DBus)
    file(GLOB app_testing_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/testing/*.cpp")
    add_library(brevon_app_testing STATIC ${app_testing_sources})
    set_target_properties(brevon_app_testing PROPERTIES AUTOMOC ON)
    target_link_libraries(brevon_app_testing PRIVATE brevon_warnings)
    target_link_libraries(brevon_app_testing PUBLIC brevon_app brevon_testing GTest::gtest Qt6::DBus)
    # Qt Gui for QDesktopServices' URL handlers (the file manager's test).
    set(test_libraries brevon_app brevon_app_testing Qt6::Gui)
    # The screens' controllers and texts.
    if(TARGET brevon_ui)
        list(APPEND test_libraries brevon_ui)
    endif()
    set(test_own_main TRUE)
    set(test_launcher "${CMAKE_CURRENT_LIST_DIR}/headless.sh")
    set(test_filter "-Slow*:NoSecretService*:HelperProcess*:UserSystemd*")
    set(test_after "${CMAKE_CURRENT_LIST_DIR}/tests_after.cmake")
else()
    set(test_disabled TRUE)
endif()
