# The small disks of the fault tests (a private mount namespace, tmpfs).
target_sources(test_faults PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/faults/small_disk.cpp")
