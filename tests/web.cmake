# The WebAssembly module, its JavaScript API and the web page: built with
# emscripten (scripts/build-web, the fixture) into build/web, then tested
# under node against the native library and in headless Chromium. Not in the
# sanitizer build: nothing of it runs natively.
if(NOT TONEBEACON_SANITIZE)
  add_executable(tonebeacon_web_reference ${CMAKE_SOURCE_DIR}/web/test/native_reference.c)
  target_link_libraries(tonebeacon_web_reference PRIVATE tonebeacon tonebeacon_warnings)

  add_test(NAME web_build COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/build-web ${CMAKE_BINARY_DIR})
  set_tests_properties(web_build PROPERTIES FIXTURES_SETUP web TIMEOUT 900)

  add_test(NAME web_module COMMAND node --test ${CMAKE_SOURCE_DIR}/web/test/module.test.mjs)
  set_tests_properties(web_module PROPERTIES FIXTURES_REQUIRED web TIMEOUT 300
    ENVIRONMENT "TONEBEACON_WEB_DIR=${CMAKE_BINARY_DIR}/web;TONEBEACON_NATIVE_REFERENCE=$<TARGET_FILE:tonebeacon_web_reference>")

  # The TypeScript declarations, as a user's strict compile sees them.
  add_test(NAME web_types COMMAND tsc --strict --noEmit --target es2022 --module es2022
    --moduleResolution node --lib es2022,dom ${CMAKE_SOURCE_DIR}/web/test/types.ts)

  # The page listens to a recording played in real time.
  add_test(NAME web_browser COMMAND node ${CMAKE_SOURCE_DIR}/web/test/browser.test.mjs)
  set_tests_properties(web_browser PROPERTIES FIXTURES_REQUIRED web TIMEOUT 300 LABELS realtime
    ENVIRONMENT "TONEBEACON_WEB_DIR=${CMAKE_BINARY_DIR}/web;TONEBEACON_NATIVE_REFERENCE=$<TARGET_FILE:tonebeacon_web_reference>")

  # The npm package, packed, installed with no network and used.
  add_test(NAME web_package COMMAND bash ${CMAKE_SOURCE_DIR}/web/test/package.sh ${CMAKE_BINARY_DIR}/web)
  set_tests_properties(web_package PROPERTIES FIXTURES_REQUIRED web TIMEOUT 120)

  # The page's band check on a recording of the command's check, played on
  # a private PulseAudio server.
  add_test(NAME web_bandcheck COMMAND node ${CMAKE_SOURCE_DIR}/web/test/bandcheck.test.mjs)
  set_tests_properties(web_bandcheck PROPERTIES FIXTURES_REQUIRED web TIMEOUT 300 LABELS realtime
    ENVIRONMENT "TONEBEACON_WEB_DIR=${CMAKE_BINARY_DIR}/web;TONEBEACON_COMMAND=$<TARGET_FILE:tonebeacon_cli>")
endif()
