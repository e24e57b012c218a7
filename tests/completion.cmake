# The command's bash completion: tests/completion_test.sh.
add_test(NAME bash_completion
  COMMAND bash ${CMAKE_SOURCE_DIR}/tests/completion_test.sh ${CMAKE_SOURCE_DIR}/cli/tonebeacon.bash)
