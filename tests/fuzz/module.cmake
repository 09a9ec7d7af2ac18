# Fuzz targets of the parsers of outside input. Each builds twice: as a
# libFuzzer program when the compiler is clang with QV_FUZZ on
# (cmake -DCMAKE_CXX_COMPILER=clang++-16 -DQV_FUZZ=ON), and always as a plain
# program that runs its seed corpus under ctest.
option(QV_FUZZ "Build the libFuzzer targets (clang only)" OFF)
set(QV_FUZZ_DIR "${CMAKE_CURRENT_LIST_DIR}")

function(qv_fuzz_target name)
  set(sources "${QV_FUZZ_DIR}/${name}_fuzz.cpp" ${ARGN})
  add_executable(qv_fuzz_${name}_corpus ${sources} "${QV_FUZZ_DIR}/corpus_driver.cpp")
  target_include_directories(qv_fuzz_${name}_corpus PRIVATE "${CMAKE_SOURCE_DIR}/src")
  target_link_libraries(qv_fuzz_${name}_corpus PRIVATE fmt::fmt)
  target_compile_options(qv_fuzz_${name}_corpus PRIVATE ${QV_WARNINGS})
  add_test(NAME fuzz_${name}_corpus
           COMMAND qv_fuzz_${name}_corpus "${QV_FUZZ_DIR}/corpus/${name}")
  if(QV_FUZZ AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(fuzz_${name} ${sources})
    target_include_directories(fuzz_${name} PRIVATE "${CMAKE_SOURCE_DIR}/src")
    target_link_libraries(fuzz_${name} PRIVATE fmt::fmt)
    target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  endif()
endfunction()

# The reader is compiled into the target itself, so libFuzzer sees its branches.
qv_fuzz_target(wav_header "${CMAKE_SOURCE_DIR}/src/audio/wav_header.cpp")
