# Desktop integration: X11 (selections, EWMH, XTEST) and the Secret Service.
pkg_check_modules(QV_X11 REQUIRED IMPORTED_TARGET x11 xtst)
pkg_check_modules(QV_LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
target_link_libraries(quillovox_core PRIVATE PkgConfig::QV_X11 PkgConfig::QV_LIBSECRET)
# The file manager is reached over the session bus (GDBus).
pkg_check_modules(QV_GIO REQUIRED IMPORTED_TARGET gio-2.0)
target_link_libraries(quillovox_core PRIVATE PkgConfig::QV_GIO)
