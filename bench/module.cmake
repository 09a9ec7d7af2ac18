# The dictation benchmark answers from the tests' fake transcription service.
target_sources(bench_workflow PRIVATE "${CMAKE_SOURCE_DIR}/tests/fakes/fake_service.cpp")
target_include_directories(bench_workflow PRIVATE "${CMAKE_SOURCE_DIR}/tests")
# The file upload benchmark sends to the same fake service, counting bodies.
target_sources(bench_file_transcription PRIVATE "${CMAKE_SOURCE_DIR}/tests/fakes/fake_service.cpp")
target_include_directories(bench_file_transcription PRIVATE "${CMAKE_SOURCE_DIR}/tests")
