# The modifier double tap: XInput2 raw key events.
pkg_check_modules(QV_XI REQUIRED IMPORTED_TARGET x11 xi)
target_link_libraries(quillovox_core PRIVATE PkgConfig::QV_XI)
