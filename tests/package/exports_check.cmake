# -DLIBRARY=<libtonebeacon.so> -DHEADER=<tonebeacon.h> -DMAP=<exports.map>
# Every function the header declares TONEBEACON_EXPORT is exported, the
# export map names exactly those, and the library's dynamic symbol table
# defines nothing else.
cmake_minimum_required(VERSION 3.25)

include(${CMAKE_CURRENT_LIST_DIR}/declared_exports.cmake)
declared_exports(${HEADER} declared)

# The names of the map's global section.
file(READ ${MAP} map)
if(NOT map MATCHES "global:([^}]*)local:")
  message(FATAL_ERROR "${MAP} has no global and local sections")
endif()
string(REGEX MATCHALL "[A-Za-z_][A-Za-z0-9_]*" mapped "${CMAKE_MATCH_1}")
foreach(name IN LISTS declared)
  if(NOT name IN_LIST mapped)
    message(FATAL_ERROR "declared in the header but missing from the export map: ${name}")
  endif()
endforeach()
foreach(name IN LISTS mapped)
  if(NOT name IN_LIST declared)
    message(FATAL_ERROR "in the export map but not declared in the header: ${name}")
  endif()
endforeach()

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
    set(type ${CMAKE_MATCH_1})
    set(name ${CMAKE_MATCH_2})
    string(REGEX REPLACE "@.*$" "" name ${name})
    if(NOT name IN_LIST declared)
      message(FATAL_ERROR "exported but not part of the C interface: ${name}")
    endif()
    if(NOT type STREQUAL "T")
      message(FATAL_ERROR "exported as symbol type ${type}, not as a function: ${name}")
    endif()
    list(APPEND found ${name})
  endif()
endforeach()
foreach(name IN LISTS declared)
  if(NOT name IN_LIST found)
    message(FATAL_ERROR "declared in the header but not exported: ${name}")
  endif()
endforeach()
message(STATUS "exported: ${found}")
