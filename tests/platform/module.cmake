# The key-store probe, a program of its own so each test picks the session
# bus it runs against.
add_executable(qv_key_store_probe "${CMAKE_CURRENT_LIST_DIR}/key_store_probe.cpp")
target_link_libraries(qv_key_store_probe PRIVATE quillovox_core)
target_compile_options(qv_key_store_probe PRIVATE ${QV_WARNINGS})
add_dependencies(test_platform qv_key_store_probe)
target_compile_definitions(test_platform PRIVATE QV_KEY_STORE_PROBE="$<TARGET_FILE:qv_key_store_probe>")
