# The history database is SQLite through its C interface.
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
target_link_libraries(quillovox_core PUBLIC PkgConfig::SQLITE3)
