# The desktop program on the X session of the tests, started and stopped by them.
target_sources(test_desktop PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/desktop/desktop_app.cpp")
# A drag source standing in for a file manager.
pkg_check_modules(QV_TEST_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
add_executable(qv_drag_source "${CMAKE_CURRENT_SOURCE_DIR}/desktop/drag_source.c")
target_link_libraries(qv_drag_source PRIVATE PkgConfig::QV_TEST_GTK3)
target_compile_definitions(test_desktop PRIVATE QV_DESKTOP_BIN="$<TARGET_FILE:quillovox>"
                           QV_DRAG_SOURCE_BIN="$<TARGET_FILE:qv_drag_source>")
add_dependencies(test_desktop quillovox qv_drag_source)
# A file manager on the session bus (org.freedesktop.FileManager1).
pkg_check_modules(QV_TEST_GIO REQUIRED IMPORTED_TARGET gio-2.0)
add_executable(qv_fake_file_manager "${CMAKE_CURRENT_SOURCE_DIR}/desktop/fake_file_manager.c")
target_link_libraries(qv_fake_file_manager PRIVATE PkgConfig::QV_TEST_GIO)
target_compile_definitions(test_desktop PRIVATE
                           QV_FAKE_FILE_MANAGER_BIN="$<TARGET_FILE:qv_fake_file_manager>")
add_dependencies(test_desktop qv_fake_file_manager)
# The user's keyboard: the XTest key driver of the hotkey tests.
add_dependencies(test_desktop qv_xtest_keys)
target_compile_definitions(test_desktop PRIVATE QV_XTEST_KEYS="$<TARGET_FILE:qv_xtest_keys>")
