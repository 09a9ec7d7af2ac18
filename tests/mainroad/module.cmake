# The main road drives the keyboard with the XTest key driver of the hotkey
# tests.
add_dependencies(test_mainroad qv_xtest_keys)
target_compile_definitions(test_mainroad PRIVATE QV_XTEST_KEYS="$<TARGET_FILE:qv_xtest_keys>")
