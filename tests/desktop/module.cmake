# The desktop program under Xvfb + openbox, started and stopped by the tests.
target_sources(test_desktop PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/desktop/desktop_session.cpp"
                                    "${CMAKE_CURRENT_SOURCE_DIR}/desktop/pages_test.cpp")
# A drag source standing in for a file manager.
pkg_check_modules(QV_TEST_GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
add_executable(qv_drag_source "${CMAKE_CURRENT_SOURCE_DIR}/desktop/drag_source.c")
target_link_libraries(qv_drag_source PRIVATE PkgConfig::QV_TEST_GTK3)
target_compile_definitions(test_desktop PRIVATE QV_DESKTOP_BIN="$<TARGET_FILE:quillovox>"
                           QV_DRAG_SOURCE_BIN="$<TARGET_FILE:qv_drag_source>")
add_dependencies(test_desktop quillovox qv_drag_source)
