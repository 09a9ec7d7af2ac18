# Fuzz targets of the parsers of outside input, each a
# LLVMFuzzerTestOneInput over the core library. Each builds as a plain
# program that runs its seed corpus under ctest, and, in a build configured
# with QV_FUZZ (clang only; scripts/fuzz), as a libFuzzer program instead.
set(QV_FUZZ_DIR "${CMAKE_CURRENT_LIST_DIR}")
set(QV_FUZZ_TARGETS
    headless_line command_args dotenv settings_store service_answers history_timestamp
    wav_header duration_probe minisign hid_report base64 bug_report_inputs release_manifest
    json_list)

add_custom_target(qv_fuzz_targets)
foreach(name ${QV_FUZZ_TARGETS})
  if(QV_FUZZ)
    add_executable(fuzz_${name} "${QV_FUZZ_DIR}/${name}_fuzz.cpp")
    target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(fuzz_${name} "${QV_FUZZ_DIR}/${name}_fuzz.cpp" "${QV_FUZZ_DIR}/corpus_driver.cpp")
    add_test(NAME fuzz_${name}_corpus COMMAND fuzz_${name} "${QV_FUZZ_DIR}/corpus/${name}")
  endif()
  target_include_directories(fuzz_${name} PRIVATE "${QV_FUZZ_DIR}" "${QV_FUZZ_DIR}/..")
  target_link_libraries(fuzz_${name} PRIVATE quillovox_core)
  target_compile_options(fuzz_${name} PRIVATE ${QV_WARNINGS})
  add_dependencies(qv_fuzz_targets fuzz_${name})
endforeach()
