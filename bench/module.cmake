# The dictation benchmark answers from the tests' fake transcription service.
target_sources(bench_workflow PRIVATE "${CMAKE_SOURCE_DIR}/tests/fakes/fake_service.cpp")
target_include_directories(bench_workflow PRIVATE "${CMAKE_SOURCE_DIR}/tests")
# The capabilities benchmark drives the command table with the tests' fake shell.
target_include_directories(bench_desktop PRIVATE "${CMAKE_SOURCE_DIR}/tests")
