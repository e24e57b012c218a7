# Every export from eight threads against the results of one, on the shared
# library. `make test-tsan` builds just the library and this test under
# ThreadSanitizer and runs it.
add_executable(tonebeacon_concurrency_tests ${CMAKE_CURRENT_SOURCE_DIR}/concurrency/concurrency_test.cpp)
target_link_libraries(tonebeacon_concurrency_tests PRIVATE tonebeacon tonebeacon_warnings
  GTest::gtest GTest::gtest_main Threads::Threads)
gtest_discover_tests(tonebeacon_concurrency_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
