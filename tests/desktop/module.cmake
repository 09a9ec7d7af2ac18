# The desktop program under Xvfb + openbox, started and stopped by the tests.
target_sources(test_desktop PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/desktop/desktop_session.cpp")
target_compile_definitions(test_desktop PRIVATE QV_DESKTOP_BIN="$<TARGET_FILE:quillovox>")
add_dependencies(test_desktop quillovox)
