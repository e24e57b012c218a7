# -DLIBRARY=<libtonebeacon.so>: its dynamic symbol table defines only the C
# interface. getRecordTime and CreateBeacon must be there; the two receiving
# functions may be, and nothing else may.
cmake_minimum_required(VERSION 3.25)
set(required getRecordTime CreateBeacon)
set(allowed ${required} RecordDecodeBeacon DecodeBeaconBuffer CreateBeaconSamples
  ScanBeaconBuffer)
execute_process(COMMAND nm -D --defined-only ${LIBRARY}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed: ${err}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(found "")
foreach(line IN LISTS lines)
  # Version nodes show up as absolute symbols (type A); they are no code or data.
  if(line MATCHES "^[0-9a-fA-F]* *([B-Za-z]) ([^ ]+)$")
    set(name ${CMAKE_MATCH_2})
    string(REGEX REPLACE "@.*$" "" name ${name})
    if(NOT name IN_LIST allowed)
      message(FATAL_ERROR "exported but not part of the C interface: ${name}")
    endif()
    list(APPEND found ${name})
  endif()
endforeach()
foreach(name IN LISTS required)
  if(NOT name IN_LIST found)
    message(FATAL_ERROR "not exported: ${name}")
  endif()
endforeach()
message(STATUS "exported: ${found}")
