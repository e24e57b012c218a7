# End to end on real sound servers: tests/e2e_servers.sh starts a private
# PulseAudio server, or a private PipeWire with its PulseAudio server, plays
# a beacon into a null sink and listens on its monitor through the shared
# library, the PulseAudio backend and the command; then it makes the server
# misbehave (tests/e2e/faults_test.cpp).
add_executable(e2e_record_decode ${CMAKE_CURRENT_SOURCE_DIR}/e2e/record_decode.cpp)
target_link_libraries(e2e_record_decode PRIVATE tonebeacon tonebeacon_warnings)

add_executable(pulse_backend_tests ${CMAKE_CURRENT_SOURCE_DIR}/e2e/pulse_backend_test.cpp)
target_link_libraries(pulse_backend_tests PRIVATE tonebeacon_core GTest::gtest GTest::gtest_main)

add_executable(e2e_fault_tests ${CMAKE_CURRENT_SOURCE_DIR}/e2e/faults_test.cpp)
target_link_libraries(e2e_fault_tests PRIVATE tonebeacon_core GTest::gtest GTest::gmock
                                              GTest::gtest_main)

foreach(server pulseaudio pipewire)
  add_test(NAME e2e_${server}
    COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e_servers.sh ${server}
      $<TARGET_FILE:tonebeacon_cli> $<TARGET_FILE:e2e_record_decode>
      $<TARGET_FILE:pulse_backend_tests> $<TARGET_FILE:e2e_fault_tests>)
  # Real-time capture: alone on the machine, so the timing it reports means
  # something; labelled realtime, run once in the normal build.
  set_tests_properties(e2e_${server} PROPERTIES TIMEOUT 300 LABELS realtime)
endforeach()
