# The dictation benchmark answers from the tests' fake transcription service.
target_sources(bench_workflow PRIVATE "${CMAKE_SOURCE_DIR}/tests/fakes/fake_service.cpp")
target_include_directories(bench_workflow PRIVATE "${CMAKE_SOURCE_DIR}/tests")
# The bundle benchmark runs the core in-process behind the tests' fake shell.
target_include_directories(bench_bundle PRIVATE "${CMAKE_SOURCE_DIR}/tests")
# The update benchmark signs with the development key.
target_compile_definitions(bench_update PRIVATE QV_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
