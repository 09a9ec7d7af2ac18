# The XTest key driver of the double-tap tests under Xvfb.
pkg_check_modules(QV_TEST_XTST REQUIRED IMPORTED_TARGET x11 xtst)
add_executable(qv_xtest_keys "${CMAKE_CURRENT_LIST_DIR}/xtest_keys.cpp")
target_link_libraries(qv_xtest_keys PRIVATE PkgConfig::QV_TEST_XTST)
target_compile_options(qv_xtest_keys PRIVATE ${QV_WARNINGS})
add_dependencies(test_hotkeys qv_xtest_keys)
target_compile_definitions(test_hotkeys PRIVATE QV_XTEST_KEYS="$<TARGET_FILE:qv_xtest_keys>")
