# play, check and listen on a private PulseAudio server: tests/cli_sound.sh.
add_test(NAME cli_sound
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/cli_sound.sh $<TARGET_FILE:tonebeacon_cli>)
# Real-time playing and recording: alone on the machine, and run once, in the
# normal build (the sanitizer stage leaves out the label realtime).
set_tests_properties(cli_sound PROPERTIES TIMEOUT 300 LABELS realtime)
