# -DDLL=<tonebeacon.dll> -DDEF=<tonebeacon.def> -DHEADER=<tonebeacon.h> -DOBJDUMP=<objdump>
# The DLL's export table names exactly the functions the header declares
# TONEBEACON_EXPORT, its .def lists the same, and it imports from nothing
# but the system's own libraries: the C runtime, the kernel, COM and the
# multimedia scheduler (no libstdc++, libgcc or winpthread DLL to ship).
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/declared_exports.cmake)
declared_exports(${HEADER} declared)
list(SORT declared)

execute_process(COMMAND ${OBJDUMP} -p ${DLL} RESULT_VARIABLE rc OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} failed: ${err}")
endif()

# The name pointer table: "[   0] CreateBeacon" lines after its heading.
string(REGEX MATCH "\\[Ordinal/Name Pointer\\] Table[^\n]*\n(([ \t]*\\[ *[0-9]+\\] [^\n]*\n)*)"
  table "${out}")
# (Brackets would keep CMake from splitting a list: they go first.)
string(REGEX REPLACE "[ \t]*\\[ *[0-9]+\\] ([^\n]*)\n" "\\1;" exported "${CMAKE_MATCH_1}")
list(REMOVE_ITEM exported "")
list(SORT exported)
if(NOT exported STREQUAL declared)
  message(FATAL_ERROR "the DLL exports [${exported}], the header declares [${declared}]")
endif()

file(STRINGS ${DEF} def_lines REGEX "^[ \t]+[A-Za-z_]")
set(listed "")
foreach(line IN LISTS def_lines)
  string(REGEX REPLACE "^[ \t]+([A-Za-z_][A-Za-z0-9_]*).*" "\\1" name "${line}")
  list(APPEND listed ${name})
endforeach()
list(SORT listed)
if(NOT listed STREQUAL declared)
  message(FATAL_ERROR "${DEF} lists [${listed}], the header declares [${declared}]")
endif()

string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${out}")
set(allowed kernel32.dll msvcrt.dll ole32.dll avrt.dll)
set(imported "")
foreach(line IN LISTS imports)
  string(REGEX REPLACE "DLL Name: " "" name "${line}")
  string(STRIP "${name}" name)
  string(TOLOWER "${name}" lower)
  if(NOT lower IN_LIST allowed)
    message(FATAL_ERROR "the DLL imports ${name}; only ${allowed} are allowed")
  endif()
  list(APPEND imported ${name})
endforeach()
message(STATUS "exports: ${exported}")
message(STATUS "imports: ${imported}")
