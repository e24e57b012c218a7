# The decode command, driven as a user runs it: tests/cli_decode/run.cmake.
add_executable(sndfile_convert ${CMAKE_CURRENT_SOURCE_DIR}/cli_decode/sndfile_convert.cpp)
target_link_libraries(sndfile_convert PRIVATE tonebeacon_warnings PkgConfig::SNDFILE)
add_test(NAME cli_decode
  COMMAND ${CMAKE_COMMAND}
    -DTONEBEACON=$<TARGET_FILE:tonebeacon_cli>
    -DCONVERT=$<TARGET_FILE:sndfile_convert>
    -DWORK=${CMAKE_CURRENT_BINARY_DIR}/cli_decode_work
    -P ${CMAKE_CURRENT_SOURCE_DIR}/cli_decode/run.cmake)
set_tests_properties(cli_decode PROPERTIES TIMEOUT 300)
