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

# A table of recordings made by sox, ffmpeg, flac and libsndfile: format x
# sample type x rate -> the line printed; standard input; unreadable inputs.
add_test(NAME cli_decode_formats
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/cli_decode/formats.sh
    $<TARGET_FILE:tonebeacon_cli> $<TARGET_FILE:sndfile_convert>
    ${CMAKE_CURRENT_BINARY_DIR}/cli_decode_formats_work)
set_tests_properties(cli_decode_formats PROPERTIES TIMEOUT 300)
