# The committed filter tables must be what tools/design_filters.py writes: the test
# regenerates them into a temporary file and compares byte for byte. Needs
# /usr/bin/python3 with SciPy (scripts/install-deps brings both); without SciPy
# the script exits 77, which fails the test.
add_test(NAME check_filters
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/tools/design_filters.py
          --check ${CMAKE_SOURCE_DIR}/src/dsp/filter_tables.cpp)
set_tests_properties(check_filters PROPERTIES TIMEOUT 120)
