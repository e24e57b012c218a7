# End to end on a real sound server: tests/e2e_pulse.sh starts a private
# PulseAudio server, plays a beacon into a null sink and listens on its
# monitor through the shared library, the PulseAudio backend and the command.
add_executable(e2e_record_decode ${CMAKE_CURRENT_SOURCE_DIR}/e2e/record_decode.cpp)
target_link_libraries(e2e_record_decode PRIVATE tonebeacon tonebeacon_warnings)

add_executable(pulse_backend_tests ${CMAKE_CURRENT_SOURCE_DIR}/e2e/pulse_backend_test.cpp)
target_link_libraries(pulse_backend_tests PRIVATE tonebeacon_core GTest::gtest GTest::gtest_main)

add_test(NAME e2e_pulse
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/e2e_pulse.sh
    $<TARGET_FILE:tonebeacon_cli> $<TARGET_FILE:e2e_record_decode>
    $<TARGET_FILE:pulse_backend_tests>)
# Real-time capture: alone on the machine, so the timing it reports means something.
set_tests_properties(e2e_pulse PROPERTIES TIMEOUT 300 RUN_SERIAL TRUE)
