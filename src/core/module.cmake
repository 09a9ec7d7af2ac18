# Unicode lower-casing (ICU).
pkg_check_modules(QV_ICU REQUIRED IMPORTED_TARGET icu-uc)
target_link_libraries(quillovox_core PUBLIC PkgConfig::QV_ICU)
