# The interface's own suites: Vitest (logic and components) and the built
# interface in Debian's Chromium. Screenshots are kept in the build folder.
if(TARGET quillovox_ui)
  add_test(NAME ui.unit COMMAND ${QV_NPM} test --silent WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/ui")
  add_test(NAME ui.browser COMMAND ${QV_NPM} run --silent test:browser
           WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}/ui")
  set_tests_properties(ui.browser PROPERTIES TIMEOUT 900 ENVIRONMENT
    "QV_UI_DIST=${QV_UI_DIST};QV_SCREENSHOT_DIR=${CMAKE_BINARY_DIR}/screenshots")
  set_tests_properties(ui.unit PROPERTIES TIMEOUT 900)
  # The two longest suites start first, so that they do not end the run alone.
  set_tests_properties(ui.browser PROPERTIES COST 1000)
  set_tests_properties(ui.unit PROPERTIES COST 500)
endif()
