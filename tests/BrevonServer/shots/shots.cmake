# halcyra-shots, the test-only screenshot tool (never installed), and the ctest entry that renders every
# registered screen (label app-shots) into build/shots with a contact sheet.
if(NOT TARGET brevon_theme)
    return()
endif()
file(GLOB shot_screens RELATIVE "${CMAKE_CURRENT_LIST_DIR}" CONFIGURE_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/screens/*.qml")
# The app's screens are drawn over state models whose client points at real daemons (ui_test_support.h).
add_executable(halcyra-shots "${CMAKE_CURRENT_LIST_DIR}/halcyra_shots.cpp"
    "${CMAKE_CURRENT_LIST_DIR}/../ui/ui_test_support.h" "${CMAKE_CURRENT_LIST_DIR}/../ui/tab_test_support.h")
set_target_properties(halcyra-shots PROPERTIES AUTOMOC ON)
target_link_libraries(halcyra-shots PRIVATE brevon_warnings brevon_theme brevon_themeplugin brevon_ui brevon_uiplugin
    brevon_app_testing)
add_dependencies(halcyra-shots brevon-server brevon-serve-fake)
set(shot_files "")
foreach(screen IN LISTS shot_screens)
    get_filename_component(file "${screen}" NAME)
    set_source_files_properties("${CMAKE_CURRENT_LIST_DIR}/${screen}" PROPERTIES QT_RESOURCE_ALIAS "${file}")
    list(APPEND shot_files "${CMAKE_CURRENT_LIST_DIR}/${screen}")
endforeach()
qt_add_resources(halcyra-shots shot_screens PREFIX /shots FILES ${shot_files})
# Rendering 54 screens and their sheets takes about a minute alone and over two beside a full parallel run.
add_test(NAME BrevonServer.Shots
    COMMAND "${CMAKE_CURRENT_LIST_DIR}/run_shots.sh" $<TARGET_FILE:halcyra-shots> "${PROJECT_BINARY_DIR}/shots")
set_tests_properties(BrevonServer.Shots PROPERTIES LABELS "BrevonServer;app-shots" TIMEOUT 300)
