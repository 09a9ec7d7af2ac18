# The fake transcription service: a library for the suites (through
# qv_test_support) and the standalone qv-fake-service program.
add_library(qv_fakes STATIC "${CMAKE_CURRENT_LIST_DIR}/fake_service.cpp")
target_include_directories(qv_fakes PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}")
target_link_libraries(qv_fakes PUBLIC quillovox_core)
target_compile_options(qv_fakes PRIVATE ${QV_WARNINGS})
target_link_libraries(qv_test_support PUBLIC qv_fakes)

add_executable(qv-fake-service "${CMAKE_CURRENT_LIST_DIR}/fake_service_main.cpp")
target_link_libraries(qv-fake-service PRIVATE qv_fakes)
target_compile_options(qv-fake-service PRIVATE ${QV_WARNINGS})
