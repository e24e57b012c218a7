# The committed filter tables must be what tools/design_filters.py writes: the test
# regenerates them into a temporary file and compares byte for byte. Needs
# /usr/bin/python3 with SciPy; without SciPy the script exits 77 and the test is skipped.
set(TONEBEACON_FILTER_PYTHON /usr/bin/python3)
if(EXISTS ${TONEBEACON_FILTER_PYTHON})
  add_test(NAME check_filters
    COMMAND ${TONEBEACON_FILTER_PYTHON} ${CMAKE_SOURCE_DIR}/tools/design_filters.py
            --check ${CMAKE_SOURCE_DIR}/src/dsp/filter_tables.cpp)
  set_tests_properties(check_filters PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120)
else()
  message(STATUS "check_filters: no ${TONEBEACON_FILTER_PYTHON}, test not added")
endif()
