# The app's tests outside the discovered set (`target` is the app's test executable).
set_target_properties(${target} PROPERTIES AUTOMOC ON)
set(headless "${CMAKE_CURRENT_LIST_DIR}/headless.sh")
add_test(NAME BrevonServer.Slow COMMAND "${headless}" $<TARGET_FILE:${target}> --gtest_filter=Slow*)
set_tests_properties(BrevonServer.Slow PROPERTIES LABELS "BrevonServer;slow" TIMEOUT 300)
add_test(NAME BrevonServer.NoSecretService
    COMMAND "${headless}" --no-keyring $<TARGET_FILE:${target}> --gtest_filter=NoSecretService*)
set_tests_properties(BrevonServer.NoSecretService PROPERTIES LABELS "BrevonServer")
add_test(NAME BrevonServer.HeadlessHarness COMMAND "${CMAKE_CURRENT_LIST_DIR}/headless_check.sh" "${headless}")
set_tests_properties(BrevonServer.HeadlessHarness PROPERTIES LABELS "BrevonServer")
# The background service with the user's real systemd manager, outside the harness; without one (CI) its
# cases skip and say why.
add_test(NAME BrevonServer.UserSystemd COMMAND $<TARGET_FILE:${target}> --gtest_filter=UserSystemd*)
set_tests_properties(BrevonServer.UserSystemd PROPERTIES LABELS "BrevonServer;needs-user-systemd"
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
include("${CMAKE_CURRENT_LIST_DIR}/Theme/theme_tests.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/shots/shots.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/app/app_tests.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/ui/ui_tests.cmake")
