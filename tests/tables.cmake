# One table for every language: the lists Python, the web module and page,
# the TypeScript types and bash completion keep must be what
# tools/sync_tables.py writes from the library's tables (tools/print_tables.cpp
# prints them). `make tables` rewrites them after a table changes.
add_executable(tonebeacon_tables ${CMAKE_SOURCE_DIR}/tools/print_tables.cpp)
target_link_libraries(tonebeacon_tables PRIVATE tonebeacon_core)
add_test(NAME tables_in_every_language
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/sync_tables.py
          --tables-program $<TARGET_FILE:tonebeacon_tables> --check)
