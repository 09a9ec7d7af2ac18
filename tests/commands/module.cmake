# The interface's list of the commands it calls, checked against the table.
target_compile_definitions(test_commands PRIVATE
                           QV_UI_COMMANDS_TS="${CMAKE_SOURCE_DIR}/ui/src/bridge/commands.ts")
