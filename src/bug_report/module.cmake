# Bundles are ZIP files written through minizip.
pkg_check_modules(MINIZIP REQUIRED IMPORTED_TARGET minizip)
target_link_libraries(quillovox_core PUBLIC PkgConfig::MINIZIP)
