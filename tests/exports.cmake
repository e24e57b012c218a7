# The shared library exports the C functions and nothing else.
add_test(NAME shared_library_exports
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:tonebeacon>
    -P ${CMAKE_CURRENT_SOURCE_DIR}/package/exports_check.cmake)
