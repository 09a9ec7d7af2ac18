# Update packages: minisign signatures through libsodium, gzip tars through
# libarchive.
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBARCHIVE REQUIRED IMPORTED_TARGET libarchive)
target_link_libraries(quillovox_core PUBLIC PkgConfig::SODIUM PkgConfig::LIBARCHIVE)
