# The platform key of a build's updates, "linux-<arch>": the key of its
# package name and of its entry in a release manifest. The architecture is
# the processor's name as `uname -m` gives it, with the other spellings of
# the same architecture made one (amd64 is x86_64, arm64 is aarch64, i386
# to i686 are i686, armv7l is armv7).
#   qv_platform_key(<processor> <out-var>)
# As a script it prints the key of one processor name (scripts/package and
# the tests ask it so):
#   cmake -DPROCESSOR=<name> -P cmake/platform_key.cmake
function(qv_platform_key processor out)
  string(TOLOWER "${processor}" arch)
  string(STRIP "${arch}" arch)
  if(arch STREQUAL "")
    message(FATAL_ERROR "qv_platform_key: no processor name")
  elseif(arch MATCHES "^(x86_64|amd64|x64)$")
    set(arch x86_64)
  elseif(arch MATCHES "^(aarch64|arm64)$")
    set(arch aarch64)
  elseif(arch MATCHES "^i[3-6]86$")
    set(arch i686)
  elseif(arch MATCHES "^armv7")
    set(arch armv7)
  endif()
  set(${out} "linux-${arch}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  qv_platform_key("${PROCESSOR}" key)
  execute_process(COMMAND "${CMAKE_COMMAND}" -E echo "${key}")
endif()
