# The SpeechMike: HID through hidapi's hidraw backend.
pkg_check_modules(QV_HIDAPI REQUIRED IMPORTED_TARGET hidapi-hidraw)
target_link_libraries(quillovox_core PRIVATE PkgConfig::QV_HIDAPI)
