# The service client speaks HTTP through libcurl.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(quillovox_core PUBLIC PkgConfig::CURL)
