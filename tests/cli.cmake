# The command run as a user runs it: exit codes, one-line errors, and files
# byte-identical to what CreateBeacon writes.
add_executable(tonebeacon_cli_tests ${CMAKE_CURRENT_SOURCE_DIR}/cli/cli_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/cli/plot_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/cli/bad_input_test.cpp)
target_link_libraries(tonebeacon_cli_tests PRIVATE tonebeacon_core PkgConfig::CAIRO GTest::gtest
  GTest::gtest_main)
target_include_directories(tonebeacon_cli_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR})
target_compile_definitions(tonebeacon_cli_tests PRIVATE
  TONEBEACON_COMMAND="$<TARGET_FILE:tonebeacon_cli>" TONEBEACON_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
add_dependencies(tonebeacon_cli_tests tonebeacon_cli)
gtest_discover_tests(tonebeacon_cli_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)

# The command's reading of recordings in segments against its serial
# reading, on files sox, ffmpeg and flac make.
add_executable(sound_segments_tests ${CMAKE_CURRENT_SOURCE_DIR}/cli/sound_segments_test.cpp
  ${CMAKE_SOURCE_DIR}/cli/sound_file.cpp)
target_link_libraries(sound_segments_tests PRIVATE tonebeacon_warnings PkgConfig::AVFORMAT
  PkgConfig::AVCODEC PkgConfig::AVUTIL Threads::Threads GTest::gtest GTest::gtest_main)
target_include_directories(sound_segments_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_SOURCE_DIR})
gtest_discover_tests(sound_segments_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
