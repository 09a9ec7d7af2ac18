# The desktop shell: GTK 3 + WebKitGTK 4.1 + AppIndicator, linked into the
# `quillovox` program only. The interface is built by Vite and embedded as
# a brotli-compressed file table.
# Builds without the desktop program (QV_DESKTOP off) still make the GTK-free
# support library, whose tests read the embedded file table: they embed an
# interface built elsewhere (QV_UI_PREBUILT) when there is one.
pkg_check_modules(BROTLI REQUIRED IMPORTED_TARGET libbrotlienc libbrotlidec)

set(QV_SHELL_DIR "${CMAKE_CURRENT_SOURCE_DIR}/shell/gtk")
set(QV_UI_DIR "${CMAKE_SOURCE_DIR}/ui")
set(QV_UI_PREBUILT "" CACHE PATH "A built interface to embed, for builds without the desktop program")
if(NOT QV_DESKTOP AND EXISTS "${QV_UI_PREBUILT}/index.html" AND EXISTS "${QV_UI_PREBUILT}/quillovox.png")
  set(QV_UI_DIST "${QV_UI_PREBUILT}" CACHE INTERNAL "Interface build output" FORCE)
else()
  set(QV_UI_DIST "${CMAKE_BINARY_DIR}/ui-dist" CACHE INTERNAL "Interface build output" FORCE)
  include("${QV_SHELL_DIR}/ui.cmake")
endif()

# The embedded file table.
add_executable(qv_embed_assets "${QV_SHELL_DIR}/embed_assets.cpp")
target_link_libraries(qv_embed_assets PRIVATE PkgConfig::BROTLI)
target_compile_options(qv_embed_assets PRIVATE ${QV_WARNINGS})
set(QV_ASSETS_CPP "${QV_GENERATED_DIR}/embedded_assets.cpp")
add_custom_command(
  OUTPUT "${QV_ASSETS_CPP}"
  COMMAND qv_embed_assets "${QV_UI_DIST}" "${QV_ASSETS_CPP}"
  DEPENDS qv_embed_assets "${QV_UI_DIST}/index.html"
  COMMENT "Embedding the interface"
  VERBATIM)

# What the shell needs without GTK: the file table and its lookup, the page
# bridge's bookkeeping, the single-instance guard (tested on their own).
add_library(quillovox_shell_support STATIC
  "${QV_SHELL_DIR}/assets.cpp" "${QV_SHELL_DIR}/ipc.cpp" "${QV_SHELL_DIR}/single_instance.cpp"
  "${QV_SHELL_DIR}/bridge_script.cpp" "${QV_ASSETS_CPP}")
target_link_libraries(quillovox_shell_support PUBLIC quillovox_core PkgConfig::BROTLI)
target_compile_options(quillovox_shell_support PRIVATE ${QV_WARNINGS})

if(NOT QV_DESKTOP)
  return()
endif()
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
# The engine's tuning, views and windows: the shell's, and the floor
# benchmark's (bench/), which runs the engine as the shell does.
add_library(quillovox_engine STATIC "${QV_SHELL_DIR}/engine.cpp")
target_link_libraries(quillovox_engine PUBLIC quillovox_core PkgConfig::GTK3 PkgConfig::WEBKIT)
target_compile_options(quillovox_engine PRIVATE ${QV_WARNINGS})
target_sources(quillovox PRIVATE "${QV_SHELL_DIR}/gtk_shell.cpp" "${QV_SHELL_DIR}/windows.cpp"
  "${QV_SHELL_DIR}/bridge.cpp" "${QV_SHELL_DIR}/scheme.cpp" "${QV_SHELL_DIR}/drag_drop.cpp"
  "${QV_SHELL_DIR}/tray.cpp" "${QV_SHELL_DIR}/gtk_operations.cpp" "${QV_SHELL_DIR}/dialogs.cpp")
target_link_libraries(quillovox PRIVATE quillovox_shell_support quillovox_engine PkgConfig::GTK3
                      PkgConfig::WEBKIT PkgConfig::APPINDICATOR)
