# The service client speaks HTTP through libcurl.
pkg_check_modules(CURL REQUIRED IMPORTED_TARGET libcurl)
target_link_libraries(quillovox_core PUBLIC PkgConfig::CURL)
# Text actions upper-case with ICU's full case mapping.
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(quillovox_core PUBLIC PkgConfig::ICU)
