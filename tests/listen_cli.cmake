# tonebeacon listen and devices as a user runs them (without a sound server;
# the end-to-end test runs them against one).
add_executable(tonebeacon_listen_cli_tests ${CMAKE_CURRENT_SOURCE_DIR}/cli/listen_test.cpp)
target_link_libraries(tonebeacon_listen_cli_tests PRIVATE GTest::gtest GTest::gtest_main)
target_include_directories(tonebeacon_listen_cli_tests PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_compile_definitions(tonebeacon_listen_cli_tests PRIVATE
  TONEBEACON_COMMAND="$<TARGET_FILE:tonebeacon_cli>")
add_dependencies(tonebeacon_listen_cli_tests tonebeacon_cli)
gtest_discover_tests(tonebeacon_listen_cli_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
