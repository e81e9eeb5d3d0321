# The app's Quick Tests: one executable, one ctest entry per tst_*.qml, run in the headless harness on the
# offscreen platform with the software scene graph.
if(NOT TARGET brevon_theme)
    return()
endif()
find_package(Qt6 6.4 QUIET COMPONENTS QuickTest)
if(NOT Qt6QuickTest_FOUND)
    message(STATUS "BrevonServer: Qt Quick Test not found; the design system's tests are not built")
    return()
endif()
add_executable(brevon_theme_tests "${CMAKE_CURRENT_LIST_DIR}/theme_quick_tests.cpp")
set_target_properties(brevon_theme_tests PROPERTIES AUTOMOC ON)
target_link_libraries(brevon_theme_tests PRIVATE brevon_warnings brevon_theme brevon_themeplugin Qt6::QuickTest)
target_compile_definitions(brevon_theme_tests PRIVATE BREVON_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
# Every tst_*.qml under tests/BrevonServer/ (the design system's here, a screen's beside its other tests) is
# the ctest entry BrevonServer.<directory>.<name>.
get_filename_component(app_tests_dir "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
file(GLOB_RECURSE theme_test_files CONFIGURE_DEPENDS "${app_tests_dir}/tst_*.qml")
foreach(file IN LISTS theme_test_files)
    get_filename_component(name "${file}" NAME_WE)
    string(REGEX REPLACE "^tst_" "" name "${name}")
    get_filename_component(directory "${file}" DIRECTORY)
    file(RELATIVE_PATH directory "${app_tests_dir}" "${directory}")
    string(REPLACE "/" "." directory "${directory}")
    set(name "${directory}.${name}")
    add_test(NAME BrevonServer.${name}
        COMMAND "${CMAKE_CURRENT_LIST_DIR}/../headless.sh" --no-keyring $<TARGET_FILE:brevon_theme_tests> -input "${file}")
    set_tests_properties(BrevonServer.${name} PROPERTIES LABELS "BrevonServer"
        ENVIRONMENT "QT_QUICK_BACKEND=software;QT_QUICK_CONTROLS_STYLE=Basic")
endforeach()
# The fill probes once more on the OpenGL scene graph (a virtual X server with Mesa): the painted primitives
# must look the same on both back ends.
foreach(name IN ITEMS palette values)
    add_test(NAME BrevonServer.Theme.${name}.opengl
        COMMAND "${CMAKE_CURRENT_LIST_DIR}/../headless.sh" --no-keyring --xvfb $<TARGET_FILE:brevon_theme_tests>
            -input "${CMAKE_CURRENT_LIST_DIR}/tst_${name}.qml")
    set_tests_properties(BrevonServer.Theme.${name}.opengl PROPERTIES LABELS "BrevonServer"
        ENVIRONMENT "QT_QUICK_BACKEND=opengl;QT_QUICK_CONTROLS_STYLE=Basic")
endforeach()
