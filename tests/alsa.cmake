# The ALSA backend on a test-only ALSA configuration: a file PCM, and a
# pulse PCM on a private PulseAudio server (tests/alsa_server.sh).
add_executable(alsa_backend_tests ${CMAKE_CURRENT_SOURCE_DIR}/alsa/alsa_backend_test.cpp)
target_link_libraries(alsa_backend_tests PRIVATE tonebeacon_core tonebeacon_warnings GTest::gtest)
add_test(NAME alsa_backend_file
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/alsa_server.sh $<TARGET_FILE:alsa_backend_tests>
    $<TARGET_FILE:tonebeacon_cli> ${CMAKE_CURRENT_BINARY_DIR}/alsa-file file)
# The server's PCM: a null sink's monitor whose first block comes late, the
# recording bounded by the audio it holds.
add_test(NAME alsa_backend_server
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/alsa_server.sh $<TARGET_FILE:alsa_backend_tests>
    $<TARGET_FILE:tonebeacon_cli> ${CMAKE_CURRENT_BINARY_DIR}/alsa-server)
set_tests_properties(alsa_backend_server PROPERTIES TIMEOUT 120 LABELS realtime)
