# The package script packs the installed tree of this build, the desktop
# program included: builds without it (the sanitizer builds) cannot make one.
if(TARGET quillovox)
  add_dependencies(test_updates quillovox)
  target_compile_definitions(test_updates PRIVATE QV_PACKAGES_DESKTOP_PROGRAM=1)
endif()
