# Fuzz targets: tests/fuzz/<name>_fuzz.cpp, each defining LLVMFuzzerTestOneInput.
# Each is linked with the seeded driver and run for a short fixed number of
# inputs as part of the suite (under ASan + UBSan in the sanitizer build).
file(GLOB TONEBEACON_FUZZ_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(source ${TONEBEACON_FUZZ_SOURCES})
  get_filename_component(name ${source} NAME_WE)
  add_executable(${name} ${source} ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/driver.cpp)
  target_link_libraries(${name} PRIVATE tonebeacon_core)
  if(TONEBEACON_SANITIZE)
    set(runs 300)
  else()
    set(runs 1000)
  endif()
  add_test(NAME ${name} COMMAND ${name} -runs=${runs})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endforeach()
