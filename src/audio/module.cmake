# Audio capture (PulseAudio) and the two recording formats (Opus, LAME).
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)
pkg_check_modules(OPUS REQUIRED IMPORTED_TARGET opus)
find_library(MP3LAME_LIBRARY mp3lame REQUIRED)
find_path(MP3LAME_INCLUDE_DIR lame/lame.h REQUIRED)
target_include_directories(quillovox_core PRIVATE "${MP3LAME_INCLUDE_DIR}")
target_link_libraries(quillovox_core PUBLIC PkgConfig::PULSE PkgConfig::OPUS "${MP3LAME_LIBRARY}")
# The duration probe of audio files (only the demuxers it whitelists): built
# against the headers, the libraries opened on first use.
pkg_check_modules(AVFORMAT REQUIRED libavformat libavcodec libavutil)
target_include_directories(quillovox_core PRIVATE ${AVFORMAT_INCLUDE_DIRS})
target_link_libraries(quillovox_core PUBLIC ${CMAKE_DL_LIBS})
