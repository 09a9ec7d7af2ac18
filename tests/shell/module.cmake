# The shell's GTK-free parts: the embedded file table, the page bridge's
# bookkeeping, the single-instance guard.
target_link_libraries(test_shell PRIVATE quillovox_shell_support)
# The interface the file table was made from (built here, or embedded from
# another build).
target_compile_definitions(test_shell PRIVATE QV_UI_DIST_DIR="${QV_UI_DIST}")
