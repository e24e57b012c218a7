# The shared library exports the functions the header declares and nothing else.
add_test(NAME shared_library_exports
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:tonebeacon>
    -DHEADER=${CMAKE_SOURCE_DIR}/include/tonebeacon.h
    -DMAP=${CMAKE_SOURCE_DIR}/src/api/exports.map
    -P ${CMAKE_CURRENT_SOURCE_DIR}/package/exports_check.cmake)
