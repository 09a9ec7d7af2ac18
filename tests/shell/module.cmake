# The shell's GTK-free parts: the embedded file table, the page bridge's
# bookkeeping, the shell operations, the single-instance guard.
target_link_libraries(test_shell PRIVATE quillovox_shell_support)
